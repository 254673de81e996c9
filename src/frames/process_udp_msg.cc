#include "frames/process_udp_msg.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/coercions.h"
#include "common/json_read.h"
#include "common/notification.h"
#include "common/object_id.h"
#include "next_node/next_node.h"
#include "platform/log.h"
#include "service/batch_metrics.h"
#include "udp/frame.h"
#include "udp/frame_metrics.h"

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

// Runs on the journal writer's thread once it has committed a "bidding"
// range, or failed to: only a range that is on disk is acknowledged, and it
// is at once (one datagram, sent without waiting).
JournalWriter::RangeDone AckOnceAdmitted(StatusBoard& status,
                                         const std::string& key,
                                         std::function<void()> ack) {
  return [&status, ack = std::move(ack),
          key](const Result<Admission>& admitted) {
    if (!admitted.ok()) {
      Log({"journal: range not recorded, not acknowledged:", key,
           admitted.status().message()});
      return;
    }
    ack();
    if (*admitted == Admission::kAlreadyPending) {
      Log({"journal: range", key, "already in the journal, not queued again"});
    } else {
      status.BatchQueued();
    }
  };
}

}  // namespace

void FrameHandler::PostReply(std::function<void()> reply) {
  if (acks_ == nullptr) return reply();
  acks_->Submit(std::move(reply));
}

void FrameHandler::Receive(std::uint8_t act, std::string data,
                           const UdpAddress& ra) {
  if (frames_ == nullptr) return ProcessUdpMsg(act, std::move(data), ra);
  frames_->Submit([this, act, data = std::move(data), ra]() mutable {
    ProcessUdpMsg(act, std::move(data), ra);
  });
}

void FrameHandler::HandleNotification(std::string data, const UdpAddress& ra) {
  UdpClient& endpoint = endpoint_;
  const Result<Value> decoded = DecodeNotification(data);
  if (!decoded.ok()) {
    // Replies go out from the acks pool, beside retried sends elsewhere.
    PostReply([&endpoint, reply = "err:" + decoded.status().message(), ra] {
      endpoint.WriteUdp(reply, kFrameActReply, ra);
      FrameMetrics().error_replies_sent.Inc();
    });
    return;
  }
  if (decoded->is_absent()) return;  // JSON null: no reply, no log line

  Log({"接收到udp消息", data});
  const Document& doc = decoded->document();
  // The notification as a value, once: its key is not built again.
  Notification n = Notification::Received(
      ObjToString(doc.Get("gtid")), ObjToString(doc.Get("lteid")),
      ObjToString(doc.Get("stype")), data);
  const std::string& stype = n.stype;
  const std::string& gtid = n.gtid;
  const std::string& lteid = n.lteid;
  auto ack = [&endpoint, key = n.key, ra] {
    endpoint.WriteUdp(key, kFrameActReply, ra);
    FrameMetrics().acks_sent.Inc();
  };
  // A usable "bidding" range is acknowledged once the journal holds it
  // (below); everything else at once.
  const bool journaled =
      stype == "bidding" && IsRecordIdText(gtid) && IsRecordIdText(lteid);
  if (!journaled) PostReply(ack);

  if (stype != "bidding") {
    // Recorded in the outbox (with the ranges arriving meanwhile), then
    // passed on to the next node unchanged.
    if (const std::optional<UdpAddress> to = NextNodeAddress()) {
      outbox_.PassOn(std::move(n), *to);
    }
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
  std::string key = n.key;
  ranges_.Admit(RangeArrival{std::move(n), ra.ToString()},
                AckOnceAdmitted(status_, key, std::move(ack)));
}

void FrameHandler::ProcessUdpMsg(std::uint8_t act, std::string data,
                                 const UdpAddress& ra) {
  FrameMetrics().Frame(act);
  switch (act) {
    case kFrameActReply:
      Log({"其他节点回应：", data});
      outbox_.Acknowledged(ra, data);
      return;
    case kFrameActNotify:
      HandleNotification(std::move(data), ra);
      return;
    default:
      return;
  }
}

}  // namespace prefer
