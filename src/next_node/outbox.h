// The outbox: every notification for the next node (the node's own "range
// done" and each passed-on one) is recorded in the journal before its first
// send, which is the designed one (up to 5 attempts, 1 s apart). It counts
// as delivered when the next node's act-0 acknowledgement with its key
// arrives (recorded through the writer's group commit). Until then one
// outbox thread sends it again, with a pause that doubles from
// "outboxRetryPause" up to 60 s, to the configured next node whether or not
// it has ever answered (to the next node of an earlier configuration only
// once it has); at "outboxMaxAge" it is given up, on time, with a log line.
// At most "outboxMaxUndelivered" wait: beyond that the oldest are given up,
// each with a line. A next node that has answered nothing is named in a
// warning once an hour. The thread sleeps until the next send is due or new
// notifications are recorded (the journal's upkeep prunes what is
// finished). The Node (node/node.h) owns the process's one Outbox, starts it
// once the node serves and stops it, its thread joined, before the journal
// goes. Any thread may call its functions; before Start,
// RecordAnnouncement records the announcement alone, and Acknowledged does
// nothing.
#ifndef PREFER_NEXT_NODE_OUTBOX_H_
#define PREFER_NEXT_NODE_OUTBOX_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/notification.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "platform/mutex.h"
#include "platform/executor.h"
#include "udp/udp_address.h"
#include "udp/udp_client.h"

namespace prefer {

class Outbox {
 public:
  // Each outlives the outbox. Passed-on notifications and acknowledgements
  // are recorded through `writer`'s group commit; every send goes out from
  // `endpoint`, a passed-on notification's first from the `forward` pool
  // (nullptr: on the calling thread, for fuzzing without threads).
  Outbox(Journal& journal, JournalWriter& writer, UdpClient& endpoint,
         Executor* forward);
  // Stops and joins the outbox thread.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Learns which destinations have answered before and starts the outbox
  // thread; later calls change nothing.
  void Start();
  // Ends the outbox thread (within the send it is making, if any) and joins
  // it; the notifications not delivered stay in the journal. Later calls
  // change nothing.
  void Stop();

  // TransmitNotification from the outbox's endpoint (next_node/next_node.h).
  bool Transmit(std::string_view payload, const UdpAddress& to);

  // Records the range `seq` as announced, and, when `to` is given and the
  // outbox has started, in the same commit its notification `n` to `to`
  // (which the next node acknowledges with its key), kept until then.
  // Ok once both are recorded; on a failure neither is (logged by the caller).
  // The caller sends the notification afterwards (Transmit).
  Status RecordAnnouncement(std::int64_t seq, const Notification& n,
                            const std::optional<UdpAddress>& to);
  // A notification of another kind, acknowledged with its key, to pass on
  // to `to`: recorded through the journal's group commit, then sent from the
  // forward pool as designed. A full forward queue drops the send with the
  // designed log line (the outbox may still send it later).
  void PassOn(Notification n, const UdpAddress& to);
  // An act-0 frame arrived from `from` with `key`: the notifications to it
  // awaiting that key count as delivered (recorded through the writer's
  // group commit). Nothing before Start.
  void Acknowledged(const UdpAddress& from, std::string_view key);

 private:
  bool Answers(const std::string& destination);
  void Wake();
  void SendDue();
  void WarnOfSilentDestinations(std::int64_t now);
  void SleepUntilDue();
  bool Stopping();
  void Loop();

  Journal& journal_;
  JournalWriter& writer_;
  UdpClient& endpoint_;
  Executor* const forward_;
  std::atomic<bool> started_{false};
  std::thread thread_;
  Mutex mu_;
  // Destinations that have acknowledged a notification of this node.
  std::set<std::string> answering_ GUARDED_BY(mu_);
  // When each silent destination was last named in a warning.
  std::map<std::string, std::int64_t> warned_ GUARDED_BY(mu_);
  // Set when notifications were recorded: the thread looks at once.
  bool wake_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar changed_;
};

}  // namespace prefer

#endif  // PREFER_NEXT_NODE_OUTBOX_H_
