// JournalWriter: the one writer of the journal's new rows. Frame handlers
// and the outbox submit arriving "bidding" ranges, notifications (the node's
// own and those it passes on) and the next node's acknowledgements; one
// writer thread records everything waiting at that moment in one commit
// (Journal::Commit) and then calls each one's `done` (on the writer thread,
// in submission order), so a flood shares its disk syncs and an
// acknowledgement follows its range's commit closely. Submit may be called
// from any thread; it waits only while `max_pending` entries wait for their
// commit. The destructor commits what was submitted and joins the writer
// thread. The journal must outlive the writer.
#ifndef PREFER_JOURNAL_JOURNAL_WRITER_H_
#define PREFER_JOURNAL_JOURNAL_WRITER_H_

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "platform/mutex.h"

namespace prefer {

class JournalWriter {
 public:
  // Called once the range is recorded (or its commit failed).
  using RangeDone = std::function<void(const Result<Admission>&)>;
  // Called once the notification is recorded, with its id.
  using NotificationDone = std::function<void(const Result<std::int64_t>&)>;
  // Called once the acknowledgement is recorded, with how many pending
  // notifications it delivered.
  using DeliveryDone = std::function<void(const Result<std::int64_t>&)>;

  explicit JournalWriter(Journal& journal, std::size_t max_pending = 4096);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void SubmitRange(RangeArrival arrival, RangeDone done) EXCLUDES(mu_);
  void SubmitNotification(NotificationArrival n, NotificationDone done)
      EXCLUDES(mu_);
  void SubmitDelivery(DeliveryArrival d, DeliveryDone done) EXCLUDES(mu_);

  // Records the notification in the next group commit and waits for it; its
  // id. On the writer thread itself (a `done` callback), or once the writer
  // stops, it commits on its own.
  Result<std::int64_t> AddNotification(NotificationArrival n) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  std::size_t Waiting() const REQUIRES(mu_) {
    return ranges_.size() + notes_.size() + deliveries_.size();
  }

  Journal& journal_;
  const std::size_t max_pending_;
  Mutex mu_;  // guards the waiting entries and the stop flag
  CondVar work_;
  CondVar space_;
  std::vector<std::pair<RangeArrival, RangeDone>> ranges_ GUARDED_BY(mu_);
  std::vector<std::pair<NotificationArrival, NotificationDone>> notes_
      GUARDED_BY(mu_);
  std::vector<std::pair<DeliveryArrival, DeliveryDone>> deliveries_
      GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace prefer

#endif  // PREFER_JOURNAL_JOURNAL_WRITER_H_
