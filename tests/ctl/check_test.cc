// prefer-ctl check: tables of broken configurations and rule files, each
// expected to produce one named finding; a good pair passes; stores checked
// against the real test store (a missing index, a store that is down).
#include "ctl/check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>

#include "ctl/ctl_app.h"
#include "e2e/e2e_store.h"
#include "journal/journal.h"
#include "platform/formats/formats.h"
#include "testutil.h"
#include "udp/udp_address.h"
#include "udp/udp_socket.h"

namespace prefer::ctl {
namespace {

using prefer::testing::TempDir;
using prefer::testing::TestStoreAddr;
using prefer::testing::UniqueName;

// Builds the mongodb section with the same address, size and database for main, extract and site.
// The result ends in a newline, so more top-level keys can follow it directly. The database name
// is pasted in without quotes, so a caller who wants an empty name passes a quoted empty string.
std::string Stores(const std::string& addr, const std::string& db,
                   const std::string& extra_main = "") {
  std::string s = "mongodb:\n";
  for (const char* name : {"main", "extract", "site"}) {
    s += std::string("  ") + name + ":\n    MongodbAddr: \"" + addr +
         "\"\n    Size: 2\n    DbName: " + db + "\n";
    // The extra lines land after DbName of main and before extract, so they must bring their own
    // four-space indent and closing newline, as "    UserName: u\n" does.
    if (std::string(name) == "main") s += extra_main;
  }
  return s;
}

// The top-level part of a configuration without findings. Port 0 lets the system pick a free UDP
// port, so the tool's bind does not collide with anything on the machine. The next node's address
// is also in udpAllow, since a list that leaves it out earns a warning. It ends in a newline so
// that Stores() or another key can be appended.
const std::string kGoodTop =
    "udpPort: \"127.0.0.1:0\"\n"
    "udpAllow: [\"127.0.0.1\"]\n"
    "nextNode:\n  stype: bidding\n  addr: 127.0.0.1\n  port: 9002\n"
    "scoringPoolSize: 2\npreferPoolSize: 2\n"
    "logger:\n  filename: /tmp/x.log\n  max_size: 10\n";

// A loopback TCP port free at the time of the call (the tool binds the
// configured metrics address for a moment, and a port held is a warning).
int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port stays 0 and the kernel chooses the port at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and writes the real length back, so it has to
  // be set before the call.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is in network byte order. The socket is already closed here, so nothing reserves the
  // port: another process could take it before the tool binds it.
  return ntohs(a.sin_port);
}

// Runs the configuration check in memory, without a config.yaml on disk. The check gets the parsed
// document together with the text it came from, and adds what it finds to f.
Findings CheckConfigText(const std::string& text) {
  Findings f;
  Document root = ParseFormat(ConfigFormat::kYaml, text);
  CheckConfigRoot(root, "config.yaml", text, f);
  return f;
}

// Returns the first finding whose key and level both match exactly, or null: "nextNode" does not
// find "nextNode.addr", and a warning does not stand in for an error. The pointer refers to an
// item of f, so f must outlive it.
const Finding* FindingFor(const Findings& f, const std::string& key,
                          Level level) {
  for (const Finding& x : f.items()) {
    if (x.key == key && x.level == level) return &x;
  }
  return nullptr;
}

// The findings as the tool prints them, mostly to explain a failed expectation; the test of a
// store that is down also searches this text.
std::string Dump(const Findings& f) {
  std::ostringstream out;
  f.PrintText(out);
  return out.str();
}

// The baseline for the tables below: these two parts give no error or warning by themselves, so a
// finding in a case built on them comes from what the case adds.
TEST(CheckConfig, GoodConfigurationHasNoFindings) {
  Findings f = CheckConfigText(kGoodTop + Stores("127.0.0.1:27017", "qfw"));
  EXPECT_EQ(f.Count(Level::kError), 0) << Dump(f);
  EXPECT_EQ(f.Count(Level::kWarning), 0) << Dump(f);
}

// Each case needs one finding with the given key and level; other findings beside it do not fail
// the test. That is why the same text can appear twice: "udpPrt" is an error as an unknown key,
// and udpPort is an error because it is then absent.
TEST(CheckConfig, BrokenConfigurationsAreNamed) {
  const std::string stores = Stores("127.0.0.1:27017", "qfw");
  struct Case {
    std::string text;
    std::string key;
    Level level;
    int line;  // 0: not checked
  };
  const Case cases[] = {
      {"udpPrt: \":1\"\n" + stores, "udpPrt", Level::kError, 1},
      {"udpPrt: \":1\"\n" + stores, "udpPort", Level::kError, 0},
      {"udpPort: 9001\n" + stores, "udpPort", Level::kError, 1},
      {"udpPort: \"no.such.host.invalid:1\"\n" + stores, "udpPort",
       Level::kError, 1},
      {kGoodTop + "nextNode:\n  addr: node.example\n  port: 1\n" + stores,
       "nextNode.addr", Level::kError, 0},
      {"udpPort: \":0\"\nnextNode:\n  addr: 127.0.0.1\n  port: 70000\n" +
           stores,
       "nextNode.port", Level::kError, 4},
      {"udpPort: \":0\"\nnextNode: 5\n" + stores, "nextNode", Level::kError, 2},
      {"udpPort: \":0\"\nscoringPoolSize: [1]\n" + stores, "scoringPoolSize",
       Level::kError, 2},
      {"udpPort: \":0\"\npreferPoolSize: 0\n" + stores, "preferPoolSize",
       Level::kWarning, 2},
      {"udpPort: \":0\"\nlogger:\n  maxsise: 3\n" + stores, "logger.maxsise",
       Level::kError, 3},
      // A misspelt key leaves its setting at the default without a word from
      // the node: refused like any other finding.
      {kGoodTop + "scoringPoolSzie: 4\n" + stores, "scoringPoolSzie",
       Level::kError, 0},
      {"udpPort: \":0\"\nmongodb:\n  main:\n    MongodbAddr: a:1\n    Size: "
       "1\n    dbNmae: x\n",
       "mongodb.main.dbNmae", Level::kError, 6},
      // Bound by the node's own rule: a second spelling of a key already
      // bound binds nothing.
      {"udpPort: \":0\"\nlogger:\n  maxsize: 3\n  max_size: 4\n" + stores,
       "logger.max_size", Level::kError, 4},
      {"udpPort: \":0\"\nlogger:\n  Console: true\n" + stores,
       "logger.Console", Level::kError, 3},
      {kGoodTop + "nextNode:\n  addr: \"::1\"\n  port: 1\n" + stores,
       "nextNode.addr", Level::kError, 0},
      {"udpPort: \":0\"\nlogger:\n  compress: maybe\n" + stores,
       "logger.compress", Level::kWarning, 3},
      {"udpPort: \":0\"\n", "mongodb", Level::kError, 0},
      {"udpPort: \":0\"\n" +
           Stores("127.0.0.1:27017", "qfw", "    UserName: u\n"),
       "mongodb.main.Password", Level::kError, 0},
      {"udpPort: \":0\"\nmongodb:\n  main:\n    MongodbAddr: a:1\n    Size: "
       "0\n",
       "mongodb.main.Size", Level::kError, 5},
      {"udpPort: \":0\"\nmongodb:\n  main:\n    MongodbAddr: a:1\n    Size: "
       "1\n",
       "mongodb.extract", Level::kError, 0},
      {"udpPort: \":0\"\nmongodb:\n  main:\n    Size: 1\n",
       "mongodb.main.MongodbAddr", Level::kError, 0},
      {"udpPort: \":0\"\nstoreRetryLimit: soon\n" + stores, "storeRetryLimit",
       Level::kError, 2},
      {"udpPort: \":0\"\nudpAllow: [\"10.0.0.0/33\"]\n" + stores, "udpAllow",
       Level::kError, 2},
      {"udpPort: \":0\"\nmetrics:\n  addr: 9464\n" + stores, "metrics.addr",
       Level::kError, 3},
      {"udpPort: \":0\"\nmetrics:\n  addr: \"127.0.0.1:70000\"\n" + stores,
       "metrics.addr", Level::kError, 3},
      {"udpPort: \":0\"\nmetrics:\n  addr: \"127.0.0.1:http\"\n" + stores,
       "metrics.addr", Level::kError, 3},
      {"udpPort: \":0\"\nudpAllow: [\"10.0.0.0/99999999999999999999\"]\n" +
           stores,
       "udpAllow", Level::kError, 2},
      {"udpPort: \":0\"\nudpAllow: [\"10.0.0.0/8\", 5]\n" + stores,
       "udpAllow", Level::kError, 2},
  };
  for (const Case& c : cases) {
    Findings f = CheckConfigText(c.text);
    const Finding* hit = FindingFor(f, c.key, c.level);
    // An ASSERT, because the finding is dereferenced below; the first case without its finding
    // therefore ends the whole test, and later cases are not run.
    ASSERT_NE(hit, nullptr)
        << "expected " << LevelName(c.level) << " on " << c.key << " for:\n"
        << c.text << "got:\n"
        << Dump(f);
    if (c.line > 0) {
      EXPECT_EQ(hit->line, c.line) << c.text;
    }
  }
}

// Values the node would clamp, refuse at start-up, or run with while every
// batch fails: each one a finding of its own, naming the key.
TEST(CheckConfig, ValuesOutsideTheirBoundsAndUnusableFoldersAreNamed) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Used in two ways: as stateDir itself, where a folder is needed, and as the parent of a state
  // or log path, where nothing can be created below a regular file.
  dir.Write("plain-file", "x\n");
  // A journal.db that is plain text. Its content and the number of entries beside it are compared
  // at the end, to show that the check left the folder alone.
  dir.Write("text-journal/journal.db", "this is not a journal\n");
  // Here journal.db is itself a folder, which must be told apart from a file with the wrong
  // content.
  std::filesystem::create_directories(dir.path() / "folder-journal" /
                                      "journal.db");
  std::filesystem::create_directories(dir.path() / "logdir");
  const std::string stores = Stores("127.0.0.1:27017", "qfw");
  // Puts the log file in the temporary folder, where its absence can be checked afterwards. Cases
  // about logger.filename start from their own udpPort line instead, so that the logger section is
  // not given twice.
  const std::string top = "udpPort: \":0\"\nlogger:\n  filename: " + d +
                          "/node.log\n";
  struct Case {
    std::string text;
    std::string key;
    Level level;
    // A part of the finding's message. For a value out of bounds it includes the value the node
    // would use instead, so a changed bound or default in the tool must be changed here too.
    std::string says;
  };
  const Case cases[] = {
      {top + "scoringPoolSize: 9223372036854775807\n" + stores,
       "scoringPoolSize", Level::kWarning, "the node uses 1024"},
      {top + "scoringPoolSize: 4294967296\n" + stores, "scoringPoolSize",
       Level::kWarning, "outside 1 to 1024"},
      {top + "preferPoolSize: -3\n" + stores, "preferPoolSize",
       Level::kWarning, "the node uses 1"},
      {top + "storeRetryLimit: 9223372036854775807\n" + stores,
       "storeRetryLimit", Level::kWarning, "the node uses 315360000"},
      {top + "storeRetryLimit: -1\n" + stores, "storeRetryLimit",
       Level::kWarning, "the node uses 0"},
      {top + "rangeRetryPause: 100000\n" + stores, "rangeRetryPause",
       Level::kWarning, "the node uses 600"},
      {top + "downstreamWaitWarn: 0\n" + stores, "downstreamWaitWarn",
       Level::kWarning, "the default 600"},
      {top + "nextNode:\n  addr: 127.0.0.1\n  port: 0\n" + stores,
       "nextNode.port", Level::kError, "outside 1 to 65535"},
      {top + Stores("127.0.0.1:27017", "\"\""), "mongodb.main.DbName",
       Level::kError, "missing or empty"},
      {top + "mongodb:\n  main:\n    MongodbAddr: a:1\n    Size: 1\n",
       "mongodb.main.DbName", Level::kError, "missing or empty"},
      {top + "metrics:\n  addr: \"http://127.0.0.1:9100\"\n" + stores,
       "metrics.addr", Level::kError, "cannot be resolved"},
      {top + "metrics:\n  addr: \"192.0.2.1:9100\"\n" + stores,
       "metrics.addr", Level::kError, "cannot be bound"},
      {"udpPort: \"192.0.2.1:9001\"\n" + stores, "udpPort", Level::kError,
       "cannot be bound"},
      {top + "udpAllow: []\n" + stores, "udpAllow", Level::kWarning,
       "answers no sender"},
      {top + "udpAllow: \"\"\n" + stores, "udpAllow", Level::kWarning,
       "answers no sender"},
      {top + "nextNode:\n  addr: 127.0.0.2\n  port: 9\n"
             "udpAllow: [\"127.0.0.1\", \"10.0.0.0/8\"]\n" + stores,
       "udpAllow", Level::kWarning, "leaves out nextNode.addr \"127.0.0.2\""},
      {top + "stateDir: " + d + "/plain-file\n" + stores, "stateDir",
       Level::kError, "is not a folder"},
      {top + "stateDir: " + d + "/plain-file/state\n" + stores, "stateDir",
       Level::kError, "cannot be created"},
      {top + "stateDir: " + d + "/text-journal\n" + stores, "stateDir",
       Level::kError, "is not a journal"},
      {top + "stateDir: " + d + "/folder-journal\n" + stores, "stateDir",
       Level::kError, "is not a file"},
      {top + "stateDir: \"" + d + "/state\\0x\"\n" + stores, "stateDir",
       Level::kError, "NUL byte"},
      {"udpPort: \":0\"\nlogger:\n  filename: " + d + "/logdir\n" + stores,
       "logger.filename", Level::kError, "is a folder"},
      {"udpPort: \":0\"\nlogger:\n  filename: " + d + "/plain-file/x.log\n" +
           stores,
       "logger.filename", Level::kError, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Findings f = CheckConfigText(c.text);
    // Looks at the first finding of this key and level only, so a second one with the expected
    // wording would not be seen.
    const Finding* hit = FindingFor(f, c.key, c.level);
    ASSERT_NE(hit, nullptr) << "expected " << LevelName(c.level) << " on "
                            << c.key << ", got:\n"
                            << Dump(f);
    EXPECT_NE(hit->message.find(c.says), std::string::npos) << hit->message;
  }
  // Read-only: nothing was created, moved or opened for writing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
  // Most cases name this path as their log file, so a check that opened the log to test it would
  // leave it here.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "node.log"));
  EXPECT_EQ(prefer::testing::ReadFile(dir.path() / "text-journal" /
                                      "journal.db"),
            "this is not a journal\n");
  // Counts the folder's entries: the one allowed is journal.db, so a side file left by opening it
  // as a database would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                              dir.path() / "text-journal"),
                          std::filesystem::directory_iterator()),
            1);
}

