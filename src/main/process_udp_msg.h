// Notification handling: ProcessUdpMsg answers every frame of the endpoint
// (act 0 replies are logged; act 4 notifications are acknowledged, passed on
// to the next node, or, for kind "bidding", processed one batch at a time
// under `lock` and followed by the readiness wait, paced by the readiness
// poll given to StartNodeTasks). It runs on a frames-pool
// thread; acknowledgements, forwards and batches go to their own threads
// (main/node_tasks.h). sendNextNode may be called from any thread.
#ifndef PREFER_MAIN_PROCESS_UDP_MSG_H_
#define PREFER_MAIN_PROCESS_UDP_MSG_H_

#include <chrono>
#include <cstdint>
#include <functional>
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
// address, or a configuration that cannot be read now, is logged and the
// send dropped.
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

// Runs one "bidding" batch on the calling thread: takes `lock`, processes the
// range, notifies the next node, waits for the readiness record, releases.
// A range that was not wholly processed (abandoned after the store retry
// limit, or cut short by an orderly stop) is logged and not announced, and
// the lock is released without a readiness wait. Once a stop is requested no
// batch starts, and a readiness wait ends at once.
void RunBiddingBatch(const std::string& payload, const std::string& gtid,
                     const std::string& lteid);

// How a range run by RunBiddingRange ended.
enum class RangeEnd {
  kNotStarted,  // a stop was requested before it started
  kStopped,     // a stop cut the processing short; not announced
  kAbandoned,   // not wholly processed (store or rule file); not announced
  kReady,       // announced, and the readiness record was found
  kWaitStopped  // announced; a stop ended the readiness wait
};

// RunBiddingBatch, saying how the range ended. `announced` (may be empty) is
// called once the range is wholly processed, before the notification goes
// out; `why` (may be null) receives the reason of an abandoned range.
RangeEnd RunBiddingRange(const std::string& payload, const std::string& gtid,
                         const std::string& lteid,
                         const std::function<void()>& announced,
                         std::string* why);

// The readiness wait of a range announced before a restart, under the batch
// lock, without processing it again. True when the readiness record was
// found, false when a stop ended the wait.
bool ResumeReadinessWait(const std::string& payload, const std::string& gtid,
                         const std::string& lteid);

// Waits up to `wait` until no batch runs; true when none does.
bool WaitForBatchEnd(std::chrono::milliseconds wait);

// The pause between readiness checks, from its operators' setting (the
// environment variable PREFER_READINESS_POLL_MS, read once at start-up;
// nullptr when it is not set): whole milliseconds, 0 or more. 10 s when the
// setting is absent or not such a number.
std::chrono::milliseconds ReadinessPollInterval(const char* setting);

}  // namespace prefer

#endif  // PREFER_MAIN_PROCESS_UDP_MSG_H_
