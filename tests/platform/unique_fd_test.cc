// The one owner of a file descriptor: ownership moves, the descriptor is
// closed exactly once (by Reset, by assignment over it, by the destructor),
// and Release hands it back without closing it.
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::TempDir;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class UniqueFdTest : public ::testing::Test {
 protected:
  int Open() { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

  TempDir dir_;
  fs::path path_ = dir_.Write("f", "x");
};

TEST_F(UniqueFdTest, MovesOwnershipAndClosesOnce) {
  UniqueFd a(Open());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a.valid());
  int raw = a.get();
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), raw);
  UniqueFd c;
  EXPECT_FALSE(c.valid());
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(b);
  c.Reset();
  EXPECT_FALSE(c);
  EXPECT_FALSE(IsOpen(raw)) << "the descriptor is closed";
}

TEST_F(UniqueFdTest, DestructorAndAssignmentCloseWhatIsHeld) {
  int first = Open();
  int second = Open();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd a(first);
    a = UniqueFd(second);
    EXPECT_FALSE(IsOpen(first)) << "assignment closes the old descriptor";
    EXPECT_TRUE(IsOpen(second));
    UniqueFd& same = a;
    a = std::move(same);  // a move onto itself keeps the descriptor
    EXPECT_EQ(a.get(), second);
    EXPECT_TRUE(IsOpen(second));
  }
  EXPECT_FALSE(IsOpen(second)) << "the destructor closes it";
}

TEST_F(UniqueFdTest, ReleaseGivesTheDescriptorUpOpen) {
  int raw = Open();
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    EXPECT_EQ(a.Release(), raw);
    EXPECT_FALSE(a);
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

}  // namespace
}  // namespace prefer