// A journal the node wrote passes, and checking it creates nothing beside
// it (an SQLite open, even read-only, would add its -wal and -shm files).
TEST(CheckConfig, TheNodesOwnJournalPassesAndTheCheckCreatesNothing) {
  TempDir dir;
  const std::filesystem::path state = dir.path() / "state";
  // The returned journal is a temporary and is destroyed at the end of this statement, so it is
  // closed again before the folder is listed and checked.
  ASSERT_TRUE(Journal::Open(state).ok());
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(state))
      out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to make the two listings
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = names();
  Findings f = CheckConfigText("udpPort: \":0\"\nstateDir: " + state.string() +
                               "\n" + Stores("127.0.0.1:27017", "qfw"));
  // Rules out only an error on stateDir. The listing below compares names, not contents.
  EXPECT_EQ(FindingFor(f, "stateDir", Level::kError), nullptr) << Dump(f);
  EXPECT_EQ(names(), before);
}

// A port held now (by a running node, say) is a warning: check still works
// beside the node it is about to replace.
TEST(CheckConfig, APortInUseIsAWarningNotAnError) {
  // Stays open until the end of the test, so the port is taken while the check runs.
  UdpSocket held = *UdpSocket::Open();
  ASSERT_TRUE(held.Bind(*UdpAddress::FromNumeric("127.0.0.1", 0)).ok());
  // The bind asked for port 0; the address read back holds the port the system really gave, and
  // that is what the configuration must name.
  const std::string udp = held.LocalAddress().ToString();
  Findings f = CheckConfigText("udpPort: \"" + udp + "\"\n" +
                               Stores("127.0.0.1:27017", "qfw"));
  const Finding* hit = FindingFor(f, "udpPort", Level::kWarning);
  ASSERT_NE(hit, nullptr) << Dump(f);
  EXPECT_NE(hit->message.find("held by a running node"), std::string::npos);
  // The warning must come alone: an error on the same key would turn the exit status of the
  // command to 1.
  EXPECT_EQ(FindingFor(f, "udpPort", Level::kError), nullptr) << Dump(f);
}

