// A TCP proxy on loopback in front of the test store, for fault tests that
// need a store which does a write and then fails to answer it: every message
// is passed on as it is, except that the reply to a chosen command is lost
// (the server has done the work; the client sees its connection close). A
// thread per connection; everything ends with the object.
#ifndef PREFER_TESTS_WIRE_PROXY_H_
#define PREFER_TESTS_WIRE_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace prefer::testing {

// What a command message must hold for its reply to be lost: every text of
// `present` and none of `absent`, as bytes anywhere in the message.
struct MessageMatch {
  std::vector<std::string> present;
  std::vector<std::string> absent;
  bool Matches(const std::string& message) const;
};

// The bytes of a BSON command element naming collection `coll` for command
// `command` ("insert", "update"): what a message for it holds.
std::string CommandOn(const std::string& command, const std::string& coll);

class WireProxy {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and passes connections
  // on to 127.0.0.1:`upstream_port`.
  explicit WireProxy(std::uint16_t upstream_port);
  ~WireProxy();
  WireProxy(const WireProxy&) = delete;
  WireProxy& operator=(const WireProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The replies to the next `times` messages that match are lost.
  void LoseReplies(MessageMatch match, int times);
  // How many replies were lost so far.
  int lost() const { return lost_.load(); }

 private:
  void Accept();
  void Serve(int client);
  // Whether the reply to `message` is to be lost (counts it when it is).
  bool TakeLoss(const std::string& message);

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> lost_{0};

  std::mutex mu_;  // guards everything below
  MessageMatch match_;
  int to_lose_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;

  std::thread acceptor_;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_WIRE_PROXY_H_
