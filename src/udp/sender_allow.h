// The sender allowlist of the UDP endpoint: which source addresses are
// answered. SenderAllow is the parsed list of addresses and CIDR blocks
// (IPv4 and IPv6; an IPv4-mapped IPv6 sender is matched as the IPv4 address
// it carries). SenderGate puts a list in front of the receive loop: it counts
// the datagrams it turns away and logs them at most once a minute per sender,
// in a table of bounded size. Both are set up before the endpoint listens;
// Admit may then be called from any thread, Dropped read from any thread.
#ifndef PREFER_UDP_SENDER_ALLOW_H_
#define PREFER_UDP_SENDER_ALLOW_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "platform/mutex.h"
#include "udp/udp_address.h"

namespace prefer {

class SenderAllow {
 public:
  // Parses the entries: "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8". Host
  // bits beyond the prefix are ignored. Fails, with a one-line reason naming
  // the entry, when an entry is neither. No entries: nobody.
  static Result<SenderAllow> Parse(const std::vector<std::string>& entries);
  // Parses the configuration value "udpAllow": a list of texts, or one text
  // with the entries separated by commas or white space (formats without
  // lists). Fails, with a one-line reason, on any other kind of value, a list
  // entry that is not a text, or an entry Parse refuses. REQUIRES: `value`
  // is present.
  static Result<SenderAllow> FromConfig(const Value& value);

  // True when the address (IPv4 or IPv6) falls in one of the entries.
  bool Allows(const UdpAddress& sender) const;

  std::size_t size() const { return blocks_.size(); }

 private:
  // An address in IPv6 form (IPv4 as ::ffff:a.b.c.d) and a prefix length
  // counted on that form.
  struct Block {
    std::array<std::uint8_t, 16> net{};
    int prefix = 0;
  };
  std::vector<Block> blocks_;
};

class SenderGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives the log line of a turned-away sender.
  using Logger = std::function<void(const std::string& line)>;

  // At most this many senders are remembered for the once-a-minute logging;
  // senders beyond it share one entry, so a flood of spoofed sources costs a
  // bounded amount of memory and log.
  static constexpr std::size_t kMaxLoggedSenders = 1024;
  static constexpr std::chrono::seconds kLogInterval{60};

  SenderGate(SenderAllow allow, Logger log);

  // True when `sender` is answered. Otherwise counts the datagram and logs
  // it unless this sender was logged within the last minute.
  bool Admit(const UdpAddress& sender, Clock::time_point now = Clock::now())
      EXCLUDES(mu_);

  const SenderAllow& allow() const { return allow_; }

  // Datagrams turned away since start.
  std::uint64_t Dropped() const {
    return dropped_.load(std::memory_order_relaxed);
  }

 private:
  const SenderAllow allow_;
  const Logger log_;
  std::atomic<std::uint64_t> dropped_{0};
  Mutex mu_;
  // Sender address (without port) -> when it was last logged.
  std::unordered_map<std::string, Clock::time_point> last_logged_
      GUARDED_BY(mu_);
};

}  // namespace prefer

#endif  // PREFER_UDP_SENDER_ALLOW_H_