// A key the tool does not know is an error, so this fails if one of these optional keys drops out
// of its list. The values must also stay within their bounds, since warnings count here as well.
TEST(CheckConfig, NewKeysOfOtherFeaturesAreKnown) {
  Findings f = CheckConfigText(
      kGoodTop + Stores("127.0.0.1:27017", "qfw") +
      "storeRetryLimit: 600\nudpAllow: [\"127.0.0.1\", \"::1/128\"]\n"
      "metrics:\n  addr: \"127.0.0.1:" + std::to_string(FreeTcpPort()) +
      "\"\ndownstreamWaitWarn: 600\noutboxMaxUndelivered: 10000\n"
      "storeBatching: true\nstateDir: /var/lib/prefer-node\n"
      "rangeRetryPause: 10\noutboxRetryPause: 1\noutboxMaxAge: 86400\n"
      "journalRetention: 604800\n");
  EXPECT_EQ(f.Count(Level::kError) + f.Count(Level::kWarning), 0) << Dump(f);
}

// Only errors are counted, because some accepted values still earn a warning: an empty udpAllow
// list is reported as answering no sender. The last case is the counterpart of "Console" in the
// table of broken configurations: "console" and "Max_Size" bind, "Console" does not.
TEST(CheckConfig, WhatTheNodeAcceptsPasses) {
  const std::string stores = Stores("127.0.0.1:27017", "qfw");
  const std::string cases[] = {
      // No address: the node serves no HTTP endpoint.
      "metrics:\n  addr: \"\"\n",
      "metrics:\n  addr: \"[::1]:9464\"\n",
      "udpAllow: \"10.0.0.0/8, 127.0.0.1 ::1\"\n",
      "udpAllow: []\n",
      // Keys bind loosely where the node binds them so.
      "logger:\n  Max_Size: 3\n  console: true\n",
  };
  for (const std::string& extra : cases) {
    Findings f = CheckConfigText("udpPort: \":0\"\n" + stores + extra);
    EXPECT_EQ(f.Count(Level::kError), 0) << extra << Dump(f);
  }
}

