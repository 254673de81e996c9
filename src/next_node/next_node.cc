#include "next_node/next_node.h"

#include <cstdint>

#include "next_node/outbox.h"
#include "platform/config.h"
#include "platform/log.h"
#include "udp/frame.h"
#include "udp/frame_metrics.h"
#include "udp/udp_socket.h"

namespace prefer {

std::string NextNodeNotification(std::string_view gtid, std::string_view lteid,
                                 std::string_view stype) {
  return Notification::Own(gtid, lteid, stype).payload;
}

std::optional<UdpAddress> NextNodeAddress() {
  // A notification refused before any send is a failed send too, so an
  // alert on the failures sees a next node that cannot be reached. A node
  // without any next node configured sends nothing and fails nothing.
  auto refused = [] { FrameMetrics().send_failures.Inc(); };
  const std::string addr = ConfigText(settings::kNextNodeAddr.path);
  const std::int64_t port = ConfigInt(settings::kNextNodePort.path);
  if (addr.empty() && port == 0) {
    Log({"nextNode.port is not a port number, notification not sent:", port});
    return std::nullopt;
  }
  if (port < 1 || port > 65535) {
    refused();
    Log({"nextNode.port is not a port number, notification not sent:", port});
    return std::nullopt;
  }
  // No name lookup: a host name or an empty value would otherwise send the
  // frame to this very host.
  std::optional<UdpAddress> to =
      UdpAddress::FromNumeric(addr, static_cast<std::uint16_t>(port));
  if (!to) {
    refused();
    Log({"nextNode.addr is not a numeric IP address, notification not sent:",
         addr});
    return std::nullopt;
  }
  // Every attempt from the IPv4 endpoint to such an address fails: five
  // sends and their pauses for nothing, on each notification.
  if (!UdpSocket::CanSendTo(*to)) {
    refused();
    Log(
        {"nextNode.addr is an IPv6 address, which the node's IPv4 socket "
         "cannot reach, notification not sent:",
         addr});
    return std::nullopt;
  }
  return to;
}

Notification RangeDoneNotification(std::string_view sid, std::string_view eid) {
  return Notification::Own(sid, eid, ConfigText(settings::kNextNodeStype.path));
}

void sendNextNode(Outbox& outbox, const Notification& n, const UdpAddress& to) {
  outbox.Transmit(n.payload, to);
}

bool TransmitNotification(UdpClient& endpoint, std::string_view payload,
                          const UdpAddress& to) {
  // Only a frame that went out counts as sent.
  const bool sent = endpoint.SendFrame(payload, kFrameActNotify, to);
  if (sent) FrameMetrics().next_node_frames.Inc();
  return sent;
}

}  // namespace prefer
