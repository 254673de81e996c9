/*
 * Tests a log writer that gathers lines in memory, moves a full file aside under a time-stamped
 * name, and prunes or compresses old backups in the background. Most tests use a fixture with its
 * own folder and a clock that moves only when told to, which makes the backup names predictable.
 * Gathered lines are looked for in the active file after a Flush, after the writer is destroyed or
 * by polling, because Write alone may leave them in memory. Results of a clean-up are read only
 * after waiting for it. A rotation happens inside Write, so a backup can be read as soon as that
 * call returns.
 */
#include "platform/rotating_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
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

// TZ belongs to the whole process and setenv may clash with getenv in other threads, so this is
// used only around plain BackupName calls, with no writer running. An unset TZ is unset again at
// the end.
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

// The umask is process-wide and takes permission bits away from each new file or folder, so a test
// on modes has to fix it first and put it back afterwards.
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
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
  // missing file gives 0, since st starts zeroed.
  return st.st_mode & 07777;
}

std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[4096];
  int n;
  // gzread gives 0 at the end and -1 on an error. Both end the loop, so a damaged file yields
  // shortened text that fails the caller's comparison.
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
    // The callback holds its own share of the clock, so it stays valid for as long as the writer
    // keeps the options, and Advance also reaches writers that already exist. The value is atomic
    // because a writer may work on another thread.
    auto now = now_;
    o.now = [now] { return Ms(now->load()); };
    return o;
  }
  // Lists every entry, folders included, so comparing the whole set also catches leftovers such as
  // temporary files.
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
  // With no mask the modes checked below are exactly those the writer asks for. A usual mask of
  // 022 would turn a request for 0777 into 0755 and hide the difference.
  ScopedUmask no_mask(0);
  RotatingWriterOptions o = Options(100);
  o.filename = dir_.path() / "a" / "b" / "node.log";
  RotatingWriter w(o);
  EXPECT_FALSE(fs::exists(o.filename))
      << "nothing is opened before the first line";
  ASSERT_TRUE(w.Write("hello\n"));
  w.Flush();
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
  // The backup is stamped with the clock's reading at the rotation, in UTC. It can be checked
  // before the Flush, because only the new line is still in memory.
  EXPECT_EQ(Names(), (std::set<std::string>{
                         "app.log", "app-2024-05-01T13-45-07.123.log"}));
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.123.log")), "12345\n");
  w.Flush();
  EXPECT_EQ(ReadFile(Path("app.log")), "abc\n");
}

TEST_F(RotatingWriterTest, FirstOpenAppendsBelowTheLimit) {
  dir_.Write("app.log", "1234\n");
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("abc\n"));  // 5 + 4 = 9 < 10
  w.Flush();
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  EXPECT_EQ(ReadFile(Path("app.log")), "1234\nabc\n");
}

TEST_F(RotatingWriterTest, LaterLinesRotateOnlyWhenPassingTheLimit) {
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("aaaa\n"));
  ASSERT_TRUE(w.Write("bbbb\n"));  // exactly 10: no rotation
  w.Flush();
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
  EXPECT_EQ(ReadFile(Path("app.log")), "aaaa\nbbbb\n");
  // Moving the clock shows that the stamp is the time of the rotation, not of the file's first
  // line: the backup is named .124 although its lines came at .123.
  Advance(1);
  ASSERT_TRUE(w.Write("c\n"));  // 12 > 10
  EXPECT_EQ(ReadFile(Path("app-2024-05-01T13-45-07.124.log")), "aaaa\nbbbb\n");
  w.Flush();
  EXPECT_EQ(ReadFile(Path("app.log")), "c\n");
  Advance(kDay);
  ASSERT_TRUE(w.Write("dddddd\n"));  // 2 + 7 = 9
  ASSERT_TRUE(w.Write("e\n"));       // 11 > 10
  EXPECT_EQ(ReadFile(Path("app-2024-05-02T13-45-07.124.log")), "c\ndddddd\n");
  w.Flush();
  EXPECT_EQ(ReadFile(Path("app.log")), "e\n");
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingWriter w(Options(10));
  for (const char* line :
       {"aaaaaaa\n", "bbbbbbb\n", "ccccccc\n", "ddddddd\n"}) {
    ASSERT_TRUE(w.Write(line));  // the clock stands still: every line rotates
  }
  // A stamp already in use is moved on by a millisecond until the name is free. Three rotations at
  // .123 therefore give .123, .124 and .125, and the fourth line stays in the active file.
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
  // Refusing a line does not rotate either: the full file keeps its name and its content.
  EXPECT_FALSE(w.Write("0123456789ab"));
  w.Flush();
  EXPECT_EQ(ReadFile(Path("app.log")), "0123456789");
}

