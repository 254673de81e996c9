// A node under test: a temporary working folder with a config.yaml that
// points the stores at the test store, "udpPort" at a free loopback port and
// the next node at a UDP socket of the test, and the real binary started in
// that folder.
#ifndef PREFER_TESTS_NODE_FIXTURE_H_
#define PREFER_TESTS_NODE_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "testutil.h"
#include "udp_peer.h"

namespace prefer::testing {

class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture();

  // The config.yaml text; `next_port` is where notifications for the next
  // node go; `extra` is appended as is.
  std::string ConfigText(std::uint16_t next_port,
                         const std::string& extra = "") const;
  // Writes config.yaml in one step (a rename), so a running node never reads
  // it half-written.
  void WriteConfig(const std::string& text) const;
  std::unique_ptr<Process> Start(
      std::vector<std::string> args,
      std::vector<std::pair<std::string, std::string>> env = {});
  // Starts with -m 0 and waits for the start-up line.
  std::unique_ptr<Process> StartRunning();

  std::filesystem::path LogPath() const {
    return dir_.path() / "logs" / "node.log";
  }
  std::string LogText() const { return ReadFile(LogPath()); }
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds wait =
                                               std::chrono::seconds(10)) const;

  // When false, Start leaves the node on its built-in readiness poll
  // interval; by default nodes poll every 200 ms so batches end quickly.
  bool short_readiness_poll_ = true;

  TempDir dir_;
  std::string db_;
  std::uint16_t node_port_;
  UdpPeer upstream_;
  UdpPeer next_;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_NODE_FIXTURE_H_
