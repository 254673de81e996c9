#include "ctl/notify.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>

#include "common/json_form.h"
#include "common/object_id.h"
#include "platform/config.h"
#include "platform/sys_call.h"
#include "udp/frame.h"
#include "udp/udp_address.h"
#include "udp/udp_socket.h"

namespace prefer::ctl {
namespace {

std::string Payload(const NotifyOptions& o) {
  std::string p = "{\"gtid\":";
  AppendJsonString(p, o.gtid);
  p += ",\"lteid\":";
  AppendJsonString(p, o.lteid);
  p += ",\"stype\":";
  AppendJsonString(p, o.stype);
  p += "}";
  return p;
}

}  // namespace

int RunNotify(const NotifyOptions& options, std::ostream& out,
              std::ostream& err) {
  if (!ParseObjectId(options.gtid) || !ParseObjectId(options.lteid) ||
      options.gtid.size() != 24 || options.lteid.size() != 24) {
    err << "prefer-ctl notify: GTID and LTEID must be 24 hexadecimal digits\n";
    return 2;
  }
  PinFiles(options.common);
  std::string to = options.to;
  if (to.empty()) {
    try {
      to = ConfigText("udpPort");
    } catch (const std::exception& e) {
      err << "prefer-ctl notify: no --to and " << e.what() << "\n";
      return 1;
    }
    if (to.empty()) {
      err << "prefer-ctl notify: no --to and no \"udpPort\" in the "
             "configuration\n";
      return 1;
    }
  }
  // An empty host (or every address) means this machine.
  if (to.rfind(":", 0) == 0) to = "127.0.0.1" + to;
  if (to.rfind("0.0.0.0:", 0) == 0) to = "127.0.0.1" + to.substr(7);
  Result<UdpAddress> dest = ResolveUdp4(to);
  if (!dest.ok()) {
    err << "prefer-ctl notify: cannot resolve \"" << to
        << "\": " << dest.status().message() << "\n";
    return 2;
  }

  // A socket like the node's own (IPv4 UDP), so the reply comes back the way
  // the node answers its upstream.
  Result<UdpSocket> sock = UdpSocket::Open();
  const std::string payload = Payload(options);
  const std::string frame =
      BuildFrame(payload, kFrameActNotify, kNodeFrameSize);
  if (!sock.ok() ||
      RetryOnEintr([&] {
        return sendto(sock->fd(), frame.data(), frame.size(), 0,
                      dest->sock_addr(), dest->size());
      }) != static_cast<ssize_t>(frame.size())) {
    err << "prefer-ctl notify: cannot send to " << dest->ToString() << "\n";
    return 1;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(options.wait_ms);
  std::optional<DecodedFrame> reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock->fd(), POLLIN, 0};
    if (RetryOnEintr([&] {
          return poll(&p, 1, static_cast<int>(left.count()));
        }) <= 0) {
      break;
    }
    std::string buffer(kNodeFrameSize, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(sock->fd(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    DecodedFrame f = DecodeFrame(std::move(buffer), kNodeFrameSize);
    if (f.act == kFrameActReply) {
      reply = std::move(f);
      break;
    }
  }

  const std::string expected =
      NotificationKey(options.gtid, options.lteid, options.stype);
  const bool acked = reply && reply->payload == expected;
  if (options.common.json) {
    nlohmann::ordered_json j;
    j["to"] = dest->ToString();
    j["sent"] = payload;
    j["acknowledged"] = acked;
    if (reply) j["reply"] = reply->payload;
    out << j.dump(2) << "\n";
  } else if (acked) {
    out << "sent " << payload << " to " << dest->ToString()
        << "\nacknowledged: " << reply->payload << "\n";
  } else if (reply) {
    out << "sent " << payload << " to " << dest->ToString()
        << "\nreply is not the acknowledgement: " << reply->payload << "\n";
  } else {
    out << "sent " << payload << " to " << dest->ToString()
        << "\nno acknowledgement within " << options.wait_ms
        << " ms: no node listens there, or it drops this sender (\"udpAllow\")"
        << "\n";
  }
  return acked ? 0 : 1;
}

}  // namespace prefer::ctl
