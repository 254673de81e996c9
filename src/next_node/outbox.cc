#include "next_node/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/coercions.h"
#include "common/json_read.h"
#include "next_node/next_node.h"
#include "ops/journal_metrics.h"
#include "platform/backoff.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "runtime/node_tasks.h"
#include "udp/frame.h"

namespace prefer {

namespace {

constexpr std::int64_t kPauseCapMs = 60 * 1000;
// Longest sleep of the outbox thread: edits of its keys apply within it.
constexpr std::int64_t kLongestSleepMs = 60 * 1000;
constexpr std::int64_t kPruneEveryMs = 3600 * 1000;
// A destination that has acknowledged nothing is named in a warning at most
// this often, once its oldest notification is a minute old.
constexpr std::int64_t kSilentWarnEveryMs = 3600 * 1000;
constexpr std::int64_t kSilentWarnAfterMs = 60 * 1000;

std::int64_t MaxUndelivered() {
  return PositiveSettingInt(settings::kOutboxMaxUndelivered);
}

struct OutboxState {
  std::atomic<Journal*> journal{nullptr};
  // The group commit that records passed-on notifications and
  // acknowledgements; set at start-up, before the endpoint listens.
  std::atomic<RangeIntake*> intake{nullptr};
  Mutex mu;
  // Destinations that have acknowledged a notification of this node.
  std::set<std::string> answering GUARDED_BY(mu);
  // When each silent destination was last named in a warning.
  std::map<std::string, std::int64_t> warned GUARDED_BY(mu);
  // Set when notifications were recorded: the thread looks at once.
  bool wake GUARDED_BY(mu) = false;
  CondVar changed;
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

void Wake() {
  OutboxState& s = State();
  {
    MutexLock hold(&s.mu);
    s.wake = true;
  }
  s.changed.Signal();
}

// The next node as configured now, as "host:port"; empty when there is none
// (no lines are logged here: the sends log their own).
std::string ConfiguredNextNode() {
  const std::string addr = ConfigText(settings::kNextNodeAddr.path);
  const std::int64_t port = ConfigInt(settings::kNextNodePort.path);
  if (port < 1 || port > 65535) return "";
  const std::optional<UdpAddress> to =
      UdpAddress::FromNumeric(addr, static_cast<std::uint16_t>(port));
  return to ? to->ToString() : "";
}

// The pause after the `attempts`-th send: doubling from the configured
// pause, at most a minute.
std::int64_t PauseAfterMs(std::int64_t attempts) {
  // Within the declared bounds: the milliseconds made of it fit.
  const std::chrono::seconds first(
      PositiveSettingInt(settings::kOutboxRetryPause));
  return DoublingPause(first, attempts, std::chrono::milliseconds(kPauseCapMs))
      .count();
}

std::optional<UdpAddress> AddressOf(const std::string& destination) {
  const std::size_t colon = destination.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::int64_t port = 0;
  try {
    port = std::stoll(destination.substr(colon + 1));
  } catch (...) {  // std::stoll: no number there, or one out of range
  }
  if (port < 1 || port > 65535) return std::nullopt;
  std::string host = destination.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return UdpAddress::FromNumeric(host, static_cast<std::uint16_t>(port));
}

void GiveUp(Journal& journal, const NotificationEntry& n, std::int64_t now) {
  (void)journal.FailNotification(n.id, "not acknowledged in time");
  NotificationsGivenUp("max_age").Inc();
  Log({"outbox: notification", n.id, "to", n.destination,
       "not acknowledged after", (now - n.created_ms) / 1000,
       "s, given up:", n.payload});
}

// Gives up the oldest undelivered notifications beyond the cap, each with
// its line.
void EnforceCap(Journal& journal) {
  const std::int64_t cap = MaxUndelivered();
  Result<std::vector<NotificationEntry>> dropped = journal.GiveUpBeyond(
      cap, "more than outboxMaxUndelivered undelivered");
  if (!dropped.ok()) {
    Log({"outbox: cannot keep the undelivered under their cap:",
         dropped.status().message()});
    return;
  }
  for (const NotificationEntry& n : *dropped) {
    NotificationsGivenUp("cap").Inc();
    Log({"outbox: notification", n.id, "to", n.destination,
         "given up: more than", cap,
         "notifications undelivered (outboxMaxUndelivered):", n.payload});
  }
}

void SendDue(Journal& journal) {
  const std::int64_t now = JournalNowMs();
  Result<std::vector<NotificationEntry>> due = journal.DueNotifications(now);
  if (!due.ok()) {
    Log({"outbox: cannot read the journal:", due.status().message()});
    return;
  }
  const std::int64_t max_age_ms =
      PositiveSettingInt(settings::kOutboxMaxAge) * 1000;
  const std::string next_node = ConfiguredNextNode();
  std::set<std::string> postponed;
  // The sends of one pass are counted in one commit.
  std::vector<Journal::SendCount> counted;
  struct CountOnLeave {
    Journal& journal;
    std::vector<Journal::SendCount>& counted;
    ~CountOnLeave() {
      if (Status s = journal.CountSends(counted); !s.ok()) {
        Log({"outbox: sends not recorded:", s.message()});
      }
    }
  } count_on_leave{journal, counted};
  for (const NotificationEntry& n : *due) {
    if (StopRequested()) return;
    const std::int64_t give_up_at = n.created_ms + max_age_ms;
    if (now >= give_up_at) {
      GiveUp(journal, n, now);
      continue;
    }
    // The configured next node gets copies whether or not it has answered
    // before; another destination (the next node of an earlier
    // configuration) only once it has answered.
    if (n.destination != next_node && !Answers(n.destination)) {
      if (postponed.insert(n.destination).second) {
        (void)journal.Postpone(n.destination, now,
                               std::min(now + kPauseCapMs, give_up_at));
      }
      continue;
    }
    const std::optional<UdpAddress> to = AddressOf(n.destination);
    if (!to) {
      (void)journal.FailNotification(n.id, "destination is not an address");
      Log({"outbox: notification", n.id, "has no usable destination",
           n.destination});
      continue;
    }
    Log({"outbox: sending notification", n.id, "again to", n.destination,
         "attempt", n.attempts + 1});
    const bool sent = TransmitNotification(n.payload, *to);
    // The give-up is due on time, not at the next send after it.
    counted.push_back(Journal::SendCount{
        n.id,
        std::min(JournalNowMs() + PauseAfterMs(n.attempts + 1), give_up_at),
        sent ? "" : "send failed"});
  }
}

// Names a destination that has acknowledged nothing, with its backlog, at
// most once an hour.
void WarnOfSilentDestinations(Journal& journal, std::int64_t now) {
  Result<std::vector<DestinationBacklog>> backlog = journal.Backlog();
  if (!backlog.ok()) return;
  OutboxState& s = State();
  for (const DestinationBacklog& b : *backlog) {
    if (now - b.oldest_created_ms < kSilentWarnAfterMs) continue;
    {
      MutexLock hold(&s.mu);
      if (s.answering.count(b.destination) > 0) continue;
      auto it = s.warned.find(b.destination);
      if (it != s.warned.end() && now - it->second < kSilentWarnEveryMs) {
        continue;
      }
      s.warned[b.destination] = now;
    }
    Log({"outbox: warning: next node", b.destination,
         "has acknowledged no notification of this node;", b.count,
         "notifications undelivered, the oldest",
         (now - b.oldest_created_ms) / 1000, "s old"});
  }
}

void Prune(Journal& journal, std::int64_t now) {
  const std::int64_t keep =
      PositiveSettingInt(settings::kJournalRetention) * 1000;
  Result<std::int64_t> pruned = journal.Prune(now - keep);
  if (!pruned.ok()) {
    Log({"journal: prune failed:", pruned.status().message()});
  } else if (*pruned > 0) {
    Log({"journal: pruned", *pruned, "finished entries"});
  }
}

// Sleeps until the next notification is due, new ones were recorded, or at
// most a minute.
void SleepUntilDue(Journal& journal) {
  const std::int64_t now = JournalNowMs();
  std::int64_t wait = kLongestSleepMs;
  if (Result<std::int64_t> due = journal.NextDueMs(); due.ok()) {
    wait = std::clamp<std::int64_t>(*due - now, 0, kLongestSleepMs);
  }
  OutboxState& s = State();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  MutexLock hold(&s.mu);
  while (!s.wake) {
    if (!s.changed.WaitUntil(s.mu, deadline)) break;
  }
  s.wake = false;
}

void OutboxLoop(Journal& journal) {
  std::int64_t last_prune = 0;
  std::int64_t last_warn_look = 0;
  while (!StopRequested()) {
    EnforceCap(journal);
    SendDue(journal);
    const std::int64_t now = JournalNowMs();
    if (now - last_warn_look >= kSilentWarnAfterMs) {
      last_warn_look = now;
      WarnOfSilentDestinations(journal, now);
    }
    if (now - last_prune >= kPruneEveryMs) {
      last_prune = now;
      Prune(journal, now);
    }
    SleepUntilDue(journal);
  }
}

}  // namespace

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
  if (s.journal.load() != nullptr) return;
  if (Result<std::vector<std::string>> known =
          journal.AcknowledgingDestinations();
      known.ok()) {
    MutexLock hold(&s.mu);
    s.answering.insert(known->begin(), known->end());
  }
  s.journal.store(&journal);
  std::thread([&journal] { OutboxLoop(journal); }).detach();
}

void SetOutboxIntake(RangeIntake& intake) { State().intake.store(&intake); }

std::optional<std::int64_t> OutboxRecord(std::string_view payload,
                                         std::string_view key,
                                         const UdpAddress& to) {
  Journal* journal = State().journal.load();
  if (journal == nullptr) return std::nullopt;
  const std::int64_t now = JournalNowMs();
  Result<std::int64_t> id =
      journal->AddNotification(payload, to.ToString(), key, now,
                               now + PauseAfterMs(1));
  if (!id.ok()) {
    Log({"outbox: notification not recorded:", id.status().message()});
    return std::nullopt;
  }
  Wake();
  return *id;
}

void OutboxPassOn(const std::string& payload, const std::string& key,
                  const UdpAddress& to) {
  const std::int64_t now = JournalNowMs();
  State().intake.load()->SubmitNotification(
      NotificationArrival{payload, to.ToString(), key,
                          now + PauseAfterMs(1), /*passed=*/true},
      [payload, to](const Result<std::int64_t>& id) {
        if (!id.ok()) {
          Log({"outbox: notification not recorded:", id.status().message()});
        } else {
          Wake();
        }
        if (!PostForward(
                [payload, to] { TransmitNotification(payload, to); })) {
          Log({"forward queue full, notification not passed on:", payload});
        }
      });
}

namespace {

void Acknowledged(const std::string& destination,
                  const Result<std::int64_t>& n) {
  if (!n.ok()) {
    Log({"outbox: acknowledgement not recorded:", n.status().message()});
    return;
  }
  if (*n > 0) {
    OutboxState& s = State();
    MutexLock hold(&s.mu);
    s.answering.insert(destination);
  }
}

}  // namespace

void OutboxAcknowledged(const UdpAddress& from, std::string_view key) {
  if (State().journal.load() == nullptr) return;
  const std::string destination = from.ToString();
  // Through the intake's group commit: a flood of acknowledgements costs one
  // commit per group, never one per frame on the receive path.
  State().intake.load()->SubmitDelivery(
      DeliveryArrival{destination, std::string(key)},
      [destination](const Result<std::int64_t>& n) {
        Acknowledged(destination, n);
      });
}

}  // namespace prefer
