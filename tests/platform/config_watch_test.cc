// The change watch: edits in place, replacement by rename, removal and
// re-creation, a replaced directory, and many readers while the file keeps
// changing. Changes are seen asynchronously, so the tests poll with a
// deadline.
#include "platform/config_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json_form.h"
#include "platform/config.h"
#include "testutil.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;
using ::prefer::testing::TempDir;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool Eventually(Pred pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void WriteInPlace(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// As editors save: a new file renamed over the old one.
void ReplaceByRename(const fs::path& p, const std::string& content) {
  fs::path tmp = p;
  tmp += ".tmp~";
  WriteInPlace(tmp, content);
  fs::rename(tmp, p);
}

class ConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigFile::SetSearchDirs({tmp_.path()}); }
  void TearDown() override { ConfigFile::SetSearchDirs({}); }

  // The text form of `key` in the rule file, or "error" when it cannot be read.
  std::string Read(const std::string& key) {
    const Result<Value> v = ConfigFile::Named("rule.yaml").Get(key);
    return v.ok() ? LogText(*v) : "error";
  }
  bool Shows(const std::string& key, const std::string& want) {
    return Eventually([&] { return Read(key) == want; });
  }

  TempDir tmp_;
};

TEST_F(ConfigWatchTest, EditInPlaceIsSeen) {
  fs::path p = tmp_.Write("rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  WriteInPlace(p, "score: 2\n");
  EXPECT_TRUE(Shows("score", "2"));
  WriteInPlace(p, "score: 3\nextra: x\n");
  EXPECT_TRUE(Shows("extra", "x"));
  EXPECT_EQ(Read("score"), "3");
}

TEST_F(ConfigWatchTest, ReplaceByRenameIsSeen) {
  fs::path p = tmp_.Write("config/rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  ReplaceByRename(p, "score: 2\n");
  EXPECT_TRUE(Shows("score", "2"));
  ReplaceByRename(p, "score: 3\n");
  EXPECT_TRUE(Shows("score", "3"));
}

TEST_F(ConfigWatchTest, RemoveThenRecreateIsSeen) {
  fs::path p = tmp_.Write("rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  fs::remove(p);
  EXPECT_TRUE(Shows("score", "error"));
  tmp_.Write("rule.yaml", "score: 4\n");
  EXPECT_TRUE(Shows("score", "4"));
}

TEST_F(ConfigWatchTest, MovedAwayThenFoundElsewhere) {
  fs::path p = tmp_.Write("rule.yaml", "where: top\n");
  EXPECT_EQ(Read("where"), "top");
  tmp_.Write("manifest/config/rule.yaml", "where: manifest\n");
  fs::rename(p, tmp_.path() / "rule.yaml.old");
  EXPECT_TRUE(Shows("where", "manifest"));
}

TEST_F(ConfigWatchTest, ReplacedDirectoryIsSeen) {
  tmp_.Write("config/rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  fs::rename(tmp_.path() / "config", tmp_.path() / "config.old");
  EXPECT_TRUE(Shows("score", "error"));
  tmp_.Write("config/rule.yaml", "score: 5\n");
  EXPECT_TRUE(Shows("score", "5"));
  // And the new directory is watched in turn.
  WriteInPlace(tmp_.path() / "config/rule.yaml", "score: 6\n");
  EXPECT_TRUE(Shows("score", "6"));
}

TEST_F(ConfigWatchTest, OtherFilesInTheDirectoryLeaveContentHeld) {
  tmp_.Write("rule.yaml", "score: 1\n");
  auto before = *ConfigFile::Named("rule.yaml").Root();
  tmp_.Write("unrelated.yaml", "x: 1\n");
  // A later change to the watched file is a marker that the events of the
  // unrelated write were handled before it.
  tmp_.Write("config.yaml", "marker: 1\n");
  EXPECT_EQ(LogText(*ConfigFile::Main().Get("marker")), "1");
  tmp_.Write("config.yaml", "marker: 2\n");
  ASSERT_TRUE(Eventually(
      [] { return LogText(*ConfigFile::Main().Get("marker")) == "2"; }));
  EXPECT_EQ(ConfigFile::Named("rule.yaml").Root()->get(), before.get());
}

class CountingListener : public ConfigChangeListener {
 public:
  void OnConfigChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(ConfigWatchListenerTest, UnwatchStopsCalls) {
  TempDir tmp;
  fs::path p = tmp.Write("watched.yaml", "a: 1\n");
  CountingListener listener;
  ASSERT_TRUE(WatchConfigFile(p, &listener));
  WriteInPlace(p, "a: 2\n");
  ASSERT_TRUE(Eventually([&] { return listener.calls > 0; }));
  UnwatchConfig(&listener);
  int calls = listener.calls;
  // A second listener on the same file tells when the events have arrived.
  CountingListener marker;
  ASSERT_TRUE(WatchConfigFile(p, &marker));
  WriteInPlace(p, "a: 3\n");
  ASSERT_TRUE(Eventually([&] { return marker.calls > 0; }));
  EXPECT_EQ(listener.calls, calls);
  UnwatchConfig(&marker);
}

TEST(ConfigWatchListenerTest, SymbolicLinkTargetIsWatched) {
  TempDir tmp;
  fs::path target = tmp.Write("real/target.yaml", "a: 1\n");
  fs::create_directories(tmp.path() / "conf");
  fs::path link = tmp.path() / "conf" / "rule.yaml";
  fs::create_symlink(target, link);
  CountingListener listener;
  ASSERT_TRUE(WatchConfigFile(link, &listener));
  WriteInPlace(target, "a: 2\n");
  EXPECT_TRUE(Eventually([&] { return listener.calls > 0; }));
  UnwatchConfig(&listener);
}

// Waits until the watch thread has not woken for a while, so that events of
// earlier tests are behind us.
std::uint64_t SettledWakeups() {
  std::uint64_t seen = ConfigWatchWakeups();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now = ConfigWatchWakeups();
    if (now == seen) return now;
    seen = now;
  }
}

// A log file written line by line beside config.yaml never wakes the watch
// thread; a change of config.yaml itself still does, once.
TEST(ConfigWatchWakeupTest, LogWritesBesideTheFileWakeNothing) {
  TempDir tmp;
  fs::path config = tmp.Write("config.yaml", "a: 1\n");
  CountingListener listener;
  ASSERT_TRUE(WatchConfigFile(config, &listener));
  const int log = ::open((tmp.path() / "node.log").c_str(),
                         O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  const std::uint64_t before = SettledWakeups();
  const std::string line = "2024/05/01 13:45:07 a log line of the node\n";
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(::write(log, line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }
  ::close(log);
  EXPECT_EQ(SettledWakeups(), before);
  EXPECT_EQ(listener.calls, 0);
  // One attribute change of the watched file: one event.
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  EXPECT_TRUE(Eventually([&] { return listener.calls > 0; }));
  EXPECT_EQ(SettledWakeups(), before + 1);
  UnwatchConfig(&listener);
}

// The watch follows the file through replacements: after a rename put a new
// file in its place, edits in place of the new file are seen, and the old
// file, moved elsewhere, tells nothing any more.
TEST_F(ConfigWatchTest, EditsAfterAReplacementAreSeen) {
  fs::path p = tmp_.Write("rule.yaml", "score: 1\n");
  EXPECT_EQ(Read("score"), "1");
  fs::path old = tmp_.path() / "old.yaml";
  fs::create_hard_link(p, old);
  ReplaceByRename(p, "score: 2\n");
  EXPECT_TRUE(Shows("score", "2"));
  WriteInPlace(p, "score: 3\n");
  EXPECT_TRUE(Shows("score", "3"));
  // Every event of that write handled, then the content held from now on.
  const std::uint64_t before = SettledWakeups();
  auto held = *ConfigFile::Named("rule.yaml").Root();
  WriteInPlace(old, "score: 99\n");
  EXPECT_EQ(SettledWakeups(), before) << "the replaced file is not watched";
  EXPECT_EQ(ConfigFile::Named("rule.yaml").Root()->get(), held.get());
  WriteInPlace(p, "score: 4\n");
  EXPECT_TRUE(Shows("score", "4"));
}

// Readers on many threads while the file is replaced again and again: every
// read gives a whole version of the file, and the last version is seen.
TEST_F(ConfigWatchTest, ConcurrentReadsDuringChanges) {
  fs::path p = tmp_.Write("rule.yaml", "version: 0\ncopy: 0\n");
  constexpr int kVersions = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto root = *ConfigFile::Named("rule.yaml").Root();
        if (LogText(root->Get("version")) != LogText(root->Get("copy"))) ++torn;
        ++reads;
      }
    });
  }
  for (int v = 1; v <= kVersions; ++v) {
    std::string n = std::to_string(v);
    ReplaceByRename(p, "version: " + n + "\ncopy: " + n + "\n");
    if (v % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Shows("version", std::to_string(kVersions)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

// In-place writes can be read half-done; such a read fails like any parse
// error and is not remembered, so the readers recover.
TEST_F(ConfigWatchTest, ConcurrentReadsDuringInPlaceWrites) {
  fs::path p = tmp_.Write("rule.json", "{\"version\": 0}");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)ConfigFile::Named("rule.json").Get("version");
      }
    });
  }
  for (int v = 1; v <= 100; ++v)
    WriteInPlace(p, "{\"version\": " + std::to_string(v) + "}");
  EXPECT_TRUE(Eventually([] {
    const Result<Value> v = ConfigFile::Named("rule.json").Get("version");
    return v.ok() && LogText(*v) == "100";
  }));
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace prefer