// The counterpart of CheckConfigText for rule files: parses the text as YAML and collects the
// findings of the rule check in memory.
Findings CheckRulesText(const std::string& text) {
  Findings f;
  Document root = ParseFormat(ConfigFormat::kYaml, text);
  CheckRuleFileRoot(root, "rule.yaml", text, f);
  return f;
}

// As with configurations, each case needs one finding of its key and level, and others may stand
// beside it. A key is the path of mapping names down to the value; the position in a list is not
// part of it, so a score inside the list under title is reported as 采集字段.title.score.
TEST(CheckRules, BrokenRuleFilesAreNamed) {
  struct Case {
    std::string text;
    std::string key;
    Level level;
    std::string says;
  };
  // The level depends on where a mistake stands: the misspelt "socre" in a field's rule is a
  // warning, while the misspelt "lsit" under 站点画像 is an error. 站点画象 differs from 站点画像 only in its
  // last character and is reported as ignored. A score that is not an integer is an error even
  // where a batch gets a number from it: "ten" is read as 0 and 1.5 as 1. Scores at the ends of
  // the signed 64-bit range are integers, so they only get the warning that they saturate.
  const Case cases[] = {
      {"采集字段:\n  title: 5\n", "采集字段", Level::kError,
       "采集字段 scan error"},
      {"结构化字段:\n  其他:\n    - 7\n", "结构化字段", Level::kError,
       "结构化字段 scan error"},
      {"采集字段: [1]\n", "采集字段", Level::kError, "not a mapping"},
      {"对比大模型:\n  allExistsAndSame:\n    fields: [\"a:b\", \"c\"]\n",
       "对比大模型.allExistsAndSame.fields", Level::kError, "no colon"},
      {"对比大模型:\n  partExistsAndSame:\n    fields: \"\"\n采集字段:\n  t: "
       "[]\n",
       "对比大模型.partExistsAndSame.fields", Level::kWarning,
       "the batch reads nothing"},
      {"采集字段:\n  title:\n    - type: equals\n      score: 1\n",
       "采集字段.title", Level::kWarning, "never scores"},
      {"采集字段:\n  title:\n    - type: equal\n      socre: 1\n",
       "采集字段.title", Level::kWarning, "did you mean \"Score\""},
      {"采集字段:\n  title:\n    - type: length\n      min: -1\n",
       "采集字段.title", Level::kWarning, "never matches"},
      {"站点画象:\n  x: 1\n采集字段:\n  t: []\n", "站点画象", Level::kWarning,
       "ignores"},
      // Values a batch reads as something else, each with its key path.
      {"站点画像:\n  竞品网站:\n    score: ten\n采集字段:\n  t: []\n",
       "站点画像.竞品网站.score", Level::kError, "a batch reads it as 0"},
      {"站点画像:\n  需登录网站:\n    score: [1]\n采集字段:\n  t: []\n",
       "站点画像.需登录网站.score", Level::kError, "not an integer"},
      {"站点画像:\n  延时采集网站:\n    score: {a: 1}\n采集字段:\n  t: []\n",
       "站点画像.延时采集网站.score", Level::kError, "not an integer"},
      {"站点画像:\n  政府采购网站:\n    yes: {中央: \"二十\"}\n采集字段:\n  t: "
       "[]\n",
       "站点画像.政府采购网站.yes.中央", Level::kError, "not an integer"},
      {"采集字段:\n  title:\n    - {type: equal, score: 1.5, value: x}\n",
       "采集字段.title.score", Level::kError, "a batch reads it as 1"},
      {"站点画像: [1]\n采集字段:\n  t: []\n", "站点画像", Level::kError,
       "not a mapping"},
      {"站点画像:\n  政府采购网站: 5\n采集字段:\n  t: []\n",
       "站点画像.政府采购网站", Level::kError, "this scoring is off"},
      {"站点画像:\n  政府采购网站:\n    topType: [a]\n采集字段:\n  t: []\n",
       "站点画像.政府采购网站.topType", Level::kError, "points are off"},
      {"站点画像:\n  政府采购网站:\n    yes: [1, 2]\n采集字段:\n  t: []\n",
       "站点画像.政府采购网站.yes", Level::kError, "scores 0"},
      {"对比大模型: text\n采集字段:\n  t: []\n", "对比大模型", Level::kError,
       "not a mapping"},
      {"对比大模型:\n  allExistsAndSame:\n    field: [\"a:b\"]\n    score: "
       "1\n采集字段:\n  t: []\n",
       "对比大模型.allExistsAndSame.field", Level::kError,
       "did you mean \"fields\""},
      {"站点画像:\n  竞品网站:\n    lsit: [a]\n采集字段:\n  t: []\n",
       "站点画像.竞品网站.lsit", Level::kError, "did you mean \"list\""},
      {"采集字段:\n  title:\n    - {type: exists, score: "
       "9223372036854775807, value: [a]}\n",
       "采集字段.title.score", Level::kWarning, "saturates"},
      {"站点画像:\n  竞品网站:\n    score: -9223372036854775807\n采集字段:\n  "
       "t: []\n",
       "站点画像.竞品网站.score", Level::kWarning, "saturates"},
  };
  for (const Case& c : cases) {
    Findings f = CheckRulesText(c.text);
    // An empty key stands for a text that must pass without errors or warnings; there is then no
    // finding to look up, so the rest of the loop is skipped.
    if (c.key.empty()) {
      EXPECT_EQ(f.Count(Level::kError) + f.Count(Level::kWarning), 0)
          << c.text << Dump(f);
      continue;
    }
    const Finding* hit = FindingFor(f, c.key, c.level);
    ASSERT_NE(hit, nullptr) << c.text << Dump(f);
    EXPECT_NE(hit->message.find(c.says), std::string::npos) << hit->message;
  }
}

