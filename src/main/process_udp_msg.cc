#include "main/process_udp_msg.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "common/coercions.h"
#include "common/json_form.h"
#include "common/json_read.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "main/node_state.h"
#include "main/node_status.h"
#include "main/node_tasks.h"
#include "main/outbox.h"
#include "main/range_runner.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/node_metrics.h"
#include "platform/stop_request.h"
#include "service/batch_driver.h"
#include "service/collections.h"
#include "udp/frame.h"

namespace prefer {

namespace {

constexpr std::int64_t kDefaultPollMs = 10000;
constexpr std::int64_t kDefaultWaitWarnSeconds = 600;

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

void HandleNotification(std::string data, const UdpAddress& ra) {
  const Result<Value> decoded = DecodeNotification(data);
  if (!decoded.ok()) {
    // Replies go out from the acks pool, beside retried sends elsewhere.
    PostAck([reply = "err:" + decoded.status().message(), ra] {
      udpclient.WriteUdp(reply, kFrameActReply, ra);
      NodeMetrics().error_replies_sent.Inc();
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
    NodeMetrics().acks_sent.Inc();
  };
  // A usable "bidding" range is acknowledged once the journal holds it
  // (below); everything else at once, as before.
  const bool journaled = stype == "bidding" && JournalRangesOn() &&
                         IsRecordIdText(gtid) && IsRecordIdText(lteid);
  if (!journaled) PostAck(ack);

  if (stype != "bidding") {
    if (JournalRangesOn()) {
      // Recorded in the outbox (with the ranges arriving meanwhile), then
      // passed on.
      if (const std::optional<UdpAddress> to = NextNodeAddress()) {
        OutboxPassOn(data, *to);
      }
      return;
    }
    if (!PostForward([payload = data] { sendNextNode(payload, "", ""); })) {
      Log({"forward queue full, notification not passed on:", data});
    }
    return;
  }
  // Without usable identifiers the range is meaningless, and the readiness
  // wait would hold the batch lock until someone wrote a matching record.
  if (!IsRecordIdText(gtid) || !IsRecordIdText(lteid)) {
    NodeMetrics().Abandoned(AbandonReason::kInvalidIds);
    Log(
        {"bidding notification not processed, gtid and lteid must be 24 "
         "hexadecimal digits:",
         data});
    return;
  }
  if (journaled) {
    AdmitRange(RangeArrival{key, data, ra.ToString()},
               [ack, key](const Result<Admission>& admitted) {
                 if (!admitted.ok()) {
                   Log({"journal: range not recorded, not acknowledged:", key,
                        admitted.status().message()});
                   return;
                 }
                 PostAck(ack);
                 if (*admitted == Admission::kAlreadyPending) {
                   Log({"journal: range", key,
                        "already in the journal, not queued again"});
                 } else {
                   StatusBatchQueued();
                 }
               });
    return;
  }
  if (!PostBatch([payload = data, gtid, lteid] {
        RunBiddingBatch(payload, gtid, lteid);
      })) {
    Log({"batch queue full, bidding notification not processed:", data});
    return;
  }
  StatusBatchQueued();
}

}  // namespace

void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra) {
  NodeMetrics().Frame(act);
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
  try {
    const std::string addr = ConfigText("nextNode.addr");
    const std::int64_t port = ConfigInt("nextNode.port");
    if (port < 1 || port > 65535) {
      Log({"nextNode.port is not a port number, notification not sent:", port});
      return std::nullopt;
    }
    // No name lookup: a host name or an empty value would otherwise send the
    // frame to this very host.
    std::optional<UdpAddress> to =
        UdpAddress::FromNumeric(addr, static_cast<std::uint16_t>(port));
    if (!to) {
      Log({"nextNode.addr is not a numeric IP address, notification not sent:",
           addr});
    }
    return to;
  } catch (const ConfigError& e) {
    Log({"configuration cannot be read, notification not sent:", e.what()});
    return std::nullopt;
  }
}

void sendNextNode(const std::optional<std::string>& by, const std::string& sid,
                  const std::string& eid) {
  std::string payload;
  try {
    payload =
        by ? *by : NextNodeNotification(sid, eid, ConfigText("nextNode.stype"));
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
  if (sent) NodeMetrics().next_node_frames.Inc();
  return sent;
}

bool IsRecordIdText(std::string_view text) {
  return ParseObjectId(text).has_value();
}

std::chrono::milliseconds ReadinessPollInterval(const char* setting) {
  std::int64_t ms = kDefaultPollMs;
  if (setting != nullptr) {
    const std::string_view text(setting);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v >= 0) ms = v;
  }
  return std::chrono::milliseconds(ms);
}

namespace {

// Whether a batch runs on the batch thread; an orderly stop waits for it.
struct BatchActivity {
  Mutex mu;
  CondVar ended;
  bool running GUARDED_BY(mu) = false;
};

BatchActivity& Activity() {
  static BatchActivity* const activity = new BatchActivity;  // never freed
  return *activity;
}

class ActiveBatch {
 public:
  ActiveBatch() {
    BatchActivity& a = Activity();
    MutexLock hold(&a.mu);
    a.running = true;
  }
  ~ActiveBatch() {
    BatchActivity& a = Activity();
    {
      MutexLock hold(&a.mu);
      a.running = false;
    }
    a.ended.SignalAll();
  }
  ActiveBatch(const ActiveBatch&) = delete;
  ActiveBatch& operator=(const ActiveBatch&) = delete;
};

std::string LastRecordText(const BatchOutcome& outcome) {
  return outcome.last_id.empty() ? "none" : outcome.last_id;
}

// One line per batch beside the designed ones, with what its records came to.
void LogBatchSummary(const std::string& range, const BatchOutcome& outcome,
                     std::chrono::steady_clock::duration took) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "duration=%.3fs",
                std::chrono::duration<double>(took).count());
  Log({"batch summary", range, outcome.complete() ? "announced" : "abandoned",
       BatchProgressSnapshot().SummaryText(), duration});
}

// Seconds a readiness wait may last before the downstream stage counts as
// stalled; read at every check so an edit applies to a running wait.
std::chrono::seconds DownstreamWaitWarn() {
  std::int64_t s = 0;
  try {
    s = ConfigInt("downstreamWaitWarn");
  } catch (const ConfigError&) {
  }
  return std::chrono::seconds(s > 0 ? s : kDefaultWaitWarnSeconds);
}

// The readiness wait: polls until the downstream stage has recorded the range
// as indexed (or the node stops). A wait longer than "downstreamWaitWarn"
// draws a warning, repeated at most once per that many seconds; the wait
// itself goes on.
void AwaitReadiness(const std::string& payload, const std::string& range,
                    const std::string& lteid) {
  using Clock = std::chrono::steady_clock;
  StatusWaitingDownstream();
  NodeMetricSet& metrics = NodeMetrics();
  metrics.readiness_waiting.Set(1);
  const Clock::time_point notified = Clock::now();
  std::optional<Clock::time_point> warned;
  const Document ready{{"lteid", Value(lteid)},
                       {"dataprocess", Value(std::int32_t{9})}};
  for (;;) {
    if (!SleepUnlessStopped(NodeReadinessPoll())) break;
    if (Mgo_Main != nullptr &&
        Mgo_Main->Count(kProcessingIdsCollection, Value(ready)) > 0) {
      metrics.readiness_wait_seconds.Observe(
          std::chrono::duration<double>(Clock::now() - notified).count());
      break;
    }
    Log({payload, "es索引未生完，等待中。。。"});
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds warn = DownstreamWaitWarn();
    if (now - notified >= warn && (!warned || now - *warned >= warn)) {
      warned = now;
      metrics.downstream_stalled.Set(1);
      Log({"downstream stage stalled: range", range,
           "not recorded as indexed after",
           std::chrono::duration_cast<std::chrono::seconds>(now - notified)
               .count(),
           "s"});
    }
  }
  metrics.readiness_waiting.Set(0);
  metrics.downstream_stalled.Set(0);
}

}  // namespace

