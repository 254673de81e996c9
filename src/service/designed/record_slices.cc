#include "service/designed/record_slices.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "common/status.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongodb_sim.h"
#include "platform/executor.h"
#include "platform/guard.h"
#include "platform/keyed_mutex.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "platform/task_group.h"
#include "service/collections.h"
#include "service/pool_size.h"
#include "service/designed/preferred.h"
#include "service/range_walk.h"
#include "service/record_merge.h"
#include "service/scoring.h"

namespace prefer {
namespace {

// What the processing of one record came to: its outcome, and its score once
// it was scored. A record whose processing failed is no Handled: the failure
// says why.
struct Handled {
  RecordOutcome outcome = RecordOutcome::kScored;
  std::int64_t score = 0;
  bool gone = false;  // read again, and "bidding" no longer holds it
};

Status ScoreNotStored() { return Status::Error("prefer_score not stored"); }

// Processes one record read from "bidding". Failed when a store read or write
// failed; the record is then processed again later.
Result<Handled> HandleRecord(const BatchContext& ctx, Document read) {
  const std::string id = BsonIdToSId(read.Get("_id"));
  MergedRecord merged = MergeRecord(ctx, std::move(read));
  if (merged.outcome == RecordOutcome::kFailed) return merged.status;
  if (merged.outcome != RecordOutcome::kScored) {
    Log({Value(merged.skip), Value(id)});
    return Handled{merged.outcome};
  }
  Document& record = merged.record;
  // Everything stored for one duplicate group happens under the group's
  // lock, this record's own score included: otherwise a member task of
  // another call could store this record's score between this score and
  // this record's decision.
  KeyedMutex::Guard group = LockGroup(ctx, record);
  const std::int64_t score = ScoreInMemory(ctx, record);
  // A score that was not stored counts as a failure: the record is scored
  // again later, and its group is left to that later call. A score of -1
  // has no preference step: it is stored alone.
  if (!StoreScore(ctx, record.Get("_id"), score)) return ScoreNotStored();
  if (score == -1) return Handled{RecordOutcome::kScoredOnly, score};
  Status preferred = PreferredLocked(ctx, record, score, group);
  if (!preferred.ok()) return preferred;
  return Handled{RecordOutcome::kScored, score};
}

// The records whose processing failed, to be processed again; appended to by
// the workers.
class FailedList {
 public:
  void Add(FailedRecord failed) {
    MutexLock hold(&mu_);
    failed_.push_back(std::move(failed));
  }
  bool Any() {
    MutexLock hold(&mu_);
    return !failed_.empty();
  }
  std::vector<FailedRecord> Take() {
    MutexLock hold(&mu_);
    return std::exchange(failed_, {});
  }

 private:
  Mutex mu_;
  std::vector<FailedRecord> failed_ GUARDED_BY(mu_);
};

class RecordSlices final : public SliceStrategy {
 public:
  explicit RecordSlices(const BatchContext& ctx)
      : ctx_(ctx),
        pool_size_(PoolSizeAtLeastOne("scoringPoolSize")),
        pool_("scoring", static_cast<std::size_t>(pool_size_),
              static_cast<std::size_t>(pool_size_)),
        group_(pool_, pool_size_) {}

  std::optional<Value> StartAfter(const Document&) override {
    return std::nullopt;
  }

  void Open(const Document& query, const std::optional<Value>& last) override {
    iter_.emplace(OpenRangeWalk(ctx_, RangeAfter(query, last)));
  }

  Result<std::vector<Document>> Next() override {
    std::vector<Document> slice(1);
    const IterStep step = iter_->NextStep(slice.front());
    if (step == IterStep::kFailed) {
      return Status::Unavailable(iter_->status().message());
    }
    if (step == IterStep::kEnd) slice.clear();
    return slice;
  }

  // While every slot is taken the cursor is not read.
  void Process(std::vector<Document> slice, const std::string&) override {
    for (Document& record : slice) Dispatch(std::move(record), false);
  }

  std::vector<FailedRecord> TakeFailed() override {
    group_.Wait();
    return failed_.Take();
  }

  // In order; a pass stops handing out records at the first failure: the
  // store is then likely still down, and the rest waits for the next pass.
  std::vector<FailedRecord> ProcessAgain(
      const std::vector<FailedRecord>& pending) override {
    std::size_t next = 0;
    for (; next < pending.size() && !StopRequested(); ++next) {
      Dispatch(Document{{"_id", pending[next].id}}, true);
      // Workers still running may fail after this check; they are listed
      // and taken up by the next pass.
      if (failed_.Any()) {
        ++next;
        break;
      }
    }
    std::vector<FailedRecord> rest = TakeFailed();
    rest.insert(rest.end(),
                pending.begin() + static_cast<std::ptrdiff_t>(next),
                pending.end());
    return rest;
  }

 private:
  // Hands `record` (read from "bidding") to a worker, waiting while every
  // slot is taken. With `reread`, the worker first reads the record anew
  // (only its `_id` is given): a record processed again is taken as it is
  // stored now. A worker that cannot be started fails the record.
  void Dispatch(Document record, bool reread) {
    const Value id = record.Get("_id");
    try {
      group_.Spawn([this, reread, record = std::move(record)]() mutable {
        Run(std::move(record), reread);
      });
    } catch (...) {
      const AbandonReason why = FailureOf(std::current_exception());
      Log({Value(BsonIdToSId(id)), "处理出错，已跳过"});
      NoteFailed(BsonIdToSId(id), "no worker could be started");
      failed_.Add({id, why});
    }
  }

  // One record's processing on a worker; a failure that escapes it fails the
  // record alone.
  void Run(Document record, bool reread) {
    const Value id_value = record.Get("_id");
    const std::string id = BsonIdToSId(id_value);
    Result<Handled> handled = Status::Error("processing raised a failure");
    AbandonReason why = AbandonReason::kStore;
    const bool finished = RunGuarded([&] {
      try {
        handled = Process(std::move(record), reread, id_value);
      } catch (...) {
        why = FailureOf(std::current_exception());
        throw;
      }
    });
    if (!finished) {
      // A failure that escaped the record's processing: the record was not
      // processed, so it is listed to be processed again.
      Log({Value(id), "处理出错，已跳过"});
      handled = Status::Error("processing raised a failure");
    }
    if (!handled.ok()) {
      NoteFailed(id, handled.status().message());
      failed_.Add({id_value, why});
      return;
    }
    if (handled->gone) {
      NoteGoneFromBidding(id);
      return;
    }
    CountOutcome(handled->outcome, handled->score);
  }

  Result<Handled> Process(Document record, bool reread,
                          const Value& id_value) {
    if (reread) {
      Result<Document> read = ctx_.Main()->FindOneByField(
          kBiddingCollection, Value(Document{{"_id", id_value}}),
          Value(biddingSelectFields()));
      if (!read.ok()) return Status::Error(read.status().message());
      record = std::move(*read);
    }
    if (record.empty()) return Handled{RecordOutcome::kNoExtraction, 0, true};
    return HandleRecord(ctx_, std::move(record));
  }

  const BatchContext& ctx_;
  const std::int64_t pool_size_;
  std::optional<MgoIter> iter_;
  FailedList failed_;
  // The pool only lends the workers threads, and never holds more queued
  // records than the group lets run. The group is declared last, so that
  // destruction waits for running workers before anything they use goes.
  Executor pool_;
  TaskGroup group_;
};

}  // namespace

std::unique_ptr<SliceStrategy> MakeRecordSlices(const BatchContext& ctx) {
  return std::make_unique<RecordSlices>(ctx);
}

}  // namespace prefer
