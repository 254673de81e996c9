#include "platform/rotating_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::ReadFile;
using ::prefer::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kT0 = 1714571107123;  // 2024-05-01T13:45:07.123Z
constexpr std::int64_t kDay = 86400000;

Clock::time_point Ms(std::int64_t ms) {
  return Clock::time_point(std::chrono::milliseconds(ms));
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    had_ ? setenv("TZ", old_.c_str(), 1) : unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// A writer over a folder of its own, with a clock the test moves.
class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterOptions Options(std::int64_t max_bytes) {
    RotatingWriterOptions o;
    o.filename = dir_.path() / "app.log";
    o.max_bytes = max_bytes;
    auto now = now_;
    o.now = [now] { return Ms(now->load()); };
    return o;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  fs::path Path(const std::string& name) const { return dir_.path() / name; }
  void Advance(std::int64_t ms) { *now_ += ms; }

  TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(kT0);
};

TEST_F(RotatingWriterTest,
       FirstLineCreatesTheFileAndItsFoldersWith0600And0755) {
  ScopedUmask no_mask(0);
  RotatingWriterOptions o = Options(100);
  o.filename = dir_.path() / "a" / "b" / "node.log";
  RotatingWriter w(o);
  EXPECT_FALSE(fs::exists(o.filename))
      << "nothing is opened before the first line";
  ASSERT_TRUE(w.Write("hello\n"));
  EXPECT_EQ(ReadFile(o.filename), "hello\n");
  EXPECT_EQ(ModeOf(o.filename), 0600u);
  EXPECT_EQ(ModeOf(dir_.path() / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_.path() / "a" / "b"), 0755u);
}

TEST_F(RotatingWriterTest, FirstOpenRotatesWhenTheLineWouldReachTheLimit) {
  // 6 bytes there + 4 = 10: "at least" the limit of 10, so rotate first.
  dir_.Write("app.log", "12345\n");
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("abc\n"));
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "app.log", "app-2024-05-01T13-45-07.123.log"}));
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.123.log")), "12345\n");
  EXPECT_EQ(ReadFile(Path("app.log")), "abc\n");
}

TEST_F(RotatingWriterTest, FirstOpenAppendsBelowTheLimit) {
  dir_.Write("app.log", "1234\n");
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("abc\n"));  // 5 + 4 = 9 < 10
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  EXPECT_EQ(ReadFile(Path("app.log")), "1234\nabc\n");
}

TEST_F(RotatingWriterTest, LaterLinesRotateOnlyWhenPassingTheLimit) {
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("aaaa\n"));
  ASSERT_TRUE(w.Write("bbbb\n"));  // exactly 10: no rotation
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  EXPECT_EQ(ReadFile(Path("app.log")), "aaaa\nbbbb\n");
  Advance(1);
  ASSERT_TRUE(w.Write("c\n"));  // 12 > 10
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.124.log")), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(Path("app.log")), "c\n");
  Advance(kDay);
  ASSERT_TRUE(w.Write("dddddd\n"));  // 2 + 7 = 9
  ASSERT_TRUE(w.Write("e\n"));       // 11 > 10
  EXPECT_EQ(ReadFile(Path("app-2024-05-02T13-45-07.124.log")), "c\ndddddd\n");
  EXPECT_EQ(ReadFile(Path("app.log")), "e\n");
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingWriter w(Options(10));
  for (const char* line :
       {"aaaaaaa\n", "bbbbbbb\n", "ccccccc\n", "ddddddd\n"}) {
    ASSERT_TRUE(w.Write(line));  // the clock stands still: every line rotates
  }
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", "app-2024-05-01T13-45-07.123.log",
                                   "app-2024-05-01T13-45-07.124.log",
                                   "app-2024-05-01T13-45-07.125.log"}));
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.123.log")), "aaaaaaa\n");
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.125.log")), "ccccccc\n");
}

TEST_F(RotatingWriterTest, ALineLongerThanTheLimitIsRefusedAndLost) {
  RotatingWriter w(Options(10));
  EXPECT_FALSE(w.Write("0123456789\n"));
  EXPECT_TRUE(Names().empty()) << "a refused first line opens nothing";
  ASSERT_TRUE(w.Write("0123456789"));  // exactly the limit fits
  EXPECT_FALSE(w.Write("0123456789ab"));
  EXPECT_EQ(ReadFile(Path("app.log")), "0123456789");
}