TEST_F(RotatingWriterTest, NewFileKeepsThePermissionsOfTheOldOne) {
  // Under this mask a newly created file gets at most 0600, so 0644 on the new file shows that the
  // old mode is applied apart from creation.
  ScopedUmask strict(077);
  fs::path active = dir_.Write("app.log", "old\n");
  ::chmod(active.c_str(), 0644);
  RotatingWriter w(Options(10));
  ASSERT_TRUE(w.Write("1234567\n"));  // 4 + 8 >= 10: rotates at once
  EXPECT_EQ(ModeOf(active), 0644u);
  EXPECT_EQ(ModeOf(Path("app-2024-05-01T13-45-07.123.log")), 0644u);
  ::chmod(active.c_str(), 0640);
  // 8 + 4 passes 10, so this is a second rotation, now from a file with mode 0640.
  ASSERT_TRUE(w.Write("xyz\n"));
  EXPECT_EQ(ModeOf(active), 0640u) << "each rotation copies the current mode";
}

TEST_F(RotatingWriterTest, AFailedOpenLosesTheLineAndTheNextOneTriesAgain) {
  RotatingWriterOptions o = Options(100);
  dir_.Write("blocker", "a file where a folder should be");
  // The parent of the log is a plain file, so neither the folder nor the log can be created until
  // it is removed.
  o.filename = dir_.path() / "blocker" / "app.log";
  RotatingWriter w(o);
  EXPECT_FALSE(w.Write("lost\n"));
  fs::remove(dir_.path() / "blocker");
  // The failure leaves no lasting state: this call creates the missing folder and opens the file.
  EXPECT_TRUE(w.Write("kept\n"));
  w.Flush();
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
      // This frees the name for the folder, while the writer still counts the line it has taken,
      // so the next line calls for a rotation.
      fs::remove(o.filename);
    }
    fs::create_directories(o.filename);
    dir.Write("app.log/keep.txt", "mine\n");
    EXPECT_FALSE(w.Open().ok());
    // The counter is shared by the whole process and other tests raise it too, so only the
    // difference from a reading taken here means anything.
    const std::uint64_t dropped = DroppedLogLines();
    // A first open, or a rotation (7 + 8 > 10), each meets the folder.
    EXPECT_FALSE(w.Write("bbbbbbb\n"));
    EXPECT_FALSE(w.Write("ccccccc\n"));
    EXPECT_EQ(DroppedLogLines(), dropped + 2);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    // No stamped name has appeared, so the folder was not moved aside as a backup.
    EXPECT_EQ(names, std::set<std::string>{"app.log"});
    EXPECT_TRUE(fs::is_directory(o.filename));
    EXPECT_EQ(ReadFile(o.filename / "keep.txt"), "mine\n");
  }
}

TEST_F(RotatingWriterTest, ARefusedLineIsCounted) {
  RotatingWriter w(Options(10));
  const std::uint64_t before = DroppedLogLines();
  // 12 bytes against a limit of 10: the loss is counted by the refusing call itself, with no Flush
  // needed.
  EXPECT_FALSE(w.Write("0123456789ab"));
  EXPECT_TRUE(w.Write("ok\n"));
  EXPECT_EQ(DroppedLogLines(), before + 1);
}

TEST(BackupNameTest, FormUtcAndLocal) {
  const Clock::time_point t = Ms(kT0);
  EXPECT_EQ(BackupName::For("/x/app.log", t, false),
            "app-2024-05-01T13-45-07.123.log");
  // Without an extension nothing follows the stamp. With several dots only the last part counts as
  // the extension, so my.app.log keeps my.app in front of the stamp.
  EXPECT_EQ(BackupName::For("/x/app", t, false), "app-2024-05-01T13-45-07.123");
  EXPECT_EQ(BackupName::For("/x/my.app.log", t, false),
            "my.app-2024-05-01T13-45-07.123.log");
  // Taking off the 123 ms and adding 5 leaves .005: the milliseconds are always padded to three
  // digits.
  EXPECT_EQ(BackupName::For("/x/app.log", Ms(kT0 - 123 + 5), false),
            "app-2024-05-01T13-45-07.005.log");
  ScopedTz east("CST-8");
  EXPECT_EQ(BackupName::For("/x/app.log", t, true),
            "app-2024-05-01T21-45-07.123.log");
  // With the local flag off, the changed zone has no effect on the name.
  EXPECT_EQ(BackupName::For("/x/app.log", t, false),
            "app-2024-05-01T13-45-07.123.log");
}

