// Start-up of the real binary: the short run, the command line, the
// configuration file and the UDP endpoint failing in the ways an operator
// meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the node binary as a child process and judges it from outside, by its exit status, standard
// error, standard output and log file. A test writes a configuration, altering the fixture's text
// where a case needs it, then starts the node and waits for its end before it reads what was
// written. The stores open before the log writer exists and the UDP endpoint is tried after it,
// which decides whether a message can be found in the log or on standard error alone.
class StartupTest : public NodeFixture {};

TEST_F(StartupTest, ShortRunWritesStartupLineAndExitsZero) {
  WriteConfig(ConfigText(next_.port()));
  auto p = Start({"-m", "1"});
  // Wait yields an empty optional when the node has not ended in time; that never equals 0, so a
  // hang fails here too.
  ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
  const std::string log = LogText();
  EXPECT_THAT(
      log,
      HasSubstr("Udp服务监听 127.0.0.1:" + std::to_string(node_port_) + "\n"));
  // The anchor ties the match to the start of the log: the listening line has to be the first one,
  // with its time in front.
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:"
                       "[0-9]{2} Udp服务监听"));
  // The store lines come before the log writer exists: standard error only.
  const std::string err = p->Stderr();
  for (const char* store : {"main", "extract", "site"}) {
    EXPECT_THAT(err, HasSubstr(std::string("初始化mongodb ") + store + "\n"));
    EXPECT_THAT(log, Not(HasSubstr(std::string("初始化mongodb ") + store)));
  }
  EXPECT_LT(err.find("初始化mongodb main"), err.find("初始化mongodb extract"));
  EXPECT_LT(err.find("初始化mongodb extract"), err.find("初始化mongodb site"));
  EXPECT_EQ(p->Stdout(), "");
}

TEST_F(StartupTest, CommandLine) {
  WriteConfig(ConfigText(next_.port()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  } cases[] = {
      {{"-m", "abc"}, 2, "invalid value \"abc\" for flag -m"},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-h"}, 0, "1：非定时任务"},
      {{"-help"}, 0, "1：非定时任务"},
      {{"-m=1"}, 0, "初始化mongodb site"},
  };
  // The "-m=1" case expects a line that every case must show, so its real check is status 0: the
  // flag is accepted with an equals sign as well.
  for (const Case& c : cases) {
    auto p = Start(c.args);
    EXPECT_EQ(p->Wait(20s), c.status) << c.args[0];
    const std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr(c.in_stderr)) << c.args[0];
    if (c.status == 2) {
      EXPECT_THAT(err, HasSubstr("Usage of ")) << c.args[0];
    }
    // The command line is parsed after the stores were opened.
    EXPECT_THAT(err, HasSubstr("初始化mongodb site")) << c.args[0];
  }
}

TEST_F(StartupTest, ConsoleTrueAlsoWritesToStandardOutput) {
  std::string text = ConfigText(next_.port());
  // The 8 is the length of "logger:\n". The new key becomes the first in that section and the keys
  // already there stay below it.
  text.replace(text.find("logger:\n"), 8, "logger:\n  console: true\n");
  WriteConfig(text);
  auto p = Start({"-m", "1"});
  ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
  EXPECT_THAT(p->Stdout(), HasSubstr("Udp服务监听"));
  EXPECT_THAT(LogText(), HasSubstr("Udp服务监听"));
}

TEST_F(StartupTest, MissingLoggerSectionLogsToTheDefaultFile) {
  std::string text = ConfigText(next_.port());
  const std::size_t from = text.find("logger:\n");
  const std::size_t to = text.find("udpPort:");
  // Cuts up to, but not including, "udpPort:", which relies on that key coming after the logger
  // section in the fixture's text.
  text.erase(from, to - from);
  WriteConfig(text);
  const std::filesystem::path tmp = dir_.path() / "tmp";
  std::filesystem::create_directories(tmp);
  // TMPDIR points into the test's own folder, so the default log, named after the binary, is found
  // there.
  auto p = Start({"-m", "1"}, {{"TMPDIR", tmp.string()}});
  ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
  const std::string name = NodeBinary().filename().string() + ".log";
  EXPECT_THAT(ReadFile(tmp / name), HasSubstr("Udp服务监听"));
}

TEST_F(StartupTest, NoConfigurationFileNamesWhatWasSearched) {
  auto p = Start({"-m", "1"});
  const std::optional<int> status = p->Wait(20s);
  // Has to come before the status is read: an empty optional holds no value to compare.
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr("config.yaml"));
  EXPECT_THAT(err, HasSubstr(dir_.path().string()));
  EXPECT_THAT(err, Not(HasSubstr("Udp服务监听")));
}

TEST_F(StartupTest, UnparsableConfigurationNamesTheFile) {
  WriteConfig("mongodb: [unclosed\n  - : :\n");
  auto p = Start({"-m", "1"});
  const std::optional<int> status = p->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(p->Stderr(), HasSubstr("config.yaml"));
}

TEST_F(StartupTest, UdpPortThatCannotBeUsedStopsTheNode) {
  UdpPeer holder;  // keeps its port bound
  struct Case {
    std::string udp_port;
    std::string reason;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(holder.port()), "cannot be bound"},
      {"12345", "missing port"},
      {"", "missing port"},
  };
  for (const Case& c : cases) {
    std::string text = ConfigText(next_.port());
    // Must match the fixture's line character for character; if it is not found, replace throws
    // std::out_of_range.
    const std::string mine =
        "udpPort: \"127.0.0.1:" + std::to_string(node_port_) + "\"";
    text.replace(text.find(mine), mine.size(),
                 "udpPort: \"" + c.udp_port + "\"");
    WriteConfig(text);
    // A bad endpoint has to end the node in both modes, not just in the short run.
    for (const char* m : {"0", "1"}) {
      auto p = Start({"-m", m});
      const std::optional<int> status = p->Wait(20s);
      ASSERT_TRUE(status) << c.udp_port << " -m " << m;
      EXPECT_NE(*status, 0) << c.udp_port;
      const std::string err = p->Stderr();
      // The key is named with the value.
      EXPECT_THAT(err, HasSubstr("udpPort \"" + c.udp_port + "\""))
          << c.udp_port;
      EXPECT_THAT(err, HasSubstr(c.reason)) << c.udp_port;
      EXPECT_THAT(LogText(), HasSubstr(c.reason)) << c.udp_port;
      // Holds for the log as a whole, since no run in this test may get as far as listening.
      EXPECT_THAT(LogText(), Not(HasSubstr("Udp服务监听"))) << c.udp_port;
    }
  }
}

}  // namespace
}  // namespace prefer::testing
