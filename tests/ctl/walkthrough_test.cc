// The README's walk-through, run as written from a fresh clone of the
// repository: scripts/run.sh, then every command of the prefer-ctl
// walk-through, each compared with the output the README shows (folder,
// port, times and the demotion time told apart). Slow: it builds the clone
// and runs the sample data set on a store of its own, on the port
// PREFER_WALKTHROUGH_STORE_PORT (default: the test store's port + 90; its
// debug endpoint on the next port).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace prefer::testing {
namespace {

namespace fs = std::filesystem;

using Shell = ShellRun;  // standard output and standard error
const auto& Quote = ShellQuote;

Shell Sh(const std::string& script) {
  return RunShell("bash -c " + Quote(script) + " 2>&1");
}

int WalkthroughPort() {
  if (const char* p = std::getenv("PREFER_WALKTHROUGH_STORE_PORT"))
    return std::atoi(p);
  const char* store = std::getenv("PREFER_STORE_PORT");
  return (store != nullptr ? std::atoi(store) : 27117) + 90;
}

// The commands ("$ " lines) and the output shown after each, from the
// README's first code block after `marker`.
struct Step {
  std::string command;
  std::vector<std::string> shown;
};
std::vector<Step> StepsAfter(const std::string& readme,
                             const std::string& marker) {
  std::vector<Step> steps;
  std::size_t at = readme.find(marker);
  if (at == std::string::npos) return steps;
  at = readme.find("\n```\n", at);
  if (at == std::string::npos) return steps;
  const std::size_t end = readme.find("\n```\n", at + 5);
  std::istringstream block(readme.substr(at + 5, end - at - 5));
  for (std::string line; std::getline(block, line);) {
    if (line.rfind("$ ", 0) == 0) {
      steps.push_back({line.substr(2), {}});
    } else if (!steps.empty() && !line.empty()) {
      steps.back().shown.push_back(line);
    }
  }
  return steps;
}

// What differs from run to run, told apart: the clone's folder, the store's
// port, times in milliseconds, the time of a demotion.
std::string Normal(std::string line, const std::string& clone, int port) {
  for (std::size_t at; (at = line.find(clone + "/")) != std::string::npos;)
    line.erase(at, clone.size() + 1);
  line = std::regex_replace(line, std::regex(std::to_string(port)), "PORT");
  line = std::regex_replace(line, std::regex("27127"), "PORT");
  line = std::regex_replace(line, std::regex(R"(\(\d+ ms\))"), "(N ms)");
  line = std::regex_replace(line, std::regex(R"("prefertime":\d+)"),
                            "\"prefertime\":N");
  return line;
}

TEST(WalkthroughTest, EveryCommandRunsAsTheReadmeShows) {
  TempDir dir;
  const fs::path clone = dir.path() / "clone";
  const int port = WalkthroughPort();
  Shell cloned = Sh("git clone -q " + Quote(SourceDir().string()) + " " +
                    Quote(clone.string()));
  ASSERT_EQ(cloned.status, 0) << cloned.out;
  // As a newcomer's shell: none of the build settings of the run around
  // this test (a sanitizer stage builds elsewhere than build/).
  const std::string env =
      "unset PREFER_SANITIZE PREFER_TSAN PREFER_THREAD_SAFETY PREFER_FUZZ "
      "PREFER_BUILD_DIR ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; "
      "export PREFER_STORE_PORT=" + std::to_string(port) +
                          " PREFER_STORE_DEBUG_PORT=" +
                          std::to_string(port + 1) + "; cd " +
                          Quote(clone.string()) + " && ";

  // Getting started: the sample run, with its summary.
  Shell run = Sh(env + "scripts/run.sh");
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* line :
       {"records the batch scored:", "group members scored beside them:",
        "records with a stored score:", "preferred records:",
        "demoted records:                    4 of 4 marked preferred before",
        "notifications left undelivered:     0"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }

  // The prefer-ctl walk-through, one shell for all its commands (a "cd"
  // holds for those after it), each output compared with the README's.
  const std::vector<Step> steps =
      StepsAfter(ReadFile(clone / "README.md"), "After `scripts/run.sh`");
  ASSERT_GE(steps.size(), 3u);
  std::string script = env + "true";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    script += "; echo '@@step " + std::to_string(i) + "'; " +
              steps[i].command + "; echo \"@@exit $?\"";
  }
  Shell walked = Sh(script);
  Sh(env + "scripts/test-store.sh stop build/run-store");
  std::vector<std::vector<std::string>> outputs(steps.size());
  std::vector<int> exits(steps.size(), -1);
  std::istringstream lines(walked.out);
  int current = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("@@step ", 0) == 0) {
      current = std::stoi(line.substr(7));
    } else if (line.rfind("@@exit ", 0) == 0 && current >= 0) {
      exits[current] = std::stoi(line.substr(7));
    } else if (current >= 0 && !line.empty()) {
      outputs[current].push_back(line);
    }
  }
  const std::string root = fs::weakly_canonical(clone).string();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].command);
    EXPECT_EQ(exits[i], 0) << walked.out;
    std::vector<std::string> got, shown;
    for (const std::string& l : outputs[i]) got.push_back(Normal(l, root, port));
    for (const std::string& l : steps[i].shown) {
      shown.push_back(Normal(l, root, port));
    }
    if (steps[i].command.find("test-store.sh") != std::string::npos) {
      continue;  // its one line names the port
    }
    // The README shortens the merged record's line.
    for (std::size_t k = 0; k < shown.size() && k < got.size(); ++k) {
      if (shown[k].ends_with(", ... }") &&
          got[k].starts_with(shown[k].substr(0, shown[k].size() - 6))) {
        got[k] = shown[k];
      }
    }
    EXPECT_EQ(got, shown);
  }
}

}  // namespace
}  // namespace prefer::testing
