// prefer-ctl check beside the node, on the same files: a configuration the
// real node refuses at start-up is an error of the tool (exit 1), one it
// starts with is not; a rule file the node's batch load refuses, a next node
// its socket cannot reach and a key its binding ignores are errors too,
// shown beside what the node's own code does with the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/check.h"
#include "ctl/ctl_app.h"
#include "journal/journal.h"
#include "journal/state_lock.h"
#include "mongodb/mongodb_sim.h"
#include "platform/config.h"
#include "platform/formats/formats.h"
#include "process.h"
#include "service/rule_config.h"
#include "testutil.h"
#include "udp/udp_address.h"
#include "udp/udp_client.h"
#include "udp_peer.h"

namespace prefer::ctl {
namespace {

using namespace std::chrono_literals;
using prefer::testing::FreeUdpPort;
using prefer::testing::NodeBinary;
using prefer::testing::Process;
using prefer::testing::TempDir;
using prefer::testing::TestStoreAddr;
using prefer::testing::UniqueName;

const char* kRules = "采集字段:\n  title:\n    - type: exists\n      score: 1\n";

class CheckNodeTest : public ::testing::Test {
 protected:
  // config.yaml for a node on a free loopback port, its stores on the test
  // store, with `extra` appended.
  std::string Config(const std::string& extra) const {
    std::string s = "udpPort: \"127.0.0.1:" + std::to_string(port_) + "\"\n";
    s += "logger:\n  filename: \"" + (dir_.path() / "node.log").string() +
         "\"\nmongodb:\n";
    for (const char* name : {"main", "extract", "site"}) {
      s += std::string("  ") + name + ":\n    MongodbAddr: \"" +
           TestStoreAddr() + "\"\n    Size: 1\n    DbName: " + db_ + "\n";
    }
    return s + extra;
  }

  // The tool's check of the folder's files: its exit status and output.
  int Check(std::string* out) {
    std::ostringstream o, e;
    const int status =
        RunCtl({"check", "--offline", "--config",
                (dir_.path() / "config.yaml").string(), "--rules",
                (dir_.path() / "rule.yaml").string()},
               o, e);
    *out = o.str() + e.str();
    return status;
  }

  // The real node started once (-m 1) in the folder: its exit status.
  int NodeStartUp(std::string* err) {
    Process node({NodeBinary(), {"-m", "1"}, dir_.path(), {}});
    const std::optional<int> status = node.Wait(20s);
    *err = node.Stderr();
    return status ? *status : -1;
  }

