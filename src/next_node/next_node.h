// The next node: the notification it is sent when a range is done, its
// address as configured now, and the send. sendNextNode (the design's name)
// sends a range's notification once it is recorded in the outbox
// (next_node/outbox.h); TransmitNotification puts on the wire, from the given
// endpoint, any notification already recorded (sendNextNode's, the outbox's
// sends again, passed-on notifications). Any thread may call the functions; the
// configuration is read at each call.
#ifndef PREFER_NEXT_NODE_NEXT_NODE_H_
#define PREFER_NEXT_NODE_NEXT_NODE_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/notification.h"
#include "udp/udp_address.h"
#include "udp/udp_client.h"

namespace prefer {

class Outbox;

// Sends a range's own notification `n` to the next node at `to` (from
// NextNodeAddress), from the endpoint of `outbox`: one act-4 frame, the
// designed send. The notification is recorded beforehand, with the range's
// announcement (Outbox::RecordAnnouncement), and the outbox sends it again
// until it is acknowledged.
void sendNextNode(Outbox& outbox, const Notification& n, const UdpAddress& to);

// The next node's address ("nextNode.addr"/"nextNode.port", read now). A
// value that gives no usable address (not a numeric IP address, or one the
// node's IPv4 socket cannot reach) is logged, and the send dropped before any
// attempt: nullopt.
std::optional<UdpAddress> NextNodeAddress();

// The notification that the range sid..eid is done, of kind "nextNode.stype"
// (read now).
Notification RangeDoneNotification(std::string_view sid, std::string_view eid);

// {"gtid":..,"key":gtid-lteid-stype,"lteid":..,"stype":..}, compact.
std::string NextNodeNotification(std::string_view gtid, std::string_view lteid,
                                 std::string_view stype);

// Sends one act-4 frame to `to` (the designed send: up to 5 attempts, 1 s
// apart) from `endpoint`, without recording it; true when it went out, and
// only then counted as sent.
bool TransmitNotification(UdpClient& endpoint, std::string_view payload,
                          const UdpAddress& to);

}  // namespace prefer

#endif  // PREFER_NEXT_NODE_NEXT_NODE_H_
