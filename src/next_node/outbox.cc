#include "next_node/outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/coercions.h"
#include "next_node/next_node.h"
#include "ops/journal_metrics.h"
#include "platform/backoff.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "platform/thread_top.h"
#include "udp/frame.h"

namespace prefer {

namespace {

constexpr std::int64_t kPauseCapMs = 60 * 1000;
// Longest sleep of the outbox thread: edits of its keys apply within it.
constexpr std::int64_t kLongestSleepMs = 60 * 1000;
// A destination that has acknowledged nothing is named in a warning at most
// this often, once its oldest notification is a minute old.
constexpr std::int64_t kSilentWarnEveryMs = 3600 * 1000;
constexpr std::int64_t kSilentWarnAfterMs = 60 * 1000;

std::int64_t MaxUndelivered() {
  return PositiveSettingInt(settings::kOutboxMaxUndelivered);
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

// Where a recorded notification goes; nullopt when its row holds no usable
// address.
std::optional<UdpAddress> DestinationOf(const NotificationEntry& n) {
  if (n.port < 1 || n.port > 65535) return std::nullopt;
  return UdpAddress::FromNumeric(n.host, static_cast<std::uint16_t>(n.port));
}

// What the journal records of `n`, to be sent to `to`.
NotificationArrival ArrivalOf(Notification n, const UdpAddress& to,
                              std::int64_t next_attempt_ms, bool passed) {
  return NotificationArrival{std::move(n),    to.ToString(), to.Host(),
                             to.port(),       next_attempt_ms, passed};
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

}  // namespace

void Outbox::SendDue() {
  Journal& journal = journal_;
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
    if (StopRequested() || Stopping()) return;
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
    const std::optional<UdpAddress> to = DestinationOf(n);
    if (!to) {
      (void)journal.FailNotification(n.id, "destination is not an address");
      Log({"outbox: notification", n.id, "has no usable destination",
           n.destination});
      continue;
    }
    Log({"outbox: sending notification", n.id, "again to", n.destination,
         "attempt", n.attempts + 1});
    const bool sent = Transmit(n.payload, *to);
    // The give-up is due on time, not at the next send after it.
    counted.push_back(Journal::SendCount{
        n.id,
        std::min(JournalNowMs() + PauseAfterMs(n.attempts + 1), give_up_at),
        sent ? "" : "send failed"});
  }
}

// Names a destination that has acknowledged nothing, with its backlog, at
// most once an hour.
void Outbox::WarnOfSilentDestinations(std::int64_t now) {
  Result<std::vector<DestinationBacklog>> backlog = journal_.Backlog();
  if (!backlog.ok()) return;
  for (const DestinationBacklog& b : *backlog) {
    if (now - b.oldest_created_ms < kSilentWarnAfterMs) continue;
    {
      MutexLock hold(&mu_);
      if (answering_.count(b.destination) > 0) continue;
      auto it = warned_.find(b.destination);
      if (it != warned_.end() && now - it->second < kSilentWarnEveryMs) {
        continue;
      }
      warned_[b.destination] = now;
    }
    Log({"outbox: warning: next node", b.destination,
         "has acknowledged no notification of this node;", b.count,
         "notifications undelivered, the oldest",
         (now - b.oldest_created_ms) / 1000, "s old"});
  }
}

// Sleeps until the next notification is due, new ones were recorded, or at
// most a minute.
void Outbox::SleepUntilDue() {
  const std::int64_t now = JournalNowMs();
  std::int64_t wait = kLongestSleepMs;
  if (Result<std::int64_t> due = journal_.NextDueMs(); due.ok()) {
    wait = std::clamp<std::int64_t>(*due - now, 0, kLongestSleepMs);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  MutexLock hold(&mu_);
  while (!wake_ && !stopping_) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  wake_ = false;
}

bool Outbox::Stopping() {
  MutexLock hold(&mu_);
  return stopping_;
}

void Outbox::Loop() {
  std::int64_t last_warn_look = 0;
  while (!StopRequested() && !Stopping()) {
    RunRound("outbox", "a round of sends", [&] {
      EnforceCap(journal_);
      SendDue();
      const std::int64_t now = JournalNowMs();
      if (now - last_warn_look >= kSilentWarnAfterMs) {
        last_warn_look = now;
        WarnOfSilentDestinations(now);
      }
      SleepUntilDue();
    });
  }
}

bool Outbox::Answers(const std::string& destination) {
  MutexLock hold(&mu_);
  return answering_.count(destination) > 0;
}

void Outbox::Wake() {
  {
    MutexLock hold(&mu_);
    wake_ = true;
  }
  changed_.Signal();
}

Outbox::Outbox(Journal& journal, JournalWriter& writer, UdpClient& endpoint,
               Executor* forward)
    : journal_(journal),
      writer_(writer),
      endpoint_(endpoint),
      forward_(forward) {}

Outbox::~Outbox() { Stop(); }

void Outbox::Stop() {
  {
    MutexLock hold(&mu_);
    stopping_ = true;
  }
  changed_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

bool Outbox::Transmit(std::string_view payload, const UdpAddress& to) {
  return TransmitNotification(endpoint_, payload, to);
}

void Outbox::Start() {
  if (started_.load()) return;
  if (Result<std::vector<std::string>> known =
          journal_.AcknowledgingDestinations();
      known.ok()) {
    MutexLock hold(&mu_);
    answering_.insert(known->begin(), known->end());
  }
  started_.store(true);
  thread_ = std::thread([this] { Loop(); });
}

Status Outbox::RecordAnnouncement(std::int64_t seq, const Notification& n,
                                  const std::optional<UdpAddress>& to) {
  if (!to || !started_.load()) {
    return journal_.SetRangeState(seq, RangeState::kAnnounced, JournalNowMs());
  }
  NotificationArrival arrival =
      ArrivalOf(n, *to, JournalNowMs() + PauseAfterMs(1), /*passed=*/false);
  arrival.announces = seq;
  Result<std::int64_t> id = writer_.AddNotification(std::move(arrival));
  if (!id.ok()) return id.status();
  Wake();
  return Status::Ok();
}

void Outbox::PassOn(Notification n, const UdpAddress& to) {
  std::string payload = n.payload;
  writer_.SubmitNotification(
      ArrivalOf(std::move(n), to, JournalNowMs() + PauseAfterMs(1),
                /*passed=*/true),
      [this, payload, to](const Result<std::int64_t>& id) {
        if (!id.ok()) {
          Log({"outbox: notification not recorded:", id.status().message()});
        } else {
          Wake();
        }
        // The forward pool's queue is bounded and never waited on: its
        // sends are retried for up to 5 s each, and a flood must not stall
        // the handlers that acknowledge.
        if (forward_ == nullptr) {
          Transmit(payload, to);
        } else if (!forward_->TrySubmit(
                       [this, payload, to] { Transmit(payload, to); })) {
          Log({"forward queue full, notification not passed on:", payload});
        }
      });
}

void Outbox::Acknowledged(const UdpAddress& from, std::string_view key) {
  if (!started_.load()) return;
  const std::string destination = from.ToString();
  // Through the writer's group commit: a flood of acknowledgements costs one
  // commit per group, never one per frame on the receive path.
  writer_.SubmitDelivery(
      DeliveryArrival{destination, std::string(key)},
      [this, destination](const Result<std::int64_t>& n) {
        if (!n.ok()) {
          Log({"outbox: acknowledgement not recorded:",
               n.status().message()});
          return;
        }
        if (*n > 0) {
          MutexLock hold(&mu_);
          answering_.insert(destination);
        }
      });
}

}  // namespace prefer
