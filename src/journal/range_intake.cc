/*
 * Gathers ranges, notifications and acknowledgements from many threads in three queues and lets
 * one thread commit each group through Journal::Commit. A submit adds its entry under the mutex
 * and wakes the thread; Run swaps the queues out, commits without the mutex and then answers each
 * entry by its position in the result lists. A failed commit is reported to every callback of its
 * group. The destructor sets the stop flag and joins, and Run returns only once the queues are
 * empty.
 */
#include "journal/range_intake.h"

#include <chrono>

#include "platform/thread_top.h"

namespace prefer {

// A limit of 0 is raised to 1; otherwise a submit would wait for space even with nothing queued.
RangeIntake::RangeIntake(Journal& journal, std::size_t max_pending)
    : journal_(journal),
      max_pending_(max_pending > 0 ? max_pending : 1),
      writer_([this] { Run(); }) {}

RangeIntake::~RangeIntake() {
  {
    MutexLock hold(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  if (writer_.joinable()) writer_.join();
}

// Many entries of one kind hold back the other kinds as well, because Waiting() adds up the three
// queues.
void RangeIntake::Submit(RangeArrival arrival, Done done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    pending_.emplace_back(std::move(arrival), std::move(done));
  }
  work_.Signal();
}

void RangeIntake::SubmitNotification(NotificationArrival n,
                                     NotificationDone done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    notes_.emplace_back(std::move(n), std::move(done));
  }
  work_.Signal();
}

void RangeIntake::SubmitDelivery(DeliveryArrival d, DeliveryDone done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    deliveries_.emplace_back(std::move(d), std::move(done));
  }
  work_.Signal();
}

void RangeIntake::Run() {
  for (;;) {
    std::vector<std::pair<RangeArrival, Done>> group;
    std::vector<std::pair<NotificationArrival, NotificationDone>> notes;
    std::vector<std::pair<DeliveryArrival, DeliveryDone>> deliveries;
    {
      MutexLock hold(&mu_);
      while (Waiting() == 0 && !stopping_) work_.Wait(mu_);
      // Nothing waits at this point only after a stop, so entries queued before the stop still get
      // their commit.
      if (Waiting() == 0) return;
      group.swap(pending_);
      notes.swap(notes_);
      deliveries.swap(deliveries_);
    }
    // The swap frees the whole limit at once, so all blocked submitters are woken; each checks the
    // count again before it adds.
    space_.SignalAll();
    // A group that cannot be committed for want of memory is answered as a
    // failed commit, so every waiting caller hears of it.
    Result<JournalBatchResult> added = Status::Error("journal: not committed");
    RunRound("journal intake", "a group commit", [&] {
      JournalBatch batch;
      batch.ranges.reserve(group.size());
      for (auto& [arrival, done] : group) batch.ranges.push_back(arrival);
      batch.notifications.reserve(notes.size());
      for (auto& [n, done] : notes) batch.notifications.push_back(n);
      batch.deliveries.reserve(deliveries.size());
      for (auto& [d, done] : deliveries) batch.deliveries.push_back(d);
      added = journal_.Commit(batch, JournalNowMs());
    }, std::chrono::milliseconds(0));
    // Each answer on its own: one that fails does not keep the others back.
    for (std::size_t i = 0; i < group.size(); ++i) {
      Done& done = group[i].second;
      if (!done) continue;
      RunRound("journal intake", "answering a range", [&] {
        if (added.ok()) {
          // The index stays in range because a successful commit holds one admission for each
          // range, those already pending included.
          done(Result<Admission>(added->admissions[i]));
        } else {
          done(Result<Admission>(added.status()));
        }
      }, std::chrono::milliseconds(0));
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
      NotificationDone& done = notes[i].second;
      if (!done) continue;
      RunRound("journal intake", "answering a notification", [&] {
        if (added.ok() && i < added->ids.size()) {
          done(Result<std::int64_t>(added->ids[i]));
        } else {
          done(Result<std::int64_t>(
              added.ok() ? Status::Error("journal: no id") : added.status()));
        }
      }, std::chrono::milliseconds(0));
    }
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
      DeliveryDone& done = deliveries[i].second;
      if (!done) continue;
      RunRound("journal intake", "answering an acknowledgement", [&] {
        // A successful answer may carry the count 0, when the acknowledgement matched no pending
        // notification.
        if (added.ok() && i < added->delivered.size()) {
          done(Result<std::int64_t>(added->delivered[i]));
        } else {
          done(Result<std::int64_t>(added.ok()
                                        ? Status::Error("journal: no count")
                                        : added.status()));
        }
      }, std::chrono::milliseconds(0));
    }
  }
}

}  // namespace prefer
