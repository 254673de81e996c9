// Frame handling: ProcessUdpMsg answers every frame of the endpoint (act 0
// replies are logged; act 4 notifications are acknowledged, passed on to the
// next node, or, for kind "bidding", handed to the batch thread, whose
// batches are main/bidding_batch.h). It runs on a frames-pool thread;
// acknowledgements, forwards and batches go to their own threads
// (main/node_tasks.h). sendNextNode may be called from any thread.
#ifndef PREFER_MAIN_PROCESS_UDP_MSG_H_
#define PREFER_MAIN_PROCESS_UDP_MSG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "udp/udp_address.h"

namespace prefer {

// The endpoint's handler: act code, payload (owned), sender's address.
void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra);

// Sends one act-4 frame to the next node ("nextNode.addr"/"nextNode.port",
// read now): `by` unchanged when given, else a fresh notification for the
// range sid..eid of kind "nextNode.stype". A value that gives no usable
// address (not a numeric IP address, or one the node's IPv4 socket cannot
// reach), or a configuration that cannot be read now, is logged and the
// send dropped before any attempt.
void sendNextNode(const std::optional<std::string>& by, const std::string& sid,
                  const std::string& eid);

// The next node's address ("nextNode.addr"/"nextNode.port", read now);
// nullopt, with the same log lines as sendNextNode, when there is none.
std::optional<UdpAddress> NextNodeAddress();

// {"gtid":..,"key":gtid-lteid-stype,"lteid":..,"stype":..}, compact.
std::string NextNodeNotification(std::string_view gtid, std::string_view lteid,
                                 std::string_view stype);

// Sends one act-4 frame to `to` (the designed send: up to 5 attempts, 1 s
// apart); true when it went out, and only then counted as sent.
bool SendToNextNode(std::string_view payload, const UdpAddress& to);

// True for 24 hexadecimal digits: a usable record identifier text.
bool IsRecordIdText(std::string_view text);

}  // namespace prefer

#endif  // PREFER_MAIN_PROCESS_UDP_MSG_H_
