/*
 * Exercises the log front end from text form to delivery. FormatLogLineAt is checked with fixed
 * times under a fixed zone, then lines are sent through Log to targets installed with
 * SetLogTargets. The targets are process-wide state, so tests that install their own in this
 * process put the standard error target back before their locals go away. Behaviour that ends the
 * process, or that depends on no target being set yet, runs in a child process through death
 * tests.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/rotating_writer.h"
#include "testutil.h"

namespace prefer {
namespace {

using ::prefer::testing::CollectingSink;
using ::prefer::testing::TempDir;

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string before setenv, because setenv may change or free the
    // memory that getenv points to. tzset then makes the C library read the new TZ.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // A variable that was unset is removed again, not set to an empty string: an empty TZ selects
    // UTC, while an unset one selects the system's zone.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2024-05-01T13:45:07Z
constexpr std::time_t kMay1 = 1714571107;
// 2024-01-02T03:04:05Z
constexpr std::time_t kJan2 = 1704164645;

// The span only views the braced list, whose backing array lives until the end of the calling
// expression. That is long enough here because the line comes back as a string.
std::string At(std::time_t t, std::initializer_list<Value> values) {
  return FormatLogLineAt(t,
                         std::span<const Value>(values.begin(), values.size()));
}

TEST(LogLineTest, PrefixIsLocalTimeZeroPaddedAndValuesAreSpaceSeparated) {
  ScopedTz utc("UTC");
  EXPECT_EQ(At(kMay1, {"处理数据", 5000}),
            "2024/05/01 13:45:07 处理数据 5000\n");
  EXPECT_EQ(At(kJan2, {"x"}), "2024/01/02 03:04:05 x\n");
  {
    // POSIX offsets count westwards, so CST-8 is eight hours ahead of UTC and 13:45:07 becomes
    // 21:45:07. UTC returns when the inner block ends.
    ScopedTz east("CST-8");
    EXPECT_EQ(At(kMay1, {"x"}), "2024/05/01 21:45:07 x\n");
    // 2024-01-01T23:04:05Z is already the next day here.
    EXPECT_EQ(At(kJan2 - 4 * 3600, {"x"}), "2024/01/02 07:04:05 x\n");
  }
}

TEST(LogLineTest, EveryValueInItsDefaultTextForm) {
  ScopedTz utc("UTC");
  const std::string prefix = "2024/05/01 13:45:07 ";
  // An empty string keeps its place between separators, so "a", "", "b" gives two spaces, and an
  // empty list leaves the prefix with its trailing space. Document keys come out sorted even
  // though b is given first.
  struct Case {
    std::vector<Value> values;
    std::string body;
  } cases[] = {
      {{}, ""},
      {{"a", "", "b"}, "a  b"},
      {{Value(), true, false}, "<nil> true false"},
      {{std::int64_t{-42}, 1e6, 0.5}, "-42 1e+06 0.5"},
      {{Document{{"b", 1}, {"a", "x"}}}, "map[a:x b:1]"},
      {{List{"a", 2}}, "[a 2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLineAt(kMay1, c.values), prefix + c.body + "\n")
        << c.body;
  }
}

TEST(LogLineTest, FormatLogLineUsesTheCurrentTime) {
  std::string line = FormatLogLine({"now", 1});
  EXPECT_TRUE(::prefer::testing::HasLogPrefix(line)) << line;
  // The prefix is 20 bytes: 10 of date, a space, 8 of time and a space. The other tests cut lines
  // at the same offset.
  EXPECT_EQ(line.substr(20), "now 1\n");
}

TEST(LogTargetsTest, LinesGoToEveryTargetInOrder) {
  std::vector<std::string> order;
  // Both sinks append to one shared vector, which records the order across targets; a list in each
  // sink could not show it.
  struct Named : LogSink {
    Named(std::string n, std::vector<std::string>* o)
        : name(std::move(n)), order(o) {}
    bool Write(std::string_view line) override {
      order->push_back(name + ":" + std::string(line.substr(20)));
      return true;
    }
    std::string name;
    std::vector<std::string>* order;
  };
  SetLogTargets({std::make_shared<Named>("file", &order),
                 std::make_shared<Named>("out", &order)});
  Log({"one"});
  Log({"two", 2});
  // The sinks hold a raw pointer to the local vector, so they must stop being targets before it
  // goes out of scope.
  SetLogTargets({StderrSink()});
  EXPECT_THAT(order, ::testing::ElementsAre("file:one\n", "out:one\n",
                                            "file:two 2\n", "out:two 2\n"));
}

TEST(LogTargetsTest, ARefusedLineGoesToNoLaterTarget) {
  auto refusing = std::make_shared<CollectingSink>(/*accept=*/false);
  auto console = std::make_shared<CollectingSink>();
  SetLogTargets({refusing, console});
  Log({"lost"});
  SetLogTargets({StderrSink()});
  // The refusing sink still sees the line once. Its false result is what stops the line from
  // reaching the console behind it.
  EXPECT_EQ(refusing->lines().size(), 1u);
  EXPECT_TRUE(console->lines().empty());
}

