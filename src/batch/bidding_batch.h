// The life of one "bidding" batch, on the batch thread: it takes the batch
// lock `lock`, processes the range, logs one summary line, announces the
// range to the next node and holds the lock through the readiness wait (until
// the downstream stage has recorded the range as indexed); only then may the
// next batch start. A range that was not wholly processed is not announced
// and gives the lock back at once. Once a stop is requested no batch starts
// and a readiness wait ends at the next poll; the Node's orderly stop waits
// for the running batch with WaitForBatchEnd. The Node (node/node.h) owns
// the lock and the rest of BatchParts and hands them to the batch thread;
// any thread may call the functions, batches run one at a time whichever
// thread runs them.
#ifndef PREFER_BATCH_BIDDING_BATCH_H_
#define PREFER_BATCH_BIDDING_BATCH_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/notification.h"
#include "common/status.h"
#include "db/handles.h"
#include "next_node/outbox.h"
#include "ops/node_status.h"
#include "platform/mutex.h"
#include "service/batch_context.h"
#include "service/range_resume.h"
#include "service/tables.h"
#include "udp/udp_address.h"

namespace prefer {

// Whether a batch runs on the batch thread; an orderly stop waits for it.
struct BatchActivity {
  Mutex mu;
  CondVar ended;
  bool running GUARDED_BY(mu) = false;
};

// What a batch uses of the node; each part outlives every batch.
struct BatchParts {
  // The batch lock, the design's `lock`: held from the start of a batch
  // until its readiness record has been found (or the batch ended without
  // an announcement).
  Mutex& lock;
  BatchActivity& activity;
  StatusBoard& status;
  // Where the range's own notification is recorded and sent from.
  Outbox& outbox;
  // The readiness wait counts its record in the main store of these.
  const StoreHandles& stores;
  // What every batch's scoring shares: the leaf pool and the group locks
  // (service/batch_context.h).
  SharedParts shared;
  // The rule and site tables the last batch built, which the next one builds
  // on (service/tables.h); the batch thread's alone.
  TablesHolder& tables;
  // The pause between readiness checks (ReadinessPollInterval).
  std::chrono::milliseconds readiness_poll;
};

// The design's name of the batch lock: the node's, BatchParts::lock, while
// the node runs (nullptr before and after).
extern Mutex* lock;

// Records a range as announced together with its notification to `to`
// (RunBiddingRange); false when the announcement could not be recorded.
using AnnounceRange = std::function<bool(const Notification& notification,
                                         const std::optional<UdpAddress>& to)>;

// How a range run by RunBiddingRange ended, when it was not abandoned.
enum class RangeEnd {
  kNotStarted,  // a stop was requested before it started
  kStopped,     // a stop cut the processing short; not announced
  kReady,       // announced, and the readiness record was found
  kWaitStopped  // announced; a stop ended the readiness wait
};

// Runs one "bidding" range on the calling thread (the batch thread of
// batch/range_runner.h): takes `lock`, processes the range, notifies the next
// node, waits for the readiness record, releases; says how the range ended.
// The batch builds its tables on `parts.tables`. `resume` (may be nullptr) is
// where the range's earlier run got to and how its progress is recorded; it
// is handed to the batch as it is.
// A range that was not wholly processed (abandoned after the store retry
// limit, or cut short by an orderly stop) is logged and not announced, and
// the lock is released without a readiness wait. `announce` is called once
// the range is wholly processed, with the range's notification and the next
// node's address (nullopt when none is usable), to record the announcement
// and the notification in one commit before the notification goes out
// (sendNextNode); it returns
// false when the announcement must not go out (a stop came while it could
// not be recorded): the range then ends as stopped, not announced. A range
// abandoned (not wholly processed because of the store or the rule file; not
// announced) fails, Unavailable for the store and Invalid
// for the rule file, with the reason as the message.
Result<RangeEnd> RunBiddingRange(BatchParts& parts, const std::string& payload,
                                 const std::string& gtid,
                                 const std::string& lteid,
                                 const RangeResume* resume,
                                 const AnnounceRange& announce);

// The readiness wait of a range announced before a restart, under the batch
// lock, without processing it again. True when the readiness record was
// found, false when a stop ended the wait.
bool ResumeReadinessWait(BatchParts& parts, const std::string& payload,
                         const std::string& gtid, const std::string& lteid);

// Waits up to `wait` until no batch runs; true when none does.
bool WaitForBatchEnd(BatchActivity& activity, std::chrono::milliseconds wait);

// The pause between readiness checks, from its operators' setting (the
// environment variable PREFER_READINESS_POLL_MS, read once at start-up;
// nullptr when it is not set): whole milliseconds, 0 or more. 10 s when the
// setting is absent or not such a number.
std::chrono::milliseconds ReadinessPollInterval(const char* setting);

}  // namespace prefer

#endif  // PREFER_BATCH_BIDDING_BATCH_H_
