// Without a change watch (no inotify, limits reached) the held content is
// checked against the file on each read, so edits are still seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_form.h"
#include "platform/config.h"
#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::TempDir;

class ConfigUnwatchedTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigFile::SetSearchDirs({tmp_.path()}); }
  void TearDown() override { ConfigFile::SetSearchDirs({}); }
  std::string Read(const std::string& key) {
    const Result<Value> v = file_.Get(key);
    return v.ok() ? LogText(*v) : "error";
  }

  TempDir tmp_;
  // As on a system without a change watch.
  ConfigFile file_{"rule.yaml", ConfigFileOptions{.watch_changes = false}};
};

TEST_F(ConfigUnwatchedTest, HeldWhileUnchanged) {
  tmp_.Write("rule.yaml", "score: 1\n");
  auto first = *file_.Root();
  EXPECT_EQ(file_.Root()->get(), first.get());
}

TEST_F(ConfigUnwatchedTest, ChangesSeenAtTheNextRead) {
  fs::path p = tmp_.Write("rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  // A different size is a change even within the same time stamp.
  std::ofstream(p, std::ios::trunc) << "score: 22\n";
  EXPECT_EQ(Read("score"), "22");
  fs::path tmp = tmp_.path() / "rule.yaml.new";
  std::ofstream(tmp) << "score: 3\n";
  fs::rename(tmp, p);
  EXPECT_EQ(Read("score"), "3");
  fs::remove(p);
  EXPECT_EQ(Read("score"), "error");
  tmp_.Write("rule.yaml", "score: 4\n");
  EXPECT_EQ(Read("score"), "4");
}

}  // namespace
}  // namespace prefer