bool WaitForBatchEnd(std::chrono::milliseconds wait) {
  BatchActivity& a = Activity();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock hold(&a.mu);
  while (a.running) {
    if (!a.ended.WaitUntil(a.mu, deadline)) return !a.running;
  }
  return true;
}

void RunBiddingBatch(const std::string& payload, const std::string& gtid,
                     const std::string& lteid) {
  RunBiddingRange(payload, gtid, lteid, nullptr, nullptr);
}

RangeEnd RunBiddingRange(const std::string& payload, const std::string& gtid,
                         const std::string& lteid,
                         const std::function<void()>& announced,
                         std::string* why) {
  // A batch still queued when the node stops is not started.
  if (StopRequested()) return RangeEnd::kNotStarted;
  MutexLock hold(&lock);
  if (StopRequested()) return RangeEnd::kNotStarted;
  ActiveBatch active;
  const std::string range = gtid + "-" + lteid;
  StatusBatchStarted(gtid, lteid);
  NodeMetrics().batches_started.Inc();
  const auto started = std::chrono::steady_clock::now();
  const BatchOutcome outcome = IncDataById(gtid, lteid);
  LogBatchSummary(range, outcome, std::chrono::steady_clock::now() - started);
  switch (outcome.status) {
    case BatchOutcome::Status::kStopped:
      NodeMetrics().Abandoned(AbandonReason::kStopped);
      StatusBatchEnded("abandoned");
      StatusIdle();
      Log({"stopping: range", range,
           "not finished and not announced; last record handed out",
           LastRecordText(outcome)});
      return RangeEnd::kStopped;
    case BatchOutcome::Status::kAbandoned:
      NodeMetrics().Abandoned(outcome.reason);
      StatusBatchEnded("abandoned");
      StatusIdle();
      // Nobody writes a readiness record for a range that was not announced,
      // so the lock goes back at once.
      Log({"range abandoned, not announced:", range, "last record reached",
           LastRecordText(outcome), "failed records", outcome.failed});
      if (why != nullptr) {
        *why = std::string(outcome.reason == AbandonReason::kRuleFile
                               ? "rule file"
                               : "store") +
               " failure; last record reached " + LastRecordText(outcome) +
               ", failed records " + std::to_string(outcome.failed);
      }
      return RangeEnd::kAbandoned;
    case BatchOutcome::Status::kComplete:
      break;
  }
  // Recorded before the notification goes out: a crash between the two
  // resumes the readiness wait, and the outbox holds the notification.
  if (announced) announced();
  sendNextNode(std::nullopt, gtid, lteid);
  NodeMetrics().batches_finished.Inc();
  StatusBatchEnded("announced");
  AwaitReadiness(payload, range, lteid);
  StatusIdle();
  return StopRequested() ? RangeEnd::kWaitStopped : RangeEnd::kReady;
}

bool ResumeReadinessWait(const std::string& payload, const std::string& gtid,
                         const std::string& lteid) {
  if (StopRequested()) return false;
  MutexLock hold(&lock);
  ActiveBatch active;
  StatusBatchStarted(gtid, lteid);
  AwaitReadiness(payload, gtid + "-" + lteid, lteid);
  StatusIdle();
  return !StopRequested();
}

}  // namespace prefer
