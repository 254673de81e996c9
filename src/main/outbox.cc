/*
 * Keeps notifications for the next node in the journal and sends them again until they are
 * acknowledged or too old. OutboxRecord and OutboxPassOn store a notification with the time of its
 * first repeat; the thread started by StartOutbox looks for due entries and SendDue repeats,
 * postpones or fails them. OutboxAcknowledged marks entries delivered and adds the peer to
 * `answering`, the set that decides who gets repeats at all.
 */
#include "main/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/coercions.h"
#include "common/json_read.h"
#include "main/node_state.h"
#include "main/node_tasks.h"
#include "main/process_udp_msg.h"
#include "main/range_runner.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "udp/frame.h"

namespace prefer {

namespace {

constexpr std::int64_t kDefaultPauseS = 1;
constexpr std::int64_t kPauseCapMs = 60 * 1000;
constexpr std::int64_t kDefaultMaxAgeS = 24 * 3600;
constexpr std::int64_t kDefaultRetentionS = 7 * 24 * 3600;
constexpr std::chrono::milliseconds kTick{200};
constexpr std::int64_t kPruneEveryMs = 3600 * 1000;

// A positive number of seconds from the configuration, or `fallback`.
std::int64_t SecondsKey(std::string_view key, std::int64_t fallback) {
  try {
    // Within the declared bounds: the milliseconds made of it must fit.
    const Setting* declared = FindSetting(key);
    const std::int64_t v =
        declared != nullptr ? SettingInt(*declared) : ConfigInt(key);
    // Zero and negative values count as unset, so no pause or age limit made from the result is
    // zero.
    return v > 0 ? v : fallback;
  } catch (const ConfigError&) {
    return fallback;
  }
}

struct OutboxState {
  // Null until StartOutbox has run; atomic because it is read without `mu`.
  std::atomic<Journal*> journal{nullptr};
  Mutex mu;
  // Destinations that have acknowledged a notification of this node.
  std::set<std::string> answering GUARDED_BY(mu);
};

OutboxState& State() {
  static OutboxState* const state = new OutboxState;  // never freed
  return *state;
}

bool Answers(const std::string& destination) {
  OutboxState& s = State();
  MutexLock hold(&s.mu);
  return s.answering.count(destination) > 0;
}

// The pause after the `attempts`-th send: doubling from the configured
// pause, at most a minute.
std::int64_t PauseAfterMs(std::int64_t attempts) {
  std::int64_t pause =
      SecondsKey(settings::kOutboxRetryPause.path, kDefaultPauseS) * 1000;
  // With a pause of 1 s, attempts 1, 2 and 6 give 1, 2 and 32 s, and attempt 7 gives 64 s, cut to
  // 60. Leaving the loop at the cap also keeps the doubling from overflowing, however high the
  // attempts.
  for (std::int64_t i = 1; i < attempts && pause < kPauseCapMs; ++i) {
    pause *= 2;
  }
  return std::min(pause, kPauseCapMs);
}

void SendDue(Journal& journal) {
  const std::int64_t now = JournalNowMs();
  Result<std::vector<NotificationEntry>> due = journal.DueNotifications(now);
  if (!due.ok()) {
    Log({"outbox: cannot read the journal:", due.status().message()});
    return;
  }
  const std::int64_t max_age_ms =
      SecondsKey(settings::kOutboxMaxAge.path, kDefaultMaxAgeS) * 1000;
  // Destinations already postponed in this pass: one Postpone call serves all the entries of a
  // destination.
  std::set<std::string> postponed;
  for (const NotificationEntry& n : *due) {
    // A send may take seconds, so a stop is looked for before each entry; the remaining ones stay
    // in the journal.
    if (StopRequested()) return;
    // Tested before the destination is looked at, so entries for a peer that never answers expire
    // as well.
    if (now - n.created_ms >= max_age_ms) {
      (void)journal.FailNotification(n.id, "not acknowledged in time");
      Log({"outbox: notification", n.id, "to", n.destination,
           "not acknowledged after", (now - n.created_ms) / 1000,
           "s, given up:", n.payload});
      continue;
    }
    if (!Answers(n.destination)) {
      // A peer that never answered gets the designed sends only; look again
      // after the longest pause, in case it starts answering.
      if (postponed.insert(n.destination).second) {
        (void)journal.Postpone(n.destination, now, now + kPauseCapMs);
      }
      continue;
    }
    // The last colon separates the port, so colons within the address itself stay in the host
    // part.
    const std::size_t colon = n.destination.rfind(':');
    std::optional<UdpAddress> to;
    if (colon != std::string::npos) {
      std::int64_t port = 0;
      // stoll throws on text that is no number or too large; the port then stays 0 and fails the
      // range test below.
      try {
        port = std::stoll(n.destination.substr(colon + 1));
      } catch (...) {
      }
      if (port > 0 && port < 65536) {
        to = UdpAddress::FromNumeric(n.destination.substr(0, colon),
                                     static_cast<std::uint16_t>(port));
      }
    }
    // Repeating cannot mend such a destination, so the entry is ended instead of coming up on each
    // pass.
    if (!to) {
      (void)journal.FailNotification(n.id, "destination is not an address");
      Log({"outbox: notification", n.id, "has no usable destination",
           n.destination});
      continue;
    }
    Log({"outbox: sending notification", n.id, "again to", n.destination,
         "attempt", n.attempts + 1});
    // The attempt is counted whether or not the send worked, so failures lengthen the pause too.
    // The next time is taken from a fresh clock reading, because the send itself may have used up
    // seconds. An entry with 1 attempt so far is due again 2 s later when the configured pause is
    // 1 s.
    const bool sent = SendToNextNode(n.payload, *to);
    (void)journal.CountSend(n.id, JournalNowMs() + PauseAfterMs(n.attempts + 1),
                            sent ? "" : "send failed");
  }
}

void OutboxLoop(Journal& journal) {
  // Zero makes the first pass prune at once.
  std::int64_t last_prune = 0;
  while (!StopRequested()) {
    SendDue(journal);
    const std::int64_t now = JournalNowMs();
    if (now - last_prune >= kPruneEveryMs) {
      // Set before the outcome is known: after a failed prune the next try also waits the full
      // hour.
      last_prune = now;
      const std::int64_t keep =
          SecondsKey(settings::kJournalRetention.path, kDefaultRetentionS) *
          1000;
      Result<std::int64_t> pruned = journal.Prune(now - keep);
      if (!pruned.ok()) {
        Log({"journal: prune failed:", pruned.status().message()});
      } else if (*pruned > 0) {
        Log({"journal: pruned", *pruned, "finished entries"});
      }
    }
    SleepUnlessStopped(kTick);
  }
}

}  // namespace

// Builds the key from the same three fields that HandleNotification uses for its reply, so a
// peer's acknowledgement can be matched to the entry. A payload that is not a JSON object gives an
// empty key.
std::string AckKeyOf(std::string_view payload) {
  Result<Value> v =
      ParseJson(std::string(payload), JsonNumbers::kIntegersAndReals);
  if (!v.ok() || !v->is_document()) return "";
  const Document& doc = v->document();
  return NotificationKey(ObjToString(doc.Get("gtid")),
                     ObjToString(doc.Get("lteid")),
                     ObjToString(doc.Get("stype")));
}

void StartOutbox(Journal& journal) {
  OutboxState& s = State();
  // A second call must not start a second sending thread.
  if (s.journal.load() != nullptr) return;
  // Filled before the thread starts, so peers known from an earlier run get repeats from the first
  // pass on. If the read fails the set starts empty, and a peer enters it with its next matching
  // acknowledgement.
  if (Result<std::vector<std::string>> known =
          journal.AcknowledgingDestinations();
      known.ok()) {
    MutexLock hold(&s.mu);
    s.answering.insert(known->begin(), known->end());
  }
  s.journal.store(&journal);
  // The detached thread keeps a reference, so the journal must outlive it.
  std::thread([&journal] { OutboxLoop(journal); }).detach();
}

// Returns the entry's id, or nullopt when nothing was recorded; sendNextNode sends in either case.
// The first repeat falls due one pause from now, which leaves time for the first send to be
// acknowledged.
std::optional<std::int64_t> OutboxRecord(std::string_view payload,
                                         const UdpAddress& to) {
  Journal* journal = State().journal.load();
  if (journal == nullptr) return std::nullopt;
  const std::int64_t now = JournalNowMs();
  Result<std::int64_t> id =
      journal->AddNotification(payload, to.ToString(), AckKeyOf(payload), now,
                               now + PauseAfterMs(1));
  if (!id.ok()) {
    Log({"outbox: notification not recorded:", id.status().message()});
    return std::nullopt;
  }
  return *id;
}

// The send is posted from the callback, after recording has been tried, and goes ahead even when
// recording failed. Payload and address are captured by copy, so the callback does not depend on
// the caller's arguments.
void OutboxPassOn(const std::string& payload, const UdpAddress& to) {
  const std::int64_t now = JournalNowMs();
  RecordNotification(
      NotificationArrival{payload, to.ToString(), AckKeyOf(payload),
                          now + PauseAfterMs(1)},
      [payload, to](const Result<std::int64_t>& id) {
        if (!id.ok()) {
          Log({"outbox: notification not recorded:", id.status().message()});
        }
        if (!PostForward([payload, to] { SendToNextNode(payload, to); })) {
          Log({"forward queue full, notification not passed on:", payload});
        }
      });
}

void OutboxAcknowledged(const UdpAddress& from, std::string_view key) {
  OutboxState& s = State();
  Journal* journal = s.journal.load();
  if (journal == nullptr) return;
  const std::string destination = from.ToString();
  Result<std::int64_t> n =
      journal->MarkDelivered(destination, key, JournalNowMs());
  if (!n.ok()) {
    Log({"outbox: acknowledgement not recorded:", n.status().message()});
    return;
  }
  // Only a reply that matched an entry shows that the peer acknowledges; a stray reply does not
  // make it eligible for repeats.
  if (*n > 0) {
    MutexLock hold(&s.mu);
    s.answering.insert(destination);
  }
}

}  // namespace prefer