  TempDir dir_;
  std::string db_ = UniqueName("ctlnode");
  std::uint16_t port_ = FreeUdpPort();
};

TEST_F(CheckNodeTest, WhatTheNodeRefusesAtStartUpTheToolRefuses) {
  struct Case {
    std::string extra;
    bool refused;     // by the node at start-up, and then by the tool
    std::string key;  // the tool's error, when refused
  };
  const Case cases[] = {
      {"", false, ""},
      {"udpAllow: [\"10.0.0.0/8\", \"::1\"]\n", false, ""},
      {"metrics:\n  addr: \"\"\n", false, ""},
      {"udpAllow: [\"10.0.0.0/99999999999999999999\"]\n", true, "udpAllow"},
      {"udpAllow: [\"10.0.0.0/33\"]\n", true, "udpAllow"},
      {"udpAllow: 5\n", true, "udpAllow"},
      {"metrics:\n  addr: \"127.0.0.1:70000\"\n", true, "metrics.addr"},
      {"metrics:\n  addr: \"127.0.0.1:http\"\n", true, "metrics.addr"},
  };
  dir_.Write("rule.yaml", kRules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    dir_.Write("config.yaml", Config(c.extra));
    std::string node_err, tool_out;
    const int node = NodeStartUp(&node_err);
    const int tool = Check(&tool_out);
    EXPECT_EQ(node != 0, c.refused) << node_err;
    EXPECT_EQ(tool, c.refused ? 1 : 0) << tool_out;
    if (c.refused) {
      EXPECT_NE(tool_out.find("error   [config]"), std::string::npos)
          << tool_out;
      EXPECT_NE(tool_out.find(" " + c.key + ": "), std::string::npos)
          << tool_out;
    }
  }
}

// The node's start-up refusal and the tool's finding for the same input,
// side by side: both name the same key, and the node's message says why.
TEST_F(CheckNodeTest, EveryRefusalNamesItsKeyAndTheToolSaysTheSame) {
  const std::string d = dir_.path().string();
  dir_.Write("plain-file", "x\n");
  dir_.Write("text-journal/journal.db", "this is not a journal\n");
  std::filesystem::create_directories(dir_.path() / "folder-journal" /
                                      "journal.db");
  std::filesystem::create_symlink(dir_.path() / "nowhere",
                                  dir_.path() / "dangling");
  std::filesystem::create_symlink(dir_.path() / "loop", dir_.path() / "loop");
  std::filesystem::create_symlink(dir_.path() / "plain-file",
                                  dir_.path() / "to-file");
  struct Case {
    std::string extra;
    std::string key;        // named by the node's message and the tool
    std::string node_says;  // and why, in the node's words
  };
  const Case cases[] = {
      {"stateDir: " + d + "/plain-file\n", "stateDir", "is not a folder"},
      {"stateDir: " + d + "/plain-file/state\n", "stateDir",
       "cannot be created"},
      {"stateDir: " + d + "/text-journal\n", "stateDir", "not a journal"},
      {"stateDir: " + d + "/folder-journal\n", "stateDir", "journal"},
      {"stateDir: \"" + d + "/state\\0x\"\n", "stateDir", "NUL byte"},
      {"stateDir: " + d + "/dangling\n", "stateDir",
       "is a symbolic link to " + d + "/nowhere, which does not exist"},
      {"stateDir: " + d + "/dangling/state\n", "stateDir",
       "which does not exist"},
      {"stateDir: " + d + "/loop\n", "stateDir", "a loop of links"},
      {"stateDir: " + d + "/to-file\n", "stateDir", "is not a folder"},
      {"stateDir: " + d + "/" + std::string(300, 's') + "\n", "stateDir",
       "300 bytes long"},
      {"metrics:\n  addr: \"http://127.0.0.1:9100\"\n", "metrics.addr",
       "cannot be resolved"},
      {"metrics:\n  addr: \"127.0.0.1:http\"\n", "metrics.addr",
       "is not host:port"},
  };
  dir_.Write("rule.yaml", kRules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    dir_.Write("config.yaml", Config(c.extra));
    std::string node_err, tool_out;
    EXPECT_NE(NodeStartUp(&node_err), 0);
    EXPECT_NE(node_err.find(c.key), std::string::npos) << node_err;
    EXPECT_NE(node_err.find(c.node_says), std::string::npos) << node_err;
    EXPECT_EQ(Check(&tool_out), 1) << tool_out;
    EXPECT_NE(tool_out.find(" " + c.key + ": "), std::string::npos)
        << tool_out;
  }
  // The text journal is left as it was by both.
  EXPECT_EQ(prefer::testing::ReadFile(dir_.path() / "text-journal" /
                                      "journal.db"),
            "this is not a journal\n");
}

// An address the node cannot bind: refused by the node with the key named;
// held by another socket (a running node) it is only a warning of the tool.
TEST_F(CheckNodeTest, AnAddressInUseStopsTheNodeButIsAWarningOfTheTool) {
  dir_.Write("rule.yaml", kRules);
  UdpClient holder;
  holder.Local = "127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(
      holder.Listen([](std::uint8_t, std::string, const UdpAddress&) {}).ok());
  dir_.Write("config.yaml", Config(""));
  std::string node_err, tool_out;
  EXPECT_NE(NodeStartUp(&node_err), 0);
  EXPECT_NE(node_err.find("udpPort \"127.0.0.1:" + std::to_string(port_) +
                          "\""),
            std::string::npos)
      << node_err;
  EXPECT_EQ(Check(&tool_out), 0) << tool_out;
  EXPECT_NE(tool_out.find("udpPort: \"127.0.0.1:" + std::to_string(port_) +
                          "\" is in use now (held by a running node?)"),
            std::string::npos)
      << tool_out;
}

// A journal with overwritten pages: the node refuses to start on it and the
// tool says so too, from a look that leaves no file behind. Beside a running
// node the folder is only a warning, as `check` runs beside the node.
TEST_F(CheckNodeTest, ADamagedJournalIsRefusedByBothAndAHeldFolderIsAWarning) {
  dir_.Write("rule.yaml", kRules);
  const std::filesystem::path state = dir_.path() / "state";
  dir_.Write("config.yaml", Config("stateDir: " + state.string() + "\n"));
  {
    Result<std::unique_ptr<Journal>> j = Journal::Open(state);
    ASSERT_TRUE(j.ok()) << j.status().message();
    std::vector<RangeArrival> many;
    for (int i = 0; i < 300; ++i) {
      many.push_back(
          RangeArrival{{.key = "key" + std::to_string(i),
                        .payload = std::string(300, 'p')},
                       "s"});
    }
    ASSERT_TRUE((*j)->Commit(JournalBatch{many, {}, {}}, 1).ok());
    ASSERT_TRUE((*j)->Checkpoint().ok());
  }
  const std::filesystem::path file = state / "journal.db";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);
    const std::string junk(3 * 4096, '\x33');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::string node_err, tool_out;
  EXPECT_NE(NodeStartUp(&node_err), 0);
  EXPECT_NE(node_err.find("is damaged"), std::string::npos) << node_err;
  EXPECT_EQ(Check(&tool_out), 1) << tool_out;
  EXPECT_NE(tool_out.find(" stateDir: journal " + file.string() +
                          " is damaged"),
            std::string::npos)
      << tool_out;
  for (const char* extra : {"journal.db-wal", "journal.db-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(state / extra)) << extra;
  }

  // A sound journal held by a running node.
  std::filesystem::remove(file);
  Process node({NodeBinary(), {}, dir_.path(), {}});
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    Result<StateDirHolder> h = ProbeStateDirLock(state);
    if (h.ok() && h->held) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Check(&tool_out), 0) << tool_out;
  EXPECT_NE(tool_out.find("is held by a running node (pid " +
                          std::to_string(node.pid()) + ")"),
            std::string::npos)
      << tool_out;
  node.Kill();
}

