/*
 * Decides by source address whether a datagram is answered. Configuration text is parsed into
 * blocks of 16 address bytes and a prefix length, with IPv4 stored in its IPv4-mapped IPv6 form,
 * so one bitwise comparison serves both families. A sender is brought into the same form and
 * tested against the blocks in turn until one matches. The gate adds a lock-free count of
 * refusals, and a table under a mutex that limits how often they are logged.
 */
#include "udp/sender_allow.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <utility>

#include "udp/frame_metrics.h"

namespace prefer {

namespace {

// IPv4 a.b.c.d in IPv6 form: ::ffff:a.b.c.d.
constexpr int kMappedPrefix = 96;

std::array<std::uint8_t, 16> Mapped(const in_addr& a4) {
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a4, 4);
  return out;
}

// The address of a sender in IPv6 form; nullopt for other families.
std::optional<std::array<std::uint8_t, 16>> SenderBytes(const UdpAddress& a) {
  const sockaddr* sa = a.sock_addr();
  // The stored size is checked along with the family, so that a truncated address is not read as a
  // full one.
  if (sa->sa_family == AF_INET &&
      a.size() >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return Mapped(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6 &&
      a.size() >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(),
                &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

bool PrefixMatches(const std::array<std::uint8_t, 16>& a,
                   const std::array<std::uint8_t, 16>& net, int prefix) {
  const int full = prefix / 8;
  if (std::memcmp(a.data(), net.data(), static_cast<std::size_t>(full)) != 0)
    return false;
  const int rest = prefix % 8;
  // Also keeps a prefix of 128 from reading element 16, one past the end of the array.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (net[full] & mask);
}

// The text of a sender's address without its port: "1.2.3.4", "::1".
std::string HostText(const UdpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  const sockaddr* sa = a.sock_addr();
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
                buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                buf, sizeof buf);
  } else {
    return "<unknown>";
  }
  return buf;
}

// Entries of a text value: separated by commas or white space.
std::vector<std::string> SplitEntries(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // collected. Runs of separators such as ", " yield no empty entries.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

Result<SenderAllow> SenderAllow::FromConfig(const Value& value) {
  std::vector<std::string> entries;
  if (value.is_text()) {
    entries = SplitEntries(value.text());
  } else if (value.is_list()) {
    for (const Value& e : value.list()) {
      if (!e.is_text())
        return Status::Error("udpAllow: every entry must be a text");
      entries.push_back(e.text());
    }
  } else {
    return Status::Error(
        "udpAllow must be a list of addresses and CIDR blocks");
  }
  return Parse(entries);
}

Result<SenderAllow> SenderAllow::Parse(
    const std::vector<std::string>& entries) {
  SenderAllow out;
  for (const std::string& entry : entries) {
    const auto fail = [&](const char* why) {
      return Status::Error("udpAllow entry \"" + entry + "\" is " + why);
    };
    const std::size_t slash = entry.find('/');
    // Without a slash, substr(0, npos) takes the whole entry.
    const std::string host = entry.substr(0, slash);
    Block block;
    int max_prefix = 0;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      block.net = Mapped(a4);
      max_prefix = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      std::memcpy(block.net.data(), &a6, 16);
      max_prefix = 128;
    } else {
      return fail("not a numeric IPv4 or IPv6 address");
    }
    // A plain address counts as a block of one: /32 for IPv4, /128 for IPv6.
    int prefix = max_prefix;
    if (slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      // from_chars accepts a minus sign, hence the check for a negative prefix; end != last
      // refuses trailing characters as in "/8x", and first == last refuses a bare "/".
      auto [end, ec] = std::from_chars(first, last, prefix);
      if (first == last || ec != std::errc() || end != last || prefix < 0 ||
          prefix > max_prefix) {
        return fail(max_prefix == 32
                        ? "not a block: the prefix length must be 0 to 32"
                        : "not a block: the prefix length must be 0 to 128");
      }
    }
    block.prefix = max_prefix == 32 ? kMappedPrefix + prefix : prefix;
    out.blocks_.push_back(block);
  }
  return out;
}

bool SenderAllow::Allows(const UdpAddress& sender) const {
  const std::optional<std::array<std::uint8_t, 16>> bytes = SenderBytes(sender);
  if (!bytes) return false;
  for (const Block& b : blocks_) {
    if (PrefixMatches(*bytes, b.net, b.prefix)) return true;
  }
  return false;
}

SenderGate::SenderGate(SenderAllow allow, Logger log)
    : allow_(std::move(allow)), log_(std::move(log)) {}

bool SenderGate::Admit(const UdpAddress& sender, Clock::time_point now) {
  if (allow_.Allows(sender)) return true;
  // fetch_add returns the count before this datagram; adding 1 includes it in the number logged
  // below.
  const std::uint64_t dropped =
      dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  FrameMetrics().senders_refused.Inc();

  std::string host = HostText(sender);
  {
    MutexLock hold(&mu_);
    // A sweep over the table is made only when it is full and the sender is new to it. Entries at
    // least kLogInterval old can go, since their senders would be logged again anyway.
    if (last_logged_.size() >= kMaxLoggedSenders &&
        last_logged_.find(host) == last_logged_.end()) {
      std::erase_if(last_logged_, [&](const auto& entry) {
        return now - entry.second >= kLogInterval;
      });
      // Still full of senders logged within the minute: the newcomer shares
      // the entry of all the others.
      if (last_logged_.size() >= kMaxLoggedSenders) host = "other senders";
    }
    // A new entry starts its interval now and is logged at once. The shared entry may be added to
    // a full table, so the table holds at most kMaxLoggedSenders + 1 entries.
    auto [it, fresh] = last_logged_.try_emplace(host, now);
    if (!fresh) {
      if (now - it->second < kLogInterval) return false;
      it->second = now;
    }
  }
  // The logger runs after the lock is released, so a slow one does not hold up other threads in
  // Admit.
  if (log_) {
    log_("udp datagram dropped, sender not in udpAllow: " + host + " (" +
         std::to_string(dropped) + " dropped since start)");
  }
  return false;
}

}  // namespace prefer
