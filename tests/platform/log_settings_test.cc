/*
 * Checks how a logger section of the configuration becomes log settings, then writer options, and
 * finally the log targets of the whole process. The first tests are pure conversions compared
 * against tables, while the ConfigureProcessLog tests write real files under a TempDir and read
 * them back. Environment variables, standard output and the log targets are shared by the process,
 * so helpers or explicit calls put each of them back. A test that configures the log successfully
 * must return it to StderrSink, or later tests would log into its file.
 */
#include "platform/log_settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_capture.h"
#include "testutil.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::ReadFile;
using ::prefer::testing::TempDir;

// Sets an environment variable for the life of the object and restores its earlier state
// afterwards. Only the pointer to the name is kept, so the name must outlive the object; string
// literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      // Copied into a string because the setenv or unsetenv below may invalidate the pointer
      // getenv returned.
      old_ = old;
    }
    // A null value removes the variable, whereas "" leaves it set but empty; the default file name
    // test needs both states.
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // had_ tells a variable that was set to "" from one that was not set at all, which old_ alone
  // could not.
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Each wanted value lists filename, maxsize, maxage, maxbackups, localtime and compress in that
// order. Keys match regardless of case, underscores and hyphens, so "LOCAL-TIME" sets localtime,
// but a mere part such as "max" matches nothing. Reals lose their fraction: a maxage of 2.9 gives
// 2.
TEST(LogSettingsTest, KeysBindByExactOrLooseNameAndConvert) {
  struct Case {
    const char* what;
    Document section;
    LogSettings want;
  } cases[] = {
      {"exact names",
       Document{{"filename", "/var/log/n.log"},
                {"maxsize", std::int64_t{5}},
                {"maxage", std::int64_t{7}},
                {"maxbackups", std::int64_t{3}},
                {"localtime", true},
                {"compress", true}},
       {"/var/log/n.log", 5, 7, 3, true, true}},
      {"loose names",
       Document{{"File_Name", "a.log"},
                {"max_size", std::int64_t{2}},
                {"MaxAge", std::int64_t{1}},
                {"maxBackups", std::int64_t{4}},
                {"LOCAL-TIME", true}},
       {"a.log", 2, 1, 4, true, false}},
      {"texts and reals convert",
       Document{{"maxsize", "12"},
                {"maxage", 2.9},
                {"localtime", "off"},
                {"compress", "yes"}},
       {"", 12, 2, 0, false, true}},
      {"numbers as the file name",
       Document{{"filename", std::int64_t{42}}, {"compress", std::int64_t{1}}},
       {"42", 0, 0, 0, false, true}},
      {"unconvertible values keep defaults, the rest still binds",
       Document{{"maxsize", List{1, 2}},
                {"filename", Document{{"a", 1}}},
                {"maxbackups", "2"}},
       {"", 0, 0, 2, false, false}},
      {"unknown keys are ignored",
       Document{{"max", std::int64_t{9}},
                {"size", std::int64_t{9}},
                {"level", "debug"}},
       {}},
      {"empty section", Document{}, {}},
  };
  for (const Case& c : cases) {
    LogSettings got = LogSettingsFromSection(Value(c.section));
    EXPECT_EQ(got.filename, c.want.filename) << c.what;
    EXPECT_EQ(got.maxsize, c.want.maxsize) << c.what;
    EXPECT_EQ(got.maxage, c.want.maxage) << c.what;
    EXPECT_EQ(got.maxbackups, c.want.maxbackups) << c.what;
    EXPECT_EQ(got.localtime, c.want.localtime) << c.what;
    EXPECT_EQ(got.compress, c.want.compress) << c.what;
  }
}

// The text "filename" equals a key's name on purpose: a bare text must not be read as a section
// holding that key.
TEST(LogSettingsTest, NotASectionGivesAllDefaults) {
  for (const Value& v : {Value(), Value("filename"), Value(List{"a"})}) {
    LogSettings got = LogSettingsFromSection(v);
    EXPECT_TRUE(got.filename.empty());
    EXPECT_EQ(got.maxsize, 0);
    EXPECT_FALSE(got.compress);
  }
}

// Sizes go from mebibytes to bytes, and zero or less means 100, hence 100 * 1048576 = 104857600. A
// size of 2^50 would need 2^70 bytes, beyond 64 bits, so the result must stop at INT64_MAX instead
// of wrapping.
TEST(LogSettingsTest, WriterOptionsApplyTheDefaults) {
  struct Case {
    std::int64_t maxsize;
    std::int64_t want_bytes;
  } sizes[] = {
      {0, 104857600},
      {-3, 104857600},
      {1, 1048576},
      {250, 250 * 1048576LL},
      {std::int64_t{1} << 50, INT64_MAX},
  };
  for (const auto& c : sizes) {
    LogSettings s;
    s.filename = "x.log";
    s.maxsize = c.maxsize;
    EXPECT_EQ(WriterOptionsFrom(s).max_bytes, c.want_bytes) << c.maxsize;
  }
  LogSettings s;
  s.filename = "/logs/node.log";
  s.maxage = -1;
  s.maxbackups = 5;
  s.localtime = true;
  s.compress = true;
  RotatingWriterOptions o = WriterOptionsFrom(s);
  EXPECT_EQ(o.filename, "/logs/node.log");
  EXPECT_EQ(o.max_age_days, 0);
  EXPECT_EQ(o.max_backups, 5);
  EXPECT_TRUE(o.local_time);
  EXPECT_TRUE(o.compress);
}