TEST(BackupNameTest, ParseAcceptsOnlyTheBackupFormOfThisLog) {
  const fs::path active = "/x/app.log";
  // The near misses differ from a valid name in one respect each, such as the extension, the T or
  // the milliseconds. The calendar is checked as well as the digits: 29 February is accepted for
  // 2024 and refused for 2023, and neither month 13 nor hour 24 passes.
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
  // Parsing reverses naming: 21:45 read as local time eight hours ahead of UTC gives kT0 again, so
  // ages come out right in any zone.
  ScopedTz east("CST-8");
  EXPECT_EQ(BackupName::Parse(active, "app-2024-05-01T21-45-07.123.log", true),
            Ms(kT0));
}

// Backups named for the times kT0 - n days.
std::string BackupAt(int days_ago, bool gz = false) {
  // Day 0 gives the very name that a rotation at the fixture's starting time would use.
  return BackupName::For("app.log", Ms(kT0 - days_ago * kDay), false) +
         (gz ? ".gz" : "");
}

TEST_F(RotatingWriterTest, CleanupKeepsTheNewestBackupsCountingAPairAsOne) {
  // The plain and compressed files of day 1 count as one backup, so a limit of 2 keeps that pair
  // and day 2 and removes days 3 and 4. Names that do not parse as backups are neither counted nor
  // removed.
  for (const std::string& name :
       {BackupAt(1), BackupAt(1, true), BackupAt(2, true), BackupAt(3),
        BackupAt(4, true), std::string("app-notatime.log"),
        std::string("unrelated.txt")}) {
    dir_.Write(name, "x");
  }
  // It has a valid backup name and is older than the files being removed, so only its being a
  // folder keeps it.
  fs::create_directory(Path(BackupAt(5)));  // a folder is never a backup
  RotatingWriterOptions o = Options(100);
  o.max_backups = 2;
  RotatingWriter w(o);
  ASSERT_TRUE(w.Write("line\n"));  // the first open starts a clean-up
  // The clean-up runs in the background, so the folder is listed only once it is done.
  w.WaitForCleanup();
  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log", BackupAt(1), BackupAt(1, true),
                                   BackupAt(2, true), "app-notatime.log",
                                   "unrelated.txt", BackupAt(5)}));
}

TEST_F(RotatingWriterTest, CleanupRemovesBackupsOlderThanMaxAge) {
  dir_.Write(BackupAt(0), "x");
  // The two names lie one second on either side of the two-day limit: the younger stays and the
  // older goes. All these files were written just now, so the age must come from the stamp in the
  // name, not from the file's own time.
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
  // The content is not real gzip data, so any attempt to compress or rewrite this file would show
  // in the last check.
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
  // zlib's reader passes uncompressed files through unchanged, so Gunzip alone would not prove
  // that the file was compressed. These two bytes open every gzip file.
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
    // Waiting here lets each rotation's clean-up finish before the clock moves, so the result does
    // not depend on how clean-ups overlap.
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
  w.Flush();
  EXPECT_EQ(ReadFile(Path("app.log")), "line 3\n");
}

TEST_F(RotatingWriterTest, NoCleanupWithoutItsSettings) {
  // Even a backup of 400 days stays, since there is no default limit on age or number.
  dir_.Write(BackupAt(400), "x");
  RotatingWriter w(Options(100));
  ASSERT_TRUE(w.Write("line\n"));
  w.WaitForCleanup();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", BackupAt(400)}));
}

