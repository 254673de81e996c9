#include "ctl/notify.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include "common/notification.h"
#include "common/object_id.h"
#include "ctl/diff.h"
#include "platform/config.h"
#include "platform/sys_call.h"
#include "udp/frame.h"
#include "udp/udp_address.h"
#include "udp/udp_socket.h"

namespace prefer::ctl {
namespace {

// The upstream's announcement: the node's payload form, without a key.
std::string Payload(const NotifyOptions& o) {
  return NotificationPayload(o.gtid, o.lteid, o.stype, /*with_key=*/false);
}

// The node to send to as text: --to, else the configuration's "udpPort",
// with an empty host or every address read as this machine. Failed when
// neither names one.
Result<std::string> TargetText(const NotifyOptions& options) {
  std::string to = options.to;
  if (to.empty()) {
    if (const Status config = LoadMainConfiguration(); !config.ok())
      return Status::Error("no --to and " + config.message());
    to = ConfigText("udpPort");
    if (to.empty()) {
      return Status::Error("no --to and no \"udpPort\" in the configuration");
    }
  }
  // An empty host (or every address) means this machine.
  if (to.rfind(":", 0) == 0) to = "127.0.0.1" + to;
  if (to.rfind("0.0.0.0:", 0) == 0) to = "127.0.0.1" + to.substr(7);
  return to;
}

// Sends `frame` whole to `dest`.
bool SendWhole(const UdpSocket& sock, const UdpAddress& dest,
               const std::string& frame) {
  return RetryOnEintr([&] {
           return sendto(sock.fd(), frame.data(), frame.size(), 0,
                         dest.sock_addr(), dest.size());
         }) == static_cast<ssize_t>(frame.size());
}

// The first reply frame that reaches `sock` within `wait_ms`; nullopt when
// none does. Frames of other act codes are passed over.
std::optional<DecodedFrame> AwaitReply(const UdpSocket& sock, int wait_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.fd(), POLLIN, 0};
    if (RetryOnEintr(
            [&] { return poll(&p, 1, static_cast<int>(left.count())); }) <= 0) {
      return std::nullopt;
    }
    std::string buffer(kNodeFrameSize, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(sock.fd(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    DecodedFrame f = DecodeFrame(std::move(buffer), kNodeFrameSize);
    if (f.act == kFrameActReply) return f;
  }
}

// What one announcement came to.
struct Exchange {
  std::string to;       // the destination as the node's address text
  std::string payload;  // what was sent
  std::optional<DecodedFrame> reply;
  bool acknowledged = false;  // the reply is the announcement's own key
};

void PrintExchange(const Exchange& x, const NotifyOptions& options,
                   std::ostream& out) {
  if (options.common.json) {
    nlohmann::ordered_json j;
    j["to"] = x.to;
    j["sent"] = x.payload;
    j["acknowledged"] = x.acknowledged;
    if (x.reply) j["reply"] = x.reply->payload;
    if (!x.acknowledged) {
      j["error"] = x.reply ? "the reply is not the acknowledgement"
                           : "no acknowledgement within " +
                                 std::to_string(options.wait_ms) +
                                 " ms: no node listens there, or it drops "
                                 "this sender (\"udpAllow\")";
    }
    out << j.dump(2) << "\n";
    return;
  }
  out << "sent " << x.payload << " to " << x.to;
  if (x.acknowledged) {
    out << "\nacknowledged: " << x.reply->payload << "\n";
  } else if (x.reply) {
    out << "\nreply is not the acknowledgement: " << x.reply->payload << "\n";
  } else {
    out << "\nno acknowledgement within " << options.wait_ms
        << " ms: no node listens there, or it drops this sender (\"udpAllow\")"
        << "\n";
  }
}

}  // namespace

int RunNotify(const NotifyOptions& options, std::ostream& out,
              std::ostream& err) {
  if (const std::string p = RangeBoundsProblem(options.gtid, options.lteid);
      !p.empty()) {
    err << "prefer-ctl notify: " << p << "\n";
    return 2;
  }
  PinFiles(options.common);
  Result<std::string> to = TargetText(options);
  if (!to.ok()) {
    err << "prefer-ctl notify: " << to.status().message() << "\n";
    return 1;
  }
  Result<UdpAddress> dest = ResolveUdp4(*to);
  if (!dest.ok()) {
    err << "prefer-ctl notify: cannot resolve \"" << *to
        << "\": " << dest.status().message() << "\n";
    return 2;
  }

  // A socket like the node's own (IPv4 UDP), so the reply comes back the way
  // the node answers its upstream.
  Result<UdpSocket> sock = UdpSocket::Open();
  Exchange x;
  x.to = dest->ToString();
  x.payload = Payload(options);
  const std::string frame =
      BuildFrame(x.payload, kFrameActNotify, kNodeFrameSize);
  if (!sock.ok() || !SendWhole(*sock, *dest, frame)) {
    err << "prefer-ctl notify: cannot send to " << x.to << "\n";
    return 1;
  }
  x.reply = AwaitReply(*sock, options.wait_ms);
  const std::string expected =
      NotificationKey(options.gtid, options.lteid, options.stype);
  x.acknowledged = x.reply && x.reply->payload == expected;
  PrintExchange(x, options, out);
  return x.acknowledged ? 0 : 1;
}

}  // namespace prefer::ctl