// Values the node would take another way than written: it starts, says so
// in its log where it reads them, and the tool warns before.
TEST_F(CheckNodeTest, APoolSizeBeyondItsBoundIsAWarningAndTheNodeStarts) {
  dir_.Write("rule.yaml", kRules);
  dir_.Write("config.yaml",
             Config("scoringPoolSize: 9223372036854775807\n"
                    "preferPoolSize: 4294967296\n"));
  std::string node_err, tool_out;
  EXPECT_EQ(NodeStartUp(&node_err), 0) << node_err;
  EXPECT_EQ(Check(&tool_out), 0) << tool_out;
  for (const char* key : {"scoringPoolSize", "preferPoolSize"}) {
    EXPECT_NE(tool_out.find(std::string(key) + ": "), std::string::npos)
        << tool_out;
  }
  EXPECT_NE(tool_out.find("the node uses 1024"), std::string::npos)
      << tool_out;
}

// A folder where the log file belongs ends start-up with its path on
// standard error, and is left exactly as it was.
TEST_F(CheckNodeTest, ALogPathThatIsAFolderEndsStartUpAndIsLeftAlone) {
  dir_.Write("rule.yaml", kRules);
  dir_.Write("logdir/keep.txt", "the operator's\n");
  std::string config = Config("");
  const std::string log = (dir_.path() / "node.log").string();
  const std::string folder = (dir_.path() / "logdir").string();
  config.replace(config.find(log), log.size(), folder);
  dir_.Write("config.yaml", config);
  std::string node_err, tool_out;
  EXPECT_EQ(NodeStartUp(&node_err), 1);
  EXPECT_NE(node_err.find("logger.filename: log file " + folder +
                          " is a folder"),
            std::string::npos)
      << node_err;
  EXPECT_EQ(Check(&tool_out), 1) << tool_out;
  EXPECT_NE(tool_out.find("logger.filename: log file " + folder),
            std::string::npos)
      << tool_out;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    // The captured output of the node's process.
    if (!name.starts_with("stdout-") && !name.starts_with("stderr-"))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"config.yaml", "logdir", "rule.yaml"}));
  EXPECT_EQ(prefer::testing::ReadFile(dir_.path() / "logdir" / "keep.txt"),
            "the operator's\n");

  // A location that cannot be created: a non-zero exit and the path named,
  // not a silent run without any log.
  dir_.Write("plain-file", "x\n");
  const std::string below = (dir_.path() / "plain-file" / "node.log").string();
  config.replace(config.find(folder), folder.size(), below);
  dir_.Write("config.yaml", config);
  EXPECT_EQ(NodeStartUp(&node_err), 1);
  EXPECT_NE(node_err.find("logger.filename: log folder " +
                          (dir_.path() / "plain-file").string()),
            std::string::npos)
      << node_err;
  EXPECT_EQ(Check(&tool_out), 1) << tool_out;
}