TEST(CheckRules, SampleRuleFilePasses) {
  // Takes both output streams of the command, so a failure shows everything it printed.
  std::ostringstream out;
  const std::string sample =
      (prefer::testing::SourceDir() / "data/sample/rule.yaml").string();
  const std::string config =
      (prefer::testing::SourceDir() / "packaging/config.yaml").string();
  // Runs the whole command on the two files kept in the source tree, so a change to either that
  // brings an error fails here. Warnings do not, as they leave the exit status at 0.
  const int status = RunCtl(
      {"check", "--offline", "--config", config, "--rules", sample}, out, out);
  EXPECT_EQ(status, 0) << out.str();
}

// Status 2 is kept for a wrong command line, apart from the 1 that stands for errors in the
// checked files. An unknown flag and an empty argument list both count as wrong usage.
TEST(CheckCommand, UsageErrorsExitTwoAndHelpZero) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCtl({"check", "--no-such-flag"}, out, err), 2);
  EXPECT_EQ(RunCtl({}, out, err), 2);
  EXPECT_EQ(RunCtl({"check", "--help"}, out, err), 0);
  // The help text has to be on the standard output stream; err is not searched.
  EXPECT_NE(out.str().find("--offline"), std::string::npos) << out.str();
}

TEST(CheckStores, MissingIndexIsReportedWithTheCommand) {
  // A database name of its own keeps collections left by other tests or runs out of the count of
  // warnings.
  const std::string db = UniqueName("ctlcheck");
  prefer::testing::E2eStore store(db);
  store.Insert("result_20220219", {"{\"repeat_id\":\"x\"}"});
  store.Insert("result_20220218", {"{\"repeat_id\":\"x\"}"});
  store.MarkReady("x");
  Findings f;
  // The document holds nothing but the mongodb section, because CheckStores is called directly
  // here and not through the configuration check.
  Document root = ParseFormat(ConfigFormat::kYaml, Stores(TestStoreAddr(), db));
  CheckStores(root, 3000, f);
  // A missing index must not be an error, and the stores must be reachable: a store that is down
  // would be counted here.
  EXPECT_EQ(f.Count(Level::kError), 0) << Dump(f);
  int index_warnings = 0;
  for (const Finding& x : f.items()) {
    // Other findings may be present; only those about a missing index are held to the level and
    // the fix below.
    if (x.message.find("has no index on") == std::string::npos) continue;
    ++index_warnings;
    EXPECT_EQ(x.level, Level::kWarning);
    // The command that creates the index is expected in the finding's fix, not in its message.
    EXPECT_NE(x.fix.find("createIndex"), std::string::npos) << x.fix;
  }
  // Without this count the loop would also pass if no such warning existed. The total depends on
  // the data inserted above, so another collection there can change it.
  EXPECT_EQ(index_warnings, 3) << Dump(f);
}

TEST(CheckStores, StoreThatIsDownIsReportedWithinTheBound) {
  Findings f;
  // Nothing listens on port 1 of the loopback address.
  Document root =
      ParseFormat(ConfigFormat::kYaml, Stores("127.0.0.1:1", "qfw"));
  // A steady clock, so that an adjustment of the system time during the check cannot distort the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  CheckStores(root, 500, f);
  const auto took = std::chrono::steady_clock::now() - start;
  // One error for each of main, extract and site, although all three name the same address: a
  // failure of the first must not end the check of the others.
  EXPECT_EQ(f.Count(Level::kError), 3) << Dump(f);
  EXPECT_NE(Dump(f).find("unreachable"), std::string::npos);
  // Limits the three stores together, not each one, and leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace prefer::ctl
