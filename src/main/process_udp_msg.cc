#include "main/process_udp_msg.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/coercions.h"
#include "common/json_form.h"
#include "common/json_read.h"
#include "common/object_id.h"
#include "main/node_state.h"
#include "main/node_status.h"
#include "main/node_tasks.h"
#include "main/outbox.h"
#include "main/range_runner.h"
#include "platform/config.h"
#include "platform/log.h"
#include "service/batch_metrics.h"
#include "udp/frame.h"
#include "udp/frame_metrics.h"
#include "udp/udp_socket.h"

namespace prefer {

namespace {

// What the reader says of a JSON value that is not an object.
const char* JsonKindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
      return "string";
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kReal:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kList:
      return "array";
    default:
      return "value";
  }
}

// Decodes an act-4 payload: a document, or absent for JSON null. Fails, with
// the reader's description, for anything else.
Result<Value> DecodeNotification(const std::string& data) {
  Result<Value> v = ParseJson(data, JsonNumbers::kIntegersAndReals);
  if (!v.ok()) return v;
  // The reader stops at a NUL byte as if the text ended there, but a frame
  // whose length field runs past its content carries zero bytes after the
  // JSON, and such a payload is not JSON.
  if (const std::size_t nul = data.find('\0'); nul != std::string::npos) {
    const std::size_t line_start = data.rfind('\n', nul);
    const std::size_t line =
        1 + std::count(data.begin(), data.begin() + nul, '\n');
    const std::size_t column =
        nul - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    return Status::Error(
        "parse error at line " + std::to_string(line) + ", column " +
        std::to_string(column) +
        ": syntax error after top-level value - invalid character U+0000 "
        "(NUL)");
  }
  if (v->is_absent() || v->is_document()) return v;
  return Status::Error(std::string("cannot unmarshal ") + JsonKindName(*v) +
                       " into an object");
}

// A notification of another kind: recorded in the outbox (with the ranges
// arriving meanwhile), then passed on to the next node unchanged.
void PassOn(const std::string& data) {
  if (const std::optional<UdpAddress> to = NextNodeAddress()) {
    OutboxPassOn(data, *to);
  }
}

// Runs once the journal has committed a "bidding" range, or failed to: only
// a range that is on disk is acknowledged.
RangeIntake::Done AckOnceAdmitted(const std::string& key,
                                  std::function<void()> ack) {
  return [ack = std::move(ack), key](const Result<Admission>& admitted) {
    if (!admitted.ok()) {
      Log({"journal: range not recorded, not acknowledged:", key,
           admitted.status().message()});
      return;
    }
    PostAck(ack);
    if (*admitted == Admission::kAlreadyPending) {
      Log({"journal: range", key, "already in the journal, not queued again"});
    } else {
      StatusBatchQueued();
    }
  };
}

void HandleNotification(std::string data, const UdpAddress& ra) {
  const Result<Value> decoded = DecodeNotification(data);
  if (!decoded.ok()) {
    // Replies go out from the acks pool, beside retried sends elsewhere.
    PostAck([reply = "err:" + decoded.status().message(), ra] {
      udpclient.WriteUdp(reply, kFrameActReply, ra);
      FrameMetrics().error_replies_sent.Inc();
    });
    return;
  }
  if (decoded->is_absent()) return;  // JSON null: no reply, no log line

  Log({"接收到udp消息", data});
  const Document& doc = decoded->document();
  const std::string stype = ObjToString(doc.Get("stype"));
  const std::string gtid = ObjToString(doc.Get("gtid"));
  const std::string lteid = ObjToString(doc.Get("lteid"));
  std::string key = NotificationKey(gtid, lteid, stype);
  auto ack = [key, ra] {
    udpclient.WriteUdp(key, kFrameActReply, ra);
    FrameMetrics().acks_sent.Inc();
  };
  // A usable "bidding" range is acknowledged once the journal holds it
  // (below); everything else at once.
  const bool journaled =
      stype == "bidding" && IsRecordIdText(gtid) && IsRecordIdText(lteid);
  if (!journaled) PostAck(ack);

  if (stype != "bidding") {
    PassOn(data);
    return;
  }
  // Without usable identifiers the range is meaningless, and the readiness
  // wait would hold the batch lock until someone wrote a matching record.
  if (!IsRecordIdText(gtid) || !IsRecordIdText(lteid)) {
    BatchMetrics().Abandoned(AbandonReason::kInvalidIds);
    Log(
        {"bidding notification not processed, gtid and lteid must be 24 "
         "hexadecimal digits:",
         data});
    return;
  }
  AdmitRange(RangeArrival{key, data, ra.ToString()},
             AckOnceAdmitted(key, ack));
}

}  // namespace

void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra) {
  FrameMetrics().Frame(act);
  switch (act) {
    case kFrameActReply:
      Log({"其他节点回应：", data});
      OutboxAcknowledged(ra, data);
      return;
    case kFrameActNotify:
      HandleNotification(std::move(data), ra);
      return;
    default:
      return;
  }
}

std::string NextNodeNotification(std::string_view gtid, std::string_view lteid,
                                 std::string_view stype) {
  const std::string key = NotificationKey(gtid, lteid, stype);
  std::string out = "{\"gtid\":";
  AppendJsonString(out, gtid);
  out += ",\"key\":";
  AppendJsonString(out, key);
  out += ",\"lteid\":";
  AppendJsonString(out, lteid);
  out += ",\"stype\":";
  AppendJsonString(out, stype);
  out += "}";
  return out;
}

std::optional<UdpAddress> NextNodeAddress() {
  // A notification refused before any send is a failed send too, so an
  // alert on the failures sees a next node that cannot be reached. A node
  // without any next node configured sends nothing and fails nothing.
  auto refused = [] { FrameMetrics().send_failures.Inc(); };
  try {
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
  } catch (const ConfigError& e) {
    refused();
    Log({"configuration cannot be read, notification not sent:", e.what()});
    return std::nullopt;
  }
}

void sendNextNode(const std::optional<std::string>& by, const std::string& sid,
                  const std::string& eid) {
  std::string payload;
  try {
    payload =
        by ? *by
           : NextNodeNotification(sid, eid,
                                  ConfigText(settings::kNextNodeStype.path));
  } catch (const ConfigError& e) {
    Log({"configuration cannot be read, notification not sent:", e.what()});
    return;
  }
  const std::optional<UdpAddress> to = NextNodeAddress();
  if (!to) return;
  OutboxRecord(payload, *to);
  SendToNextNode(payload, *to);
}

bool SendToNextNode(std::string_view payload, const UdpAddress& to) {
  // Only a frame that went out counts as sent.
  const bool sent = udpclient.SendFrame(payload, kFrameActNotify, to);
  if (sent) FrameMetrics().next_node_frames.Inc();
  return sent;
}

bool IsRecordIdText(std::string_view text) {
  return ParseObjectId(text).has_value();
}

}  // namespace prefer
