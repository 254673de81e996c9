// Every prefer-ctl subcommand under --json prints exactly one JSON document
// on standard output, when it succeeds and when it fails (usage errors
// included), with the error as a field; --version and --help answer before
// anything is read. The real binary, its standard output alone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/version.h"
#include "journal/journal.h"
#include "testutil.h"

namespace prefer::testing {
namespace {

namespace fs = std::filesystem;

using CtlRun = ShellRun;  // standard output only
// A function cannot be renamed by a using declaration, so this reference gives ShellQuote a
// shorter name.
const auto& Quote = ShellQuote;

// Runs prefer-ctl (beside the node's binary) in `dir` with `args`.
CtlRun Ctl(const fs::path& dir, const std::vector<std::string>& args) {
  // The `cd` makes relative names such as "rule.yaml" resolve inside `dir`. Because of `&&`, a
  // failed `cd` gives a non-zero status instead of running the binary in the wrong folder.
  std::string cmd = "cd " + Quote(dir.string()) + " && " +
                    Quote((NodeBinary().parent_path() / "prefer-ctl").string());
  // Each argument is quoted on its own, so the shell passes it on as one word.
  for (const std::string& a : args) cmd += " " + Quote(a);
  // Messages on standard error must not reach `out`, or the JSON parse and the exact text
  // comparisons below would fail on them.
  cmd += " 2>/dev/null";
  return RunShell(cmd);
}

// A configuration whose stores nobody serves (a closed loopback port), with
// its state folder in `dir`.
std::string ConfigIn(const fs::path& dir) {
  // One port number serves all three stores. Nothing here binds it, so connections are expected to
  // fail.
  const int port = FreeTcpPort();
  std::string s = "udpPort: \"127.0.0.1:0\"\nudpAllow: [\"127.0.0.1\"]\n"
                  "stateDir: \"" + (dir / "state").string() + "\"\n"
                  "logger:\n  filename: \"" + (dir / "node.log").string() +
                  "\"\nmongodb:\n";
  for (const char* name : {"main", "extract", "site"}) {
    s += std::string("  ") + name + ":\n    MongodbAddr: \"127.0.0.1:" +
         std::to_string(port) + "\"\n    Size: 1\n    DbName: x\n";
  }
  return s;
}

constexpr const char* kRules = "采集字段:\n  title:\n    - type: equal\n"
                               "      value: a\n      score: 1\n";
// The two ids differ only in their eighth digit, 0 against 9, so kId sorts before kId2. The cases
// pass them in both orders to get a proper range and a reversed one.
constexpr const char* kId = "65800000a1b2c3d4e5f60718";
constexpr const char* kId2 = "65800009a1b2c3d4e5f60718";

// Runs a table of command lines in one folder and holds each to the same contract: one JSON
// object, and an exit status that agrees with it.
TEST(CtlJsonTest, EveryCommandPrintsOneDocumentOnSuccessAndFailure) {
  TempDir dir;
  dir.Write("config.yaml", ConfigIn(dir.path()));
  dir.Write("rule.yaml", kRules);
  // This folder exists but holds no journal, so the case that names it fails for want of a journal
  // and not of a folder.
  const std::string empty_dir = (dir.path() / "nothing").string();
  fs::create_directories(empty_dir);
  {
    // A journal with one notification, for the listing and the drop.
    auto journal = Journal::Open(dir.path() / "state");
    // The handle is closed at the end of this block, before prefer-ctl opens the same state folder
    // from another process.
    ASSERT_TRUE(journal.ok()) << journal.status().message();
  }
  struct Case {
    std::vector<std::string> args;
    bool succeeds;
  };
  // `check` passes with --offline although no store answers, and fails without it. The short
  // --timeout-ms and --wait-ms values keep the cases that wait for an answer brief.
  const std::vector<Case> cases = {
      {{"check", "--offline", "--json"}, true},
      {{"check", "--offline", "--json", "--config", "missing.yaml"}, false},
      {{"check", "--json", "--timeout-ms", "300"}, false},  // stores down
      {{"explain", kId, "--json"}, false},
      {{"explain", "not-an-id", "--json"}, false},
      {{"diff", kId, kId2, "--rules", "rule.yaml", "--json"}, false},
      {{"diff", kId2, kId, "--rules", "rule.yaml", "--json"}, false},
      {{"notify", kId, kId2, "--to", "127.0.0.1:9", "--wait-ms", "50",
        "--json"},
       false},
      {{"notify", kId2, kId, "--json"}, false},
      {{"journal", "--json"}, true},
      {{"journal", "--all", "--json"}, true},
      {{"journal", "--state-dir", empty_dir, "--json"}, false},
      {{"journal", "drop", "--range", "a-b-bidding", "--json"}, false},
      {{"journal", "drop", "--json"}, false},
      {{"bogus", "--json"}, false},
      {{"--json"}, false},
      {{"check", "--no-such-option", "--json"}, false},
      {{"--version", "--json"}, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const CtlRun r = Ctl(dir.path(), c.args);
    // With exceptions off, a parse error yields a discarded value. Empty output and text after the
    // first document are both parse errors, so this one call proves "exactly one document".
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not one JSON document:\n" << r.out;
    ASSERT_TRUE(doc.is_object()) << r.out;
    if (c.succeeds) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_FALSE(doc.contains("error")) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      // A check's failure is its findings; any other failure says why.
      if (c.args[0] != "check" || doc.contains("error")) {
        ASSERT_TRUE(doc.contains("error")) << r.out;
        EXPECT_FALSE(doc["error"].get<std::string>().empty()) << r.out;
        ASSERT_TRUE(doc.contains("exit") && doc["exit"].is_number_integer())
            << r.out;
        // A script can read the exit code from the document or from the process, so the two must
        // match.
        EXPECT_EQ(doc["exit"].get<int>(), r.status) << r.out;
      } else {
        // The type is tested first because get<int>() throws on a value that is not a number.
        ASSERT_TRUE(doc.contains("errors") && doc["errors"].is_number())
            << r.out;
        EXPECT_GT(doc["errors"].get<int>(), 0) << r.out;
      }
    }
  }
}

TEST(CtlJsonTest, UsageAnswersBeforeAnythingIsRead) {
  TempDir dir;  // no configuration anywhere
  const CtlRun version = Ctl(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "prefer-ctl " + std::string(ProjectVersion()) + "\n");
  const CtlRun help = Ctl(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // The leading newline and two spaces match a command only at the start of its own line in the
  // list, not where the word occurs inside a sentence.
  for (const char* command : {"check", "explain", "diff", "notify", "journal"})
    EXPECT_NE(help.out.find(std::string("\n  ") + command), std::string::npos)
        << command << " missing from:\n"
        << help.out;
  const CtlRun bogus = Ctl(dir.path(), {"bogus"});
  // Status 2 marks a usage error; without --json only the status is checked here.
  EXPECT_EQ(bogus.status, 2);
  const CtlRun drop_help = Ctl(dir.path(), {"journal", "drop", "--help"});
  EXPECT_EQ(drop_help.status, 0);
  EXPECT_NE(drop_help.out.find("--notification"), std::string::npos);
}

// The node spells the option with a single dash. It runs in an empty folder, so the answer cannot
// depend on a configuration file.
TEST(CtlJsonTest, NodeVersionAnswersWithoutConfiguration) {
  TempDir dir;
  const std::string cmd = "cd " + Quote(dir.path().string()) + " && " +
                          Quote(NodeBinary().string()) + " -version";
  const ShellRun r = RunShell(cmd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "prefer-node " + std::string(ProjectVersion()) + "\n");
}

}  // namespace
}  // namespace prefer::testing