TEST_F(RotatingWriterTest, NewFileKeepsThePermissionsOfTheOldOne) {
  ScopedUmask strict(077);
  fs::path active = dir_.Write("app.log", "old\n");
  ::chmod(active.c_str(), 0644);
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("1234567\n"));  // 4 + 8 >= 10: rotates at once
  EXPECT_EQ(ModeOf(active), 0644u);
  EXPECT_EQ(ModeOf(Path("app-2024-05-01T13-45-07.123.log")), 0644u);
  ::chmod(active.c_str(), 0640);
  ASSERT_TRUE(w.Write("xyz\n"));
  EXPECT_EQ(ModeOf(active), 0640u) << "each rotation copies the current mode";
}

TEST_F(RotatingWriterTest, AFailedOpenLosesTheLineAndTheNextOneTriesAgain) {
  RotatingWriterOptions o = Options(100);
  dir_.Write("blocker", "a file where a folder should be");
  o.filename = dir_.path() / "blocker" / "app.log";
  RotatingWriter w(o);
  EXPECT_FALSE(w.Write("lost\n"));
  fs::remove(dir_.path() / "blocker");
  EXPECT_TRUE(w.Write("kept\n"));
  EXPECT_EQ(ReadFile(o.filename), "kept\n");
}

// The writer moves aside only its own log file: a folder (with the
// operator's files in it) that took the log's name, at the first line or at a
// later rotation, stays where it is, and the lines refused meanwhile are
// counted as lost.
TEST_F(RotatingWriterTest, AFolderInThePlaceOfTheLogIsNeverRenamed) {
  struct Case {
    const char* name;
    bool written_first;  // a line was written before the folder appeared
  };
  for (const Case c : {Case{"at the first line", false},
                       Case{"at a rotation", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RotatingWriterOptions o = Options(10);
    o.filename = dir.path() / "app.log";
    RotatingWriter w(o);
    if (c.written_first) {
      ASSERT_TRUE(w.Write("aaaaaaa\n"));
      fs::remove(o.filename);
    }
    fs::create_directories(o.filename);
    dir.Write("app.log/keep.txt", "mine\n");
    EXPECT_FALSE(w.Open().ok());
    const std::uint64_t dropped = DroppedLogLines();
    // A first open, or a rotation (7 + 8 > 10), each meets the folder.
    EXPECT_FALSE(w.Write("bbbbbbb\n"));
    EXPECT_FALSE(w.Write("ccccccc\n"));
    EXPECT_EQ(DroppedLogLines(), dropped + 2);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"app.log"});
    EXPECT_TRUE(fs::is_directory(o.filename));
    EXPECT_EQ(ReadFile(o.filename / "keep.txt"), "mine\n");
  }
}

TEST_F(RotatingWriterTest, ARefusedLineIsCounted) {
  RotatingWriter w(Options(10));
  const std::uint64_t before = DroppedLogLines();
  EXPECT_FALSE(w.Write("0123456789ab"));
  EXPECT_TRUE(w.Write("ok\n"));
  EXPECT_EQ(DroppedLogLines(), before + 1);
}

TEST(BackupNameTest, FormUtcAndLocal) {
  const Clock::time_point t = Ms(kT0);
  EXPECT_EQ(BackupName::For("/x/app.log", t, false),
            "app-2024-05-01T13-45-07.123.log");
  EXPECT_EQ(BackupName::For("/x/app", t, false), "app-2024-05-01T13-45-07.123");
  EXPECT_EQ(BackupName::For("/x/my.app.log", t, false),
            "my.app-2024-05-01T13-45-07.123.log");
  EXPECT_EQ(BackupName::For("/x/app.log", Ms(kT0 - 123 + 5), false),
            "app-2024-05-01T13-45-07.005.log");
  ScopedTz east("CST-8");
  EXPECT_EQ(BackupName::For("/x/app.log", t, true),
            "app-2024-05-01T21-45-07.123.log");
  EXPECT_EQ(BackupName::For("/x/app.log", t, false),
            "app-2024-05-01T13-45-07.123.log");
}