// The rotation checks at start-up. The first line after start-up rotates the
// file when its size plus the line reaches the limit; every later line when
// it would pass it. Opening the file early (as the node does at start-up, to
// refuse an unusable location) must not change which lines end where, so
// each case runs with and without Open() first.
TEST_F(RotatingWriterTest, RotationAtStartUpWithAndWithoutAnEarlyOpen) {
  struct Case {
    const char* name;
    // No value means no file, and an empty string means an empty file. The two differ: an empty
    // file met by a 10-byte line reaches the limit and leaves an empty backup, while without a
    // file there is nothing to move aside.
    std::optional<std::string> existing;  // the file found at start-up
    std::vector<std::string> lines;
    std::vector<std::string> backups;  // oldest first
    std::string active;
  };
  // In the case of later lines, 3 + 5 gives 8, "xy" makes exactly 10 and stays, and "z" would make
  // 11 and rotates. In the last case 8 + 4 reaches the limit on the first line, after which 4 + 6
  // fills the new file to exactly 10 and "j" rotates again.
  const Case cases[] = {
      {"below: 5 + 4 stays below 10", "1234\n", {"abc\n"}, {},
       "1234\nabc\n"},
      {"reaching: 9 + 1 is the limit", "12345678\n", {"x"}, {"12345678\n"},
       "x"},
      {"at the limit already", "123456789\n", {"x\n"}, {"123456789\n"},
       "x\n"},
      {"above the limit", "123456789012\n", {"x\n"}, {"123456789012\n"},
       "x\n"},
      {"an empty file and a line of the limit", "", {"0123456789"}, {""},
       "0123456789"},
      {"no file and a line of the limit", std::nullopt, {"0123456789"}, {},
       "0123456789"},
      {"later lines rotate only when passing",
       "12\n",
       {"abcd\n", "xy", "z"},
       {"12\nabcd\nxy"},
       "z"},
      {"a rotated first line, then passing", "1234567\n",
       {"abc\n", "defghi", "j"}, {"1234567\n", "abc\ndefghi"}, "j"},
  };
  for (const Case& c : cases) {
    for (const bool open_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (open_first ? ", opened at start-up" : ", no early open"));
      TempDir dir;
      RotatingWriterOptions o = Options(10);
      o.filename = dir.path() / "app.log";
      if (c.existing) dir.Write("app.log", *c.existing);
      {
        RotatingWriter w(o);
        if (open_first) {
          ASSERT_TRUE(w.Open().ok());
        }
        for (const std::string& line : c.lines) ASSERT_TRUE(w.Write(line));
      }  // the lines still in memory go out here
      std::vector<std::string> backups;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename() != "app.log")
          names.push_back(e.path().filename().string());
      }
      // The clock stands still, so two rotations differ by one millisecond in their names. The
      // stamps have a fixed width, which makes text order the same as time order.
      std::sort(names.begin(), names.end());  // the stamps sort by time
      for (const std::string& n : names)
        backups.push_back(ReadFile(dir.path() / n));
      EXPECT_EQ(backups, c.backups);
      EXPECT_EQ(ReadFile(o.filename), c.active);
    }
  }
}

// Every file the writer made, oldest backup first and the active file last,
// with its content.
std::vector<std::pair<std::string, std::string>> Files(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.push_back({e.path().filename().string(), ReadFile(e.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // When exactly one of the two is the active file, the other goes first; otherwise the names
    // compare as text. Joining the contents in this order gives the lines in the order they were
    // written, which the concurrency test relies on.
    if ((a.first == "app.log") != (b.first == "app.log"))
      return b.first == "app.log";
    return a.first < b.first;
  });
  return files;
}

// Lines gathered in memory end in the same files, at the same sizes, as
// lines written one by one (a batch interval of 0).
TEST_F(RotatingWriterTest, BatchedLinesEndInTheSameFilesAsSingleWrites) {
  std::vector<std::string> lines;
  // A fixed seed gives the same line lengths on every run. The unsigned arithmetic wraps by
  // definition, and the upper bits are used to pick a length from 1 to 300.
  std::uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 300;
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(std::max(length, line.size() + 1), 'x');
    line.back() = '\n';
    lines.push_back(line);
  }
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string existing;
  };
  // In the third case 4000 bytes are already there, so a first line of 96 bytes or more rotates at
  // once under the rule for the first line.
  for (const Case& c : {Case{"small limit", 1000, "0123456789\n"},
                        Case{"a limit of many batches", 200000, ""},
                        Case{"found nearly full", 4096, std::string(4000, 'o')}}) {
    SCOPED_TRACE(c.name);
    // Indexed by the bool of the loop: entry 0 holds the files written with no batching, entry 1
    // those with the default interval.
    std::vector<std::pair<std::string, std::string>> got[2];
    for (const bool batched : {false, true}) {
      TempDir dir;
      RotatingWriterOptions o = Options(c.limit);
      o.filename = dir.path() / "app.log";
      if (!batched) o.batch_interval = std::chrono::milliseconds(0);
      if (!c.existing.empty()) dir.Write("app.log", c.existing);
      {
        RotatingWriter w(o);
        ASSERT_TRUE(w.Open().ok());
        for (const std::string& line : lines) ASSERT_TRUE(w.Write(line));
      }
      got[batched] = Files(dir.path());
      for (const auto& [name, content] : got[batched]) {
        EXPECT_LE(static_cast<std::int64_t>(content.size()), c.limit) << name;
      }
    }
    // Without rotations the comparison below would say little, so each limit must have produced
    // several files.
    EXPECT_GT(got[1].size(), c.limit < 200000 ? 2u : 1u);
    // The names must match too: the clock stands still, so both runs step through the same stamps
    // if they rotate at the same lines.
    EXPECT_EQ(got[0], got[1]);
  }
}

