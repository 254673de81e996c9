// A TCP proxy on loopback in front of the test store, for fault tests that
// need a store which does a write and then fails to answer it, refuses a
// command, or breaks off in the middle of a reply. Every message is passed on
// as it is, except the commands a fault is armed for. Commands are told apart
// by what they are to the node: the first walk read of each chunk of a
// range marks where that chunk begins, so that a fault can be aimed at the
// score updates of the third chunk, say. A thread per connection; everything
// ends with the object.
#ifndef PREFER_TESTS_WIRE_PROXY_H_
#define PREFER_TESTS_WIRE_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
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

// What a command is to the node, by its name, its collection and its
// content. One command can be of several kinds (a bulk update holding a mark
// and a demotion).
enum class CommandKind {
  kWalkRead,        // find on "bidding" over a range (`_id` up to `$lte`)
  kExtractionRead,  // find on an extraction collection by `_id`
  kGroupRead,       // find on an extraction collection by `repeat_id`
  kMemberRead,      // find on "bidding" by a list of `_id`
  kMarksRead,       // find on "bidding" for the marked records (`$or`)
  kScoreUpdate,     // update on "bidding" that sets `prefer_score`
  kLogInsert,       // insert into "bidding_prefer_log"
  kMark,            // update on "bidding" that sets `isprefer` 1
  kDemotion,        // update on "bidding" that sets `isprefer` or
                    // `extracttype` -1
};
const char* KindName(CommandKind kind);

// A command message read from the wire (OP_MSG: its body and document
// sequences).
struct WireCommand {
  std::string name;        // the body's first key ("find", "update", ...)
  std::string collection;  // its text value, when it is one
  std::set<CommandKind> kinds;
  std::string walk_filter;  // the filter's bytes, for a walk read
};
// nullopt for what is not an OP_MSG command.
std::optional<WireCommand> ParseWireCommand(const std::string& message);

// What the proxy does to a command a fault is armed for.
enum class WireFault {
  kLoseReply,  // pass it on, drop the store's reply, close the connection
  kRefuse,     // answer ok 0 (code 50) without passing it on
  kCutReply,   // pass it on, send half of the reply, close the connection
};
const char* FaultName(WireFault fault);

// The first command of `kind` in each chunk of `chunks` (1 is the chunk the
// first walk read starts) meets `fault`.
struct FaultRule {
  CommandKind kind;
  WireFault fault;
  std::set<int> chunks;
};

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

  // Arms `rule` and counts chunks from 0 again: the next walk read over a
  // new filter starts chunk 1.
  void Arm(FaultRule rule);
  void Disarm();
  // How many commands met the armed fault, and the chunks where they were.
  std::vector<int> FaultedChunks() const;
  // How many chunks the walk has begun since the last Arm or Disarm.
  int chunks() const;

 private:
  enum class Action { kPass, kLoseReply, kRefuse, kCutReply };
  void Accept();
  void Serve(int client);
  // What to do with `message` (counts a loss or a fault when it is one).
  Action TakeAction(const std::string& message);

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> lost_{0};

  mutable std::mutex mu_;  // guards everything below
  MessageMatch match_;
  int to_lose_ = 0;
  std::optional<FaultRule> rule_;
  int chunk_ = 0;
  std::string last_walk_filter_;
  std::vector<int> faulted_;  // the chunk of each fault done
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;

  std::thread acceptor_;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_WIRE_PROXY_H_