TEST(BackupNameTest, ParseAcceptsOnlyTheBackupFormOfThisLog) {
  const fs::path active = "/x/app.log";
  struct Case {
    const char* name;
    bool is_backup;
  } cases[] = {
      {"app-2024-05-01T13-45-07.123.log", true},
      {"app-2024-05-01T13-45-07.123.log.gz", true},
      {"app-2024-02-29T00-00-00.000.log", true},
      {"app.log", false},
      {"app-2024-05-01T13-45-07.123.txt", false},
      {"other-2024-05-01T13-45-07.123.log", false},
      {"app-2024-05-01T13-45-07.log", false},
      {"app-2024-13-01T13-45-07.123.log", false},
      {"app-2023-02-29T13-45-07.123.log", false},
      {"app-2024-05-01T24-00-00.000.log", false},
      {"app-2024-05-01 13-45-07.123.log", false},
      {"app-2024-05-01T13-45-07.12x.log", false},
      {"app-2024-05-01T13-45-07.123.log.gz.gz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupName::Parse(active, c.name, false).has_value(), c.is_backup)
        << c.name;
  }
  EXPECT_EQ(BackupName::Parse(active, "app-2024-05-01T13-45-07.123.log", false),
            Ms(kT0));
  ScopedTz east("CST-8");
  EXPECT_EQ(BackupName::Parse(active, "app-2024-05-01T21-45-07.123.log", true),
            Ms(kT0));
}

// Backups named for the times kT0 - n days.
std::string BackupAt(int days_ago, bool gz = false) {
  return BackupName::For("app.log", Ms(kT0 - days_ago * kDay), false) +
         (gz ? ".gz" : "");
}

TEST_F(RotatingWriterTest, CleanupKeepsTheNewestBackupsCountingAPairAsOne) {
  for (const std::string& name :
       {BackupAt(1), BackupAt(1, true), BackupAt(2, true), BackupAt(3),
        BackupAt(4, true), std::string("app-notatime.log"),
        std::string("unrelated.txt")}) {
    dir_.Write(name, "x");
  }
  fs::create_directory(Path(BackupAt(5)));  // a folder is never a backup
  RotatingWriterOptions o = Options(100);
  o.max_backups = 2;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("line\n"));  // the first open starts a clean-up
  w.WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", BackupAt(1), BackupAt(1, true),
                                   BackupAt(2, true), "app-notatime.log",
                                   "unrelated.txt", BackupAt(5)}));
}

TEST_F(RotatingWriterTest, CleanupRemovesBackupsOlderThanMaxAge) {
  dir_.Write(BackupAt(0), "x");
  dir_.Write(BackupName::For("app.log", Ms(kT0 - 2 * kDay + 1000), false), "x");
  dir_.Write(BackupName::For("app.log", Ms(kT0 - 2 * kDay - 1000), false), "x");
  dir_.Write(BackupAt(9, true), "x");
  RotatingWriterOptions o = Options(100);
  o.max_age_days = 2;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("line\n"));
  w.WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{
                "app.log", BackupAt(0),
                BackupName::For("app.log", Ms(kT0 - 2 * kDay + 1000), false)}));
}

TEST_F(RotatingWriterTest,
       CompressionWritesGzipWithTheContentAndRemovesTheOriginal) {
  fs::path backup = dir_.Write(BackupAt(1), "first backup\nsecond line\n");
  ::chmod(backup.c_str(), 0640);
  dir_.Write(BackupAt(2, true), "already compressed, left alone");
  RotatingWriterOptions o = Options(100);
  o.compress = true;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("line\n"));
  w.WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", BackupAt(1, true),
                                            BackupAt(2, true)}));
  std::string raw = ReadFile(Path(BackupAt(1, true)));
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(Gunzip(Path(BackupAt(1, true))), "first backup\nsecond line\n");
  EXPECT_EQ(ModeOf(Path(BackupAt(1, true))), 0640u);
  EXPECT_EQ(ReadFile(Path(BackupAt(2, true))),
            "already compressed, left alone");
}

TEST_F(RotatingWriterTest, EveryRotationCleansUpAllRulesTogether) {
  RotatingWriterOptions o = Options(10);
  o.max_backups = 2;
  o.compress = true;
  RotatingWriter w(o);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        w.Write("line " + std::to_string(i) + "\n"));  // 7 bytes: one per file
    w.WaitForCleanup();
    Advance(1000);
  }
  // Rotations at +1 s, +2 s, +3 s; the oldest backup is gone, the rest are
  // compressed.
  const std::string b2 = BackupName::For("app.log", Ms(kT0 + 2000), false);
  const std::string b3 = BackupName::For("app.log", Ms(kT0 + 3000), false);
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", b2 + ".gz", b3 + ".gz"}));
  EXPECT_EQ(Gunzip(Path(b2 + ".gz")), "line 1\n");
  EXPECT_EQ(Gunzip(Path(b3 + ".gz")), "line 2\n");
  EXPECT_EQ(ReadFile(Path("app.log")), "line 3\n");
}

TEST_F(RotatingWriterTest, NoCleanupWithoutItsSettings) {
  dir_.Write(BackupAt(400), "x");
  RotatingWriter w(Options(100));
  ASSERT_TRUE(w.Write("line\n"));
  w.WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", BackupAt(400)}));
}

}  // namespace
}  // namespace prefer
