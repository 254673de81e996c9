#include "journal/range_intake.h"

namespace prefer {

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

void RangeIntake::Submit(RangeArrival arrival, Done done) {
  {
    MutexLock hold(&mu_);
    while (pending_.size() >= max_pending_ && !stopping_) space_.Wait(mu_);
    pending_.emplace_back(std::move(arrival), std::move(done));
  }
  work_.Signal();
}

void RangeIntake::Run() {
  for (;;) {
    std::vector<std::pair<RangeArrival, Done>> group;
    {
      MutexLock hold(&mu_);
      while (pending_.empty() && !stopping_) work_.Wait(mu_);
      if (pending_.empty()) return;
      group.swap(pending_);
    }
    space_.SignalAll();
    std::vector<RangeArrival> arrivals;
    arrivals.reserve(group.size());
    for (auto& [arrival, done] : group) arrivals.push_back(arrival);
    const Result<std::vector<Admission>> added =
        journal_.AddRanges(arrivals, JournalNowMs());
    for (std::size_t i = 0; i < group.size(); ++i) {
      Done& done = group[i].second;
      if (!done) continue;
      if (added.ok()) {
        done(Result<Admission>((*added)[i]));
      } else {
        done(Result<Admission>(added.status()));
      }
    }
  }
}

}  // namespace prefer
