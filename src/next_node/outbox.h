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
// finished). The shell owns the process's one Outbox and
// starts it once, from the main routine; it is never stopped before the
// process ends. Any thread may call its functions; before Start,
// KeepUntilAcknowledged and Acknowledged do nothing.
#ifndef PREFER_NEXT_NODE_OUTBOX_H_
#define PREFER_NEXT_NODE_OUTBOX_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/notification.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "platform/mutex.h"
#include "udp/udp_address.h"

namespace prefer {

class Outbox {
 public:
  // Both live for the whole process. Passed-on notifications and
  // acknowledgements are recorded through `writer`'s group commit.
  Outbox(Journal& journal, JournalWriter& writer);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Learns which destinations have answered before and starts the outbox
  // thread; later calls change nothing.
  void Start();

  // Records a notification, which the next node acknowledges with its key,
  // before its first send; its id, or nullopt when the outbox is not started
  // or the journal failed (logged; the send goes on as designed).
  std::optional<std::int64_t> KeepUntilAcknowledged(const Notification& n,
                                                    const UdpAddress& to);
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
  void Loop();

  Journal& journal_;
  JournalWriter& writer_;
  std::atomic<bool> started_{false};
  Mutex mu_;
  // Destinations that have acknowledged a notification of this node.
  std::set<std::string> answering_ GUARDED_BY(mu_);
  // When each silent destination was last named in a warning.
  std::map<std::string, std::int64_t> warned_ GUARDED_BY(mu_);
  // Set when notifications were recorded: the thread looks at once.
  bool wake_ GUARDED_BY(mu_) = false;
  CondVar changed_;
};

// The process's outbox, which the frame handler and sendNextNode reach
// through the functions below: set once by the start order, before the
// endpoint listens (the shell owns it).
void SetProcessOutbox(Outbox& outbox);

// As Outbox::KeepUntilAcknowledged, Outbox::PassOn and Outbox::Acknowledged
// of the process's outbox. REQUIRES: SetProcessOutbox has run.
std::optional<std::int64_t> OutboxKeepUntilAcknowledged(
    const Notification& n, const UdpAddress& to);
void OutboxPassOn(Notification n, const UdpAddress& to);
void OutboxAcknowledged(const UdpAddress& from, std::string_view key);

}  // namespace prefer

#endif  // PREFER_NEXT_NODE_OUTBOX_H_