TEST(LogSettingsTest, DefaultFileIsNamedAfterTheProgramInTheTemporaryFolder) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/here");
    EXPECT_EQ(DefaultLogFileName(),
              std::filesystem::path("/var/tmp/here") /
                  (std::string(program_invocation_short_name) + ".log"));
    EXPECT_EQ(WriterOptionsFrom(LogSettings{}).filename, DefaultLogFileName());
  }
  // The cast gives both list elements the type const char*; a plain nullptr beside "" would leave
  // the list's type undeducible.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv tmp("TMPDIR", unset);
    EXPECT_EQ(DefaultLogFileName().parent_path(), "/tmp");
  }
}

// Runs `fn` with standard output going to a file; returns what it wrote.
template <class F>
std::string CaptureStdout(const TempDir& dir, F fn) {
  std::string path = (dir.path() / "stdout.txt").string();
  // Text buffered earlier must leave before the descriptor is switched, or it would end up in the
  // captured file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  fn();
  // Flushed while descriptor 1 still points at the file, so buffered output of `fn` is captured
  // too.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return ReadFile(path);
}

TEST(ConfigureProcessLogTest, FileFirstThenStandardOutputWhenConsoleIsOn) {
  TempDir dir;
  std::string file = (dir.path() / "logs" / "node.log").string();
  Value section(Document{{"filename", file}});
  std::string out = CaptureStdout(dir, [&] {
    // A failed ASSERT returns from the lambda only, so CaptureStdout still restores standard
    // output.
    ASSERT_TRUE(ConfigureProcessLog(section, /*console=*/true).ok());
    Log({"to", "both"});
    Log({std::string(200, 'x')});  // refused by neither: the limit is 100 MB
  });
  SetLogTargets({StderrSink()});
  // Both targets must receive identical bytes, time prefix included, so the two outputs are
  // compared whole.
  EXPECT_EQ(ReadFile(file), out);
  EXPECT_EQ(LogBody(out.substr(0, out.find('\n') + 1)), "to both");
}

TEST(ConfigureProcessLogTest, FileOnlyWhenConsoleIsOff) {
  TempDir dir;
  std::string file = (dir.path() / "node.log").string();
  std::string out = CaptureStdout(dir, [&] {
    ASSERT_TRUE(
        ConfigureProcessLog(Value(Document{{"filename", file}}), false).ok());
    Log({"file", "only"});
  });
  SetLogTargets({StderrSink()});
  EXPECT_EQ(out, "");
  EXPECT_EQ(LogBody(ReadFile(file)), "file only");
}

TEST(ConfigureProcessLogTest, AnEmptySectionGivesAWorkingLogWithDefaults) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  auto configured = ConfigureProcessLog(Value(Document{}), false);
  ASSERT_TRUE(configured.ok()) << configured.status().message();
  // Keeps a handle on the writer, so it can still be flushed and questioned after the log targets
  // are replaced.
  auto writer = *configured;
  Log({"defaults"});
  SetLogTargets({StderrSink()});
  writer->Flush();
  EXPECT_EQ(writer->options().filename, DefaultLogFileName());
  EXPECT_EQ(writer->options().max_bytes, 104857600);
  EXPECT_EQ(LogBody(ReadFile(DefaultLogFileName())), "defaults");
}

// A log location the writer cannot use ends start-up with the key and the
// path named; nothing already there is renamed or touched, and the log
// targets stay where they were.
TEST(ConfigureProcessLogTest, ALocationThatCannotBeWrittenIsRefusedByName) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "logdir" / "inside");
  dir.Write("logdir/inside/keep.txt", "operator's file\n");
  dir.Write("plain-file", "not a folder\n");
  std::filesystem::create_directories(dir.path() / "locked");
  std::filesystem::permissions(dir.path() / "locked",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_exec);
  // Permission bits do not stop root, so the cases relying on the read-only "locked" folder would
  // wrongly succeed there.
  const bool root = ::geteuid() == 0;  // root writes anywhere
  struct Case {
    std::string filename;
    std::string says;
    bool skip_as_root;
  };
  const Case cases[] = {
      {(dir.path() / "logdir").string(), "is a folder", false},
      {(dir.path() / "logdir").string() + "/", "names no file", false},
      {(dir.path() / "plain-file" / "node.log").string(), "is not a folder",
       false},
      {(dir.path() / "plain-file" / "sub" / "node.log").string(),
       "cannot be created", false},
      {(dir.path() / "locked" / "node.log").string(), "cannot be written",
       true},
      {(dir.path() / "locked" / "sub" / "node.log").string(),
       "cannot be created", true},
  };
  for (const Case& c : cases) {
    if (c.skip_as_root && root) continue;
    SCOPED_TRACE(c.filename);
    auto configured = ConfigureProcessLog(
        Value(Document{{"filename", c.filename}}), false);
    ASSERT_FALSE(configured.ok());
    const std::string message = configured.status().message();
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(message.rfind("logger.filename: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  // Untouched: the folder, its contents, and nothing else beside them.
  EXPECT_EQ(ReadFile(dir.path() / "logdir" / "inside" / "keep.txt"),
            "operator's file\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"locked", "logdir", "plain-file"}));
  std::filesystem::permissions(dir.path() / "locked",
                               std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace prefer
