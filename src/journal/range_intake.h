// RangeIntake: the group-commit writer in front of the journal. Frame
// handlers submit arriving "bidding" ranges, notifications to pass on and
// the next node's acknowledgements;
// one writer thread records everything waiting at that moment in one commit
// and then calls each one's `done` (on the writer thread, in submission
// order), so a flood shares its disk syncs and an acknowledgement follows its
// range's commit closely. Submit may be called from any thread; it waits
// only while `max_pending` entries wait for their commit. The destructor
// commits what was submitted and joins the writer. The journal must outlive the intake.
#ifndef PREFER_JOURNAL_RANGE_INTAKE_H_
#define PREFER_JOURNAL_RANGE_INTAKE_H_

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "platform/mutex.h"

namespace prefer {

class RangeIntake {
 public:
  // Called once the range is recorded (or its commit failed).
  using Done = std::function<void(const Result<Admission>&)>;

  explicit RangeIntake(Journal& journal, std::size_t max_pending = 4096);
  ~RangeIntake();
  RangeIntake(const RangeIntake&) = delete;
  RangeIntake& operator=(const RangeIntake&) = delete;

  // Called once the notification is recorded, with its id.
  using NotificationDone = std::function<void(const Result<std::int64_t>&)>;

  // Called once the acknowledgement is recorded, with how many pending
  // notifications it delivered.
  using DeliveryDone = std::function<void(const Result<std::int64_t>&)>;

  void Submit(RangeArrival arrival, Done done) EXCLUDES(mu_);
  void SubmitNotification(NotificationArrival n, NotificationDone done)
      EXCLUDES(mu_);
  void SubmitDelivery(DeliveryArrival d, DeliveryDone done) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Journal& journal_;
  const std::size_t max_pending_;
  Mutex mu_;  // guards the waiting ranges and the stop flag
  CondVar work_;
  CondVar space_;
  std::size_t Waiting() const REQUIRES(mu_) {
    return pending_.size() + notes_.size() + deliveries_.size();
  }

  std::vector<std::pair<RangeArrival, Done>> pending_ GUARDED_BY(mu_);
  std::vector<std::pair<NotificationArrival, NotificationDone>> notes_
      GUARDED_BY(mu_);
  std::vector<std::pair<DeliveryArrival, DeliveryDone>> deliveries_
      GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace prefer

#endif  // PREFER_JOURNAL_RANGE_INTAKE_H_
