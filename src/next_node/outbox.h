// The outbox: every notification for the next node (the node's own "range
// done" and each passed-on one) is recorded in the journal before its first
// send, which is the designed one (up to 5 attempts, 1 s apart). It counts
// as delivered when the next node's act-0 acknowledgement with its key
// arrives (recorded through the intake's group commit). Until then one
// outbox thread sends it again, with a pause that doubles from
// "outboxRetryPause" up to 60 s, to the configured next node whether or not
// it has ever answered (to the next node of an earlier configuration only
// once it has); at "outboxMaxAge" it is given up, on time, with a log line.
// At most "outboxMaxUndelivered" wait: beyond that the oldest are given up,
// each with a line. A next node that has answered nothing is named in a
// warning once an hour. The thread sleeps until the next send is due or new
// notifications are recorded, and prunes the journal of entries older than
// "journalRetention" hourly. Started once by the main routine, never stopped
// before the process ends. Any thread may call the functions; before
// StartOutbox they do nothing.
#ifndef PREFER_NEXT_NODE_OUTBOX_H_
#define PREFER_NEXT_NODE_OUTBOX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "journal/range_intake.h"
#include "udp/udp_address.h"

namespace prefer {

// Starts the outbox thread on `journal`, which lives for the whole process.
void StartOutbox(Journal& journal);

// The journal's group-commit intake, through which passed-on notifications
// and acknowledgements are recorded; it lives for the whole process. Set
// once at start-up, before the endpoint listens.
void SetOutboxIntake(RangeIntake& intake);

// Records a notification, which the next node acknowledges with `key`,
// before its first send; its id, or nullopt when the outbox is not started
// or the journal failed (logged; the send goes on as designed).
std::optional<std::int64_t> OutboxRecord(std::string_view payload,
                                         std::string_view key,
                                         const UdpAddress& to);

// A notification of another kind, acknowledged with `key`, to pass on to
// `to`: recorded through the journal's group commit, then sent from the
// forward pool as designed. A full forward queue drops the send with the
// designed log line (the outbox may still send it later).
// REQUIRES: SetOutboxIntake has run.
void OutboxPassOn(const std::string& payload, const std::string& key,
                  const UdpAddress& to);

// An act-0 frame arrived from `from` with `key`: the notifications to it
// awaiting that key count as delivered (recorded through the intake's group
// commit). Nothing before StartOutbox. REQUIRES: SetOutboxIntake has run.
void OutboxAcknowledged(const UdpAddress& from, std::string_view key);

// The key the next node acknowledges `payload` with (gtid-lteid-stype of
// the payload); empty when the payload is not a JSON object. For a payload
// handed to sendNextNode ready-made; the node's own notifications and the
// passed-on ones come with their key.
std::string AckKeyOf(std::string_view payload);

}  // namespace prefer

#endif  // PREFER_NEXT_NODE_OUTBOX_H_