// Many threads log at once, through rotations: every line arrives whole,
// each thread's lines in the order it wrote them, none lost.
TEST_F(RotatingWriterTest, EveryLineWholeAndInOrderUnderConcurrentWriters) {
  constexpr int kThreads = 8, kLines = 2000;
  {
    RotatingWriterOptions o = Options(8192);
    RotatingWriter w(o);
    ASSERT_TRUE(w.Open().ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "t" + std::to_string(t) + " " + std::to_string(i);
          // The number of dots follows from i, 37 giving none and 38 giving one, so the reader
          // below can rebuild the whole line from its two numbers.
          line.append(static_cast<std::size_t>(i % 37), '.');
          line += '\n';
          EXPECT_TRUE(w.Write(line));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string all;
  const auto files = Files(dir_.path());
  EXPECT_GT(files.size(), 10u) << "the lines went through rotations";
  for (const auto& [name, content] : files) {
    EXPECT_LE(content.size(), 8192u) << name;
    // A file ending in the middle of a line would mean that a rotation had split it.
    EXPECT_TRUE(content.empty() || content.back() == '\n') << name;
    all += content;
  }
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  int count = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    // Reading the second number stops at the first dot, so "t3 38." gives 3 and 38.
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    std::string want = "t" + std::to_string(t) + " " + std::to_string(i);
    want.append(static_cast<std::size_t>(i % 37), '.');
    ASSERT_EQ(line, want) << "a line came apart";
    // One comparison catches a lost, repeated or reordered line. Lines missing at the very end of
    // a thread show only in the final count.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// When lines reach the file: within the batch interval on their own, at once
// when the batch passes its size, and on Flush and when the writer goes.
TEST_F(RotatingWriterTest, WhenGatheredLinesAreWritten) {
  {
    SCOPED_TRACE("on their own, within the interval");
    RotatingWriter w(Options(kMegabyte));
    ASSERT_TRUE(w.Write("soon\n"));
    // The write comes from the writer's own timing, so the test polls instead of calling Flush,
    // which would hide a missing timer.
    EXPECT_TRUE(::prefer::testing::WaitUntil(
        [&] { return ReadFile(Path("app.log")) == "soon\n"; }));
  }
  RotatingWriterOptions o = Options(kMegabyte);
  o.batch_interval = std::chrono::hours(1);  // only the other reasons remain
  {
    SCOPED_TRACE("when the batch passes its size");
    TempDir dir;
    o.filename = dir.path() / "app.log";
    RotatingWriter w(o);
    const std::string line(1024, 'a');
    std::string expected;
    // The lines fill the batch to exactly its size only if kLogBatchBytes is a multiple of 1024,
    // which the next check depends on.
    for (std::size_t i = 0; i < kLogBatchBytes / line.size(); ++i) {
      ASSERT_TRUE(w.Write(line));
      expected += line;
    }
    EXPECT_EQ(ReadFile(o.filename), "") << "exactly the size: still gathered";
    ASSERT_TRUE(w.Write("b\n"));
    expected += "b\n";
    // Passing the size writes out everything gathered, the new line included, before Write
    // returns.
    EXPECT_EQ(ReadFile(o.filename), expected);
  }
  {
    SCOPED_TRACE("on Flush, and when the writer goes");
    TempDir dir;
    o.filename = dir.path() / "app.log";
    {
      RotatingWriter w(o);
      ASSERT_TRUE(w.Write("one\n"));
      EXPECT_EQ(ReadFile(o.filename), "");
      w.Flush();
      EXPECT_EQ(ReadFile(o.filename), "one\n");
      ASSERT_TRUE(w.Write("two\n"));
    }
    EXPECT_EQ(ReadFile(o.filename), "one\ntwo\n");
  }
  {
    SCOPED_TRACE("before a rotation");
    TempDir dir;
    o.filename = dir.path() / "app.log";
    o.max_bytes = 10;
    RotatingWriter w(o);
    ASSERT_TRUE(w.Write("aaaa\n"));
    ASSERT_TRUE(w.Write("bbbb\n"));
    ASSERT_TRUE(w.Write("c\n"));  // 12 > 10: the first two are written first
    // If the gathered lines were not written before the rename, they would end in the new file and
    // this backup would lack them.
    EXPECT_EQ(ReadFile(dir.path() / BackupName::For(o.filename, Ms(kT0), false)),
              "aaaa\nbbbb\n");
    // The new file exists, but the line that caused the rotation is itself still gathered.
    EXPECT_EQ(ReadFile(o.filename), "");
  }
}

// The dropped-line counter counts every line lost: one refused in the middle
// of a batch, and lines of a batch the file would not take.
TEST_F(RotatingWriterTest, LinesLostFromABatchAreCounted) {
  RotatingWriterOptions o = Options(20);
  o.batch_interval = std::chrono::hours(1);
  {
    SCOPED_TRACE("a line refused mid-batch");
    RotatingWriter w(o);
    const std::uint64_t before = DroppedLogLines();
    ASSERT_TRUE(w.Write("a\n"));
    // 21 bytes against a limit of 20. Only this line is lost: those gathered before and after it
    // reach the file.
    EXPECT_FALSE(w.Write(std::string(21, 'x')));
    ASSERT_TRUE(w.Write("c\n"));
    w.Flush();
    EXPECT_EQ(DroppedLogLines(), before + 1);
    EXPECT_EQ(ReadFile(o.filename), "a\nc\n");
  }
  {
    SCOPED_TRACE("a batch the file takes only in part");
    TempDir dir;
    o.filename = dir.path() / "app.log";
    o.max_bytes = 1000;
    RotatingWriter w(o);
    // The file is opened before the size limit is lowered, so only the write in Flush can run into
    // it.
    ASSERT_TRUE(w.Open().ok());
    // Files of this process may not grow past 15 bytes for a moment.
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The default action of SIGXFSZ ends the process. When it is ignored, a write past the limit
    // fails with an error instead, which the writer can handle.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    const std::uint64_t before = DroppedLogLines();
    for (const char* line : {"123456789\n", "abcdefghi\n", "ABCDEFGHI\n"})
      ASSERT_TRUE(w.Write(line));
    struct rlimit small = old_limit;
    // 15 bytes take the first line of 10 and "abcde" of the second, so the third gets nothing and
    // two lines count as lost. Only the soft limit is lowered, which lets an ordinary process
    // raise it again.
    small.rlim_cur = 15;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    w.Flush();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(DroppedLogLines(), before + 2) << "the cut line and the next";
    ASSERT_TRUE(w.Write("after\n"));
    w.Flush();
    // The part that was written stays in the file, and the next line follows it directly with no
    // newline between them. The writer goes on working after the failed write.
    EXPECT_EQ(ReadFile(o.filename), "123456789\nabcdeafter\n");
  }
}

// A compression cut short (the process was killed) leaves only its
// temporary file: the next clean-up removes it and compresses the backup
// again. The finished .gz never stands beside a partial one.
TEST_F(RotatingWriterTest, ACompressionCutShortIsDoneAgain) {
  dir_.Write(BackupAt(1), "the backup\n");
  // It starts like a gzip file but is not a whole one, as after an interrupted compression. The
  // full backup still lies beside it, so nothing is lost by starting again.
  dir_.Write(BackupAt(1) + ".gz.tmp", "\x1f\x8b half");
  // It has the same suffix but does not belong to a backup of this log, so the clean-up must leave
  // it alone.
  dir_.Write("unrelated.gz.tmp", "not ours");
  RotatingWriterOptions o = Options(100);
  o.compress = true;
  RotatingWriter w(o);
  // Opening the file is enough to start the clean-up; no line has to be written.
  ASSERT_TRUE(w.Open().ok());
  w.WaitForBackgroundWork();
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", BackupAt(1, true),
                                            "unrelated.gz.tmp"}));
  EXPECT_EQ(Gunzip(Path(BackupAt(1, true))), "the backup\n");
}

}  // namespace
}  // namespace prefer
