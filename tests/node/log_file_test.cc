// The log file of the real binary: the first line's rotation check with the
// file opened at start-up, and the end of the process (the short run, an
// orderly stop) leaving the gathered lines written and a backup being
// compressed whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace prefer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::size_t kLimit = 1048576;  // maxsize: 1

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// Text that compresses, but not to nothing: a few MiB take zlib a while.
std::string OldLines(std::size_t bytes) {
  std::string text;
  std::uint32_t seed = 1;
  while (text.size() < bytes) {
    seed = seed * 1103515245u + 12345u;
    text += "2024/05/01 13:45:07 an older line " + std::to_string(seed) + "\n";
  }
  text.resize(bytes - 1);
  text += '\n';
  return text;
}

class LogFileTest : public NodeFixture {
 protected:
  void WriteLoggerConfig(bool compress) {
    std::string text = ConfigText(next_.port());
    text.replace(text.find("logger:\n"), 8,
                 std::string("logger:\n  maxsize: 1\n") +
                     (compress ? "  compress: true\n" : ""));
    WriteConfig(text);
  }
  void WriteOldLog(const std::string& content) {
    fs::create_directories(LogPath().parent_path());
    for (const fs::path& b : Backups()) fs::remove(b);
    std::ofstream(LogPath(), std::ios::binary | std::ios::trunc) << content;
  }
  // The backups of the log (and anything else the writer left beside
  // it under the log's name).
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(LogPath().parent_path())) {
      if (e.path().filename().string().starts_with("node-"))
        backups.push_back(e.path());
    }
    return backups;
  }
};

// A file found at start-up rotates at the first line when the line makes it
// reach the limit, as it would if the file were opened only then.
TEST_F(LogFileTest, TheFirstLineReachingTheLimitRotatesTheFileFoundThere) {
  WriteLoggerConfig(false);
  // The first line of a short run, as the node writes it into an empty log.
  WriteOldLog("");
  ASSERT_EQ(Start({"-m", "1"})->Wait(20s), 0);
  const std::string first = LogText().substr(0, LogText().find('\n') + 1);
  ASSERT_THAT(first, HasSubstr(" "));
  struct Case {
    const char* name;
    std::size_t found;  // bytes in the file at start-up
    bool rotates;
  } cases[] = {
      {"the line makes it exactly the limit", kLimit - first.size(), true},
      {"one byte short of that", kLimit - first.size() - 1, false},
      {"at the limit already", kLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = OldLines(c.found);
    WriteOldLog(old);
    auto p = Start({"-m", "1"});
    ASSERT_EQ(p->Wait(20s), 0) << p->Stderr();
    // The file that holds the old lines: a backup of exactly those lines
    // when the first line rotated, else they and the first line after them.
    std::string holder = LogText();
    for (const fs::path& b : Backups()) {
      if (ReadFile(b).compare(0, 40, old, 0, 40) == 0) holder = ReadFile(b);
    }
    ASSERT_EQ(holder.compare(0, old.size(), old), 0);
    if (c.rotates) {
      EXPECT_EQ(holder.size(), old.size());
      EXPECT_EQ(LogText().find('\n') + 1, first.size());
    } else {
      const std::string next = holder.substr(old.size(), first.size());
      // The same line, another second perhaps: the text after the time.
      EXPECT_EQ(next.substr(20), first.substr(20));
    }
  }
}

// The short run and an orderly stop wait for the compression of the backup
// their start rotated: what stays is one whole .gz, never an empty or partial
// one beside the uncompressed backup. Repeated, since the fault was a race.
TEST_F(LogFileTest, TheEndOfTheProcessLeavesTheBackupCompressedWhole) {
  WriteLoggerConfig(true);
  const std::string old = OldLines(3 * kLimit);
  for (const char* how : {"-m 1", "stop signal"}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(how) + ", round " + std::to_string(round));
      WriteOldLog(old);
      std::unique_ptr<Process> p;
      if (std::string(how) == "-m 1") {
        p = Start({"-m", "1"});
      } else {
        p = StartRunning();
        ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
      }
      ASSERT_EQ(p->Wait(60s), 0) << p->Stderr();
      const std::vector<fs::path> backups = Backups();
      ASSERT_EQ(backups.size(), 1u) << (backups.empty() ? "" : backups[0]);
      EXPECT_EQ(backups[0].extension(), ".gz") << backups[0];
      EXPECT_EQ(Gunzip(backups[0]), old);
      // The lines gathered in memory are written before the process goes.
      EXPECT_THAT(LogText(), HasSubstr("Udp服务监听"));
      if (std::string(how) != "-m 1") {
        EXPECT_THAT(LogText(), HasSubstr(" stopped\n"));
      }
    }
  }
}

}  // namespace
}  // namespace prefer::testing