// The tool pointed at config.yaml beside a config.toml: the node, started
// there, reads config.toml; the tool says so.
TEST_F(CheckNodeTest, TheToolNamesTheFileTheNodeWouldReadInstead) {
  dir_.Write("rule.yaml", kRules);
  dir_.Write("config.yaml", Config(""));
  dir_.Write("config.toml", "udpPort = \"127.0.0.1:1\"\n");
  std::string tool_out;
  Check(&tool_out);
  EXPECT_NE(tool_out.find("reads " + (dir_.path() / "config.toml").string() +
                          ", not this file"),
            std::string::npos)
      << tool_out;
  std::filesystem::remove(dir_.path() / "config.toml");
  Check(&tool_out);
  EXPECT_EQ(tool_out.find("not this file"), std::string::npos) << tool_out;
}

TEST_F(CheckNodeTest, AMisspeltKeyTheNodeIgnoresIsAnError) {
  struct Case {
    std::string extra;
    std::string key;
  };
  const Case cases[] = {
      {"scoringPoolSzie: 4\n", "scoringPoolSzie"},
      {"nextNode:\n  addr: 127.0.0.1\n  prot: 9\n", "nextNode.prot"},
  };
  dir_.Write("rule.yaml", kRules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    dir_.Write("config.yaml", Config(c.extra));
    std::string node_err, tool_out;
    // The node starts and says nothing: the setting keeps its default.
    EXPECT_EQ(NodeStartUp(&node_err), 0) << node_err;
    EXPECT_EQ(Check(&tool_out), 1) << tool_out;
    EXPECT_NE(tool_out.find(" " + c.key + ": the node does not know"),
              std::string::npos)
        << tool_out;
  }

  // A store section is bound by the node's binding: "dbNmae" binds nothing,
  // so the node would use the empty database name.
  const std::string section =
      "MongodbAddr: a:1\nSize: 1\ndbNmae: " + db_ + "\n";
  MongodbSim bound;
  bound.Bind(ParseFormat(ConfigFormat::kYaml, section));
  EXPECT_EQ(bound.DbName, "");
  std::string indented;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    indented += "    " + line + "\n";
  }
  Findings f;
  const std::string config = "udpPort: \":0\"\nmongodb:\n  main:\n" + indented +
                             "  extract:\n" + indented + "  site:\n" +
                             indented;
  CheckConfigRoot(ParseFormat(ConfigFormat::kYaml, config), "config.yaml",
                  config, f);
  bool named = false;
  for (const Finding& x : f.items()) {
    named = named ||
            (x.key == "mongodb.main.dbNmae" && x.level == Level::kError &&
             x.message.find("did you mean \"DbName\"") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

TEST_F(CheckNodeTest, ARuleFileTheBatchLoadRefusesIsAnError) {
  dir_.Write("config.yaml", Config(""));
  for (const std::string rules : {"", "# nothing but a comment\n", "\n\n"}) {
    SCOPED_TRACE(rules);
    dir_.Write("rule.yaml", rules);
    std::string out;
    EXPECT_EQ(Check(&out), 1) << out;
    EXPECT_NE(out.find("rule.yaml is empty (the node would abandon every "
                       "batch)"),
              std::string::npos)
        << out;
    // The batch's own load, on the same file (the tool pinned it in place of
    // the search), refuses it: every range is abandoned.
    RuleTables tables;  // as a freshly started node's first batch loads
    EXPECT_THROW(ReloadRules(tables), ConfigError);
  }
  dir_.Write("rule.yaml", kRules);
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  RuleTables tables;
  EXPECT_NO_THROW(ReloadRules(tables));
}

TEST_F(CheckNodeTest, AnIpv6NextNodeIsAnErrorAsTheNodeCannotSendThere) {
  dir_.Write("rule.yaml", kRules);
  dir_.Write("config.yaml", Config("nextNode:\n  addr: \"::1\"\n  port: " +
                                   std::to_string(FreeUdpPort()) + "\n"));
  std::string out;
  EXPECT_EQ(Check(&out), 1) << out;
  EXPECT_NE(out.find("nextNode.addr: \"::1\" is an IPv6 address"),
            std::string::npos)
      << out;

  // The node's endpoint, sending there, fails every attempt.
  std::vector<int> errors;
  UdpClientOptions options;
  options.send_retry_pause = 1ms;
  options.on_send_attempt = [&](int, int err) { errors.push_back(err); };
  UdpClient client(options);
  client.Local = "127.0.0.1:0";
  ASSERT_TRUE(client.Listen([](std::uint8_t, std::string, const UdpAddress&) {
                  }).ok());
  const std::optional<UdpAddress> to = UdpAddress::FromNumeric("::1", 9);
  ASSERT_TRUE(to);
  client.WriteUdp("{}", 4, *to);
  ASSERT_EQ(errors.size(), 5u);
  for (int err : errors) EXPECT_NE(err, 0);
}

}  // namespace
}  // namespace prefer::ctl
