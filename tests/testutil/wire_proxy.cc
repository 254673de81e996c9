/*
 * Sits on loopback between a client and a server of the MongoDB wire protocol and can lose chosen
 * replies, so that a client sees its connection drop after the server has answered. Accept runs on
 * its own thread and starts a Serve thread per connection. Serve passes on whole messages and asks
 * TakeLoss whether a request's reply is to be dropped, by the rule LoseReplies has set. mu_ guards
 * that rule, the descriptors and the connection threads, which the destructor shuts down and
 * joins.
 */
#include "wire_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace prefer::testing {
namespace {

constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kMoreToCome = 0x2;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    // read may return fewer bytes than asked, hence the loop; 0 (the peer closed) and errors both
    // end it.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteExactly(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default kill the
    // whole test process.
    const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done,
                               MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::int32_t LittleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Going through unsigned char stops sign extension: a byte of 0x80 could otherwise set the
    // higher bits too.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]))
         << (8 * i);
  }
  return static_cast<std::int32_t>(v);
}

// One whole wire message (its 16-byte header says how long it is).
std::optional<std::string> ReadMessage(int fd) {
  std::string msg(4, '\0');
  if (!ReadExactly(fd, msg.data(), 4)) return std::nullopt;
  const std::int32_t length = LittleEndian32(msg, 0);
  // Checked before the resize: a length below the header size, negatives included, or above 48 MiB
  // ends the connection rather than being allocated.
  if (length < 16 || length > (48 << 20)) return std::nullopt;
  msg.resize(static_cast<std::size_t>(length));
  if (!ReadExactly(fd, msg.data() + 4, msg.size() - 4)) return std::nullopt;
  return msg;
}

// Whether an OP_MSG says that more messages follow without a request.
bool MoreToCome(const std::string& msg) {
  // The op code is at offset 12 and the flag bits at 16, so 20 bytes must be there before they are
  // read.
  return msg.size() >= 20 && LittleEndian32(msg, 12) == kOpMsg &&
         (static_cast<std::uint32_t>(LittleEndian32(msg, 16)) & kMoreToCome);
}

}  // namespace

bool MessageMatch::Matches(const std::string& message) const {
  // Without this, a match with no required text would pass the first loop and could lose the
  // replies of unrelated requests.
  if (present.empty()) return false;
  for (const std::string& p : present) {
    if (message.find(p) == std::string::npos) return false;
  }
  for (const std::string& a : absent) {
    if (message.find(a) != std::string::npos) return false;
  }
  return true;
}

std::string CommandOn(const std::string& command, const std::string& coll) {
  // A BSON text element: type 2, the name, the length with its NUL, the
  // text with its NUL.
  std::string e(1, '\x02');
  e += command;
  e += '\0';
  // For "insert" on "jobs" n is 5, and the element is 02, "insert", 00, 05 00 00 00, "jobs", 00.
  const std::uint32_t n = static_cast<std::uint32_t>(coll.size() + 1);
  for (int i = 0; i < 4; ++i) e += static_cast<char>((n >> (8 * i)) & 0xff);
  e += coll;
  e += '\0';
  return e;
}

WireProxy::WireProxy(std::uint16_t upstream_port)
    : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("wire proxy: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

WireProxy::~WireProxy() {
  // Set before the shutdown, so that when accept4 fails Accept sees that it should return and not
  // retry.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once this thread is joined no new connection can be added, and nothing is using the listener
  // when it is closed.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the joins below run without mu_: Serve locks it before it ends, and
    // joining under the lock would deadlock.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  std::lock_guard<std::mutex> hold(mu_);
  for (int fd : open_fds_) ::close(fd);
}

void WireProxy::LoseReplies(MessageMatch match, int times) {
  std::lock_guard<std::mutex> hold(mu_);
  match_ = std::move(match);
  to_lose_ = times;
}

bool WireProxy::TakeLoss(const std::string& message) {
  std::lock_guard<std::mutex> hold(mu_);
  if (to_lose_ <= 0 || !match_.Matches(message)) return false;
  --to_lose_;
  ++lost_;
  return true;
}

void WireProxy::Accept() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> hold(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { Serve(client); });
  }
}

void WireProxy::Serve(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard<std::mutex> hold(mu_);
    open_fds_.push_back(server);
    if (stopping_) ::shutdown(server, SHUT_RDWR);
  }
  const sockaddr_in up = Loopback(upstream_port_);
  bool open = ::connect(server, reinterpret_cast<const sockaddr*>(&up),
                        sizeof(up)) == 0;
  // One request, then its reply (or replies, while the server says more
  // come); a request that expects no reply is only passed on.
  while (open) {
    std::optional<std::string> request = ReadMessage(client);
    if (!request || !WriteExactly(server, *request)) break;
    // Asked after the request has gone to the server: what is lost is the reply, not the work.
    const bool lose = TakeLoss(*request);
    if (MoreToCome(*request)) continue;
    for (;;) {
      std::optional<std::string> reply = ReadMessage(server);
      // The reply is read even when it is to be lost, so the server has answered before the
      // client's connection drops.
      if (!reply || lose || !WriteExactly(client, *reply)) {
        open = false;
        break;
      }
      if (!MoreToCome(*reply)) break;
    }
  }
  // Both ends closed: the client sees its connection drop.
  std::lock_guard<std::mutex> hold(mu_);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // The descriptors stay open (and listed) until the proxy goes, so that a
  // number is never reused while the destructor may still shut it down.
}

}  // namespace prefer::testing
