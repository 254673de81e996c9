/*
 * Runs the node binary against the test store from a temporary folder. The configuration has to be
 * written before StartRunning, which waits for the log line naming the UDP port set there.
 * Database name and port are chosen once per fixture, so successive starts share them.
 */
#include "node_fixture.h"

#include <fstream>

namespace prefer::testing {

namespace fs = std::filesystem;

NodeFixture::NodeFixture()
    : db_(UniqueName("node")), node_port_(FreeUdpPort()) {}

std::string NodeFixture::ConfigText(std::uint16_t next_port,
                                    const std::string& extra) const {
  std::string stores;
  for (const char* name : {"main", "extract", "site"}) {
    stores += std::string("  ") + name + ":\n    mongodbAddr: \"" +
              TestStoreAddr() + "\"\n    size: 4\n    dbName: " + db_ + "\n";
  }
  // `extra` lands after the nextNode block, so its top-level keys must start without indentation.
  return "mongodb:\n" + stores + "logger:\n  filename: \"" +
         LogPath().string() + "\"\n" +
         "udpPort: \"127.0.0.1:" + std::to_string(node_port_) + "\"\n" +
         "nextNode:\n  stype: next\n  addr: 127.0.0.1\n  port: " +
         std::to_string(next_port) + "\n" + extra;
}

void NodeFixture::WriteConfig(const std::string& text) const {
  const fs::path tmp = dir_.path() / "config.yaml.tmp";
  {
    // The inner scope closes the stream before the rename, so config.yaml is replaced by a fully
    // written file, not a partial one.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, dir_.path() / "config.yaml");
}

std::unique_ptr<Process> NodeFixture::Start(
    std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env) {
  if (short_readiness_poll_)
    env.emplace_back("PREFER_READINESS_POLL_MS", "200");
  return std::make_unique<Process>(Process::Options{
      NodeBinary(), std::move(args), dir_.path(), std::move(env)});
}

std::unique_ptr<Process> NodeFixture::StartRunning() {
  auto p = Start({});
  const std::string line =
      "Udp服务监听 127.0.0.1:" + std::to_string(node_port_);
  // A timeout records a test failure but does not stop here: the caller still gets the process.
  EXPECT_TRUE(WaitForLog(line)) << "node did not start; stderr:\n"
                                << p->Stderr();
  return p;
}

bool NodeFixture::WaitForLog(const std::string& text,
                             std::chrono::milliseconds wait) const {
  return WaitUntil([&] { return LogText().find(text) != std::string::npos; },
                   wait);
}

}  // namespace prefer::testing