TEST(LogTargetsTest, AnOversizeLineIsLostForTheConsoleToo) {
  TempDir dir;
  RotatingWriterOptions options;
  options.filename = dir.path() / "node.log";
  options.max_bytes = 40;
  auto writer = std::make_shared<RotatingWriter>(options);
  auto console = std::make_shared<CollectingSink>();
  SetLogTargets({writer, console});
  Log({std::string(40, 'x')});  // 20 bytes of prefix make it 61
  // 20 bytes of prefix, 4 of text and the newline make 25, within the limit of 40.
  Log({"fits"});
  SetLogTargets({StderrSink()});
  // The writer gathers lines in memory, so the file is complete only after this.
  writer->Flush();
  ASSERT_EQ(console->lines().size(), 1u);
  EXPECT_EQ(::prefer::testing::LogBody(console->lines()[0]), "fits");
  EXPECT_EQ(::prefer::testing::ReadFile(options.filename), console->lines()[0]);
}

// A target that writes a line one byte per system call: without the log's
// lock, lines of different threads would mix in the file.
class BytewiseFileSink : public LogSink {
 public:
  explicit BytewiseFileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_TRUNC,
                   0600)) {}
  ~BytewiseFileSink() override { ::close(fd_); }
  bool Write(std::string_view line) override {
    for (char c : line) {
      if (::write(fd_, &c, 1) != 1) return false;
    }
    return true;
  }

 private:
  int fd_;
};

TEST(LogConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  std::string path = (dir.path() / "lines.log").string();
  SetLogTargets({std::make_shared<BytewiseFileSink>(path)});
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The run of letters differs in length and letter for each thread: thread 0 writes five
        // a's, thread 5 ten f's. Bytes from another thread's line would therefore show.
        Log({"thread", t, "line", i,
             std::string(static_cast<std::size_t>(t + 5), 'a' + t)});
      }
    });
  }
  for (auto& th : threads) th.join();
  SetLogTargets({StderrSink()});

  std::ifstream in(path);
  std::vector<int> seen(kThreads, 0);
  int total = 0;
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(::prefer::testing::HasLogPrefix(line)) << line;
    std::istringstream words(line.substr(20));
    std::string thread_word, line_word, letters, rest;
    int t = -1, i = -1;
    words >> thread_word >> t >> line_word >> i >> letters;
    ASSERT_EQ(thread_word, "thread") << line;
    // This must stop the test on failure, since t indexes seen just below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line_word, "line") << line;
    EXPECT_EQ(i, seen[t]) << "lines of one thread keep their order";
    EXPECT_EQ(letters, std::string(static_cast<std::size_t>(t + 5), 'a' + t));
    // A further word would mean that part of another line was joined to this one.
    EXPECT_FALSE(words >> rest) << line;
    ++seen[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(LogDeathTest, BeforeAnyTargetIsSetLinesGoToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  EXPECT_EXIT(
      {
        Log({"before", "targets", 1});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} before targets 1");
}

TEST(LogDeathTest, FatalLogsTheLineAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLogTargets({StderrSink()});
        Fatal({"rule", "error", 3});
      },
      ::testing::ExitedWithCode(1), "[0-9]{2}:[0-9]{2}:[0-9]{2} rule error 3");
}

// An atexit handler takes no argument, so the child leaves the path for it in this static buffer.
char g_marker_path[4096];
void WriteMarker() { std::ofstream(g_marker_path) << "exit handlers ran"; }

TEST(LogDeathTest, FatalWritesToTheTargetsAndSkipsExitHandlers) {
  // Forked, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string log_path = (dir.path() / "fatal.log").string();
  std::string marker = (dir.path() / "marker").string();
  EXPECT_EXIT(
      {
        std::snprintf(g_marker_path, sizeof g_marker_path, "%s",
                      marker.c_str());
        std::atexit(WriteMarker);
        RotatingWriterOptions options;
        options.filename = log_path;
        SetLogTargets({std::make_shared<RotatingWriter>(options)});
        Fatal({"fatal", "to", "file"});
      },
      ::testing::ExitedWithCode(1), "");
  // The writer gathers lines in memory and the child ran no exit handlers, so the line is here
  // only because Fatal got it to the file before ending the process.
  EXPECT_EQ(::prefer::testing::LogBody(::prefer::testing::ReadFile(log_path)),
            "fatal to file");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace prefer
