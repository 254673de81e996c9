#include "service/batch_driver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "common/status.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongodb_sim.h"
#include "platform/config.h"
#include "platform/executor.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "platform/task_group.h"
#include "service/batch_context.h"
#include "service/batch_progress.h"
#include "service/collections.h"
#include "service/group_io.h"
#include "service/pool_size.h"
#include "service/preferred.h"
#include "service/range_chunk.h"
#include "service/range_resume.h"
#include "service/range_walk.h"
#include "service/record_merge.h"
#include "service/record_outcome.h"
#include "service/rule_config.h"
#include "service/scoring.h"
#include "service/site_cache.h"
#include "service/store_retry.h"
#include "service/tables.h"

namespace prefer {
namespace {

constexpr std::int64_t kProgressEvery = 5000;

// What the processing of one record came to: its outcome, and its score once
// it was scored. A record whose processing failed is no Handled: the failure
// says why.
struct Handled {
  RecordOutcome outcome = RecordOutcome::kScored;
  std::int64_t score = 0;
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
  KeyedMutex::Guard group = LockGroup(record);
  const std::int64_t score = ScoreInMemory(ctx, record);
  // A score that was not stored counts as a failure: the record is scored
  // again later, and its group is left to that later call.
  if (score == -1) {
    // No preference step follows: the score is stored alone.
    if (!StoreScore(ctx, record.Get("_id"), score)) return ScoreNotStored();
    return Handled{RecordOutcome::kScoredOnly, score};
  }
  std::unique_ptr<GroupIo> io = MakeGroupIo(ctx);
  if (!io->StoreScore(record.Get("_id"), score, /*own=*/true)) {
    return ScoreNotStored();
  }
  Status preferred = PreferredLocked(ctx, record, score, group, *io);
  if (!preferred.ok()) return preferred;
  return Handled{RecordOutcome::kScored, score};
}

// Counts one record's outcome in the batch's metrics, the same for a record
// of the designed walk and one of a chunk. A failed record is not done: it
// is processed again.
void CountOutcome(RecordOutcome outcome, std::int64_t score) {
  switch (outcome) {
    case RecordOutcome::kScored:
    case RecordOutcome::kScoredOnly:
      CountRecordScored(score);
      break;
    case RecordOutcome::kNoExtraction:
      CountRecordSkipped(SkipReason::kNoExtraction);
      break;
    case RecordOutcome::kDataging:
      CountRecordSkipped(SkipReason::kDataging);
      break;
    case RecordOutcome::kRepeatWithoutId:
      CountRecordSkipped(SkipReason::kRepeatWithoutId);
      break;
    case RecordOutcome::kFailed:
      CountRecordFailed();
      return;
  }
  CountRecordDone();
}

// The identifiers of the records whose processing failed, to be processed
// again; appended to by the workers.
class FailedRecords {
 public:
  void Add(Value id) {
    MutexLock hold(&mu_);
    ids_.push_back(std::move(id));
  }
  bool Any() {
    MutexLock hold(&mu_);
    return !ids_.empty();
  }
  std::vector<Value> Take() {
    MutexLock hold(&mu_);
    return std::exchange(ids_, {});
  }

 private:
  Mutex mu_;
  std::vector<Value> ids_ GUARDED_BY(mu_);
};

// The workers of one batch: a bounded pool of per-record workers and the
// list of records that failed.
class Workers {
 public:
  Workers(const BatchContext& ctx, std::int64_t pool_size)
      : ctx_(ctx),
        pool_("scoring", static_cast<std::size_t>(pool_size),
              static_cast<std::size_t>(pool_size)),
        group_(pool_, pool_size) {}

  // Hands `record` (read from "bidding") to a worker, waiting while every
  // slot is taken. With `reread`, the worker first reads the record anew
  // (only its `_id` is given): a record processed again is taken as it is
  // stored now.
  void Dispatch(Document record, bool reread) {
    group_.Spawn([this, reread, record = std::move(record)]() mutable {
      Run(std::move(record), reread);
    });
  }
  void WaitAll() { group_.Wait(); }
  FailedRecords& failed() { return failed_; }

 private:
  void Run(Document record, bool reread) {
    const Value id_value = record.Get("_id");
    const std::string id = BsonIdToSId(id_value);
    Result<Handled> handled = Status::Error("processing raised a failure");
    const bool finished = RunGuarded([&] {
      if (reread) {
        Result<Document> read = Reread(id_value);
        if (!read.ok()) {
          handled = read.status();
          return;
        }
        record = std::move(*read);
      }
      if (record.empty()) {
        handled = Handled{RecordOutcome::kNoExtraction};  // gone from "bidding"
        Log({"bidding中没有找到", Value(id)});
        return;
      }
      handled = HandleRecord(ctx_, std::move(record));
    });
    if (!finished) {
      // A failure that escaped the record's processing: the record was not
      // processed, so it is listed like a store failure.
      Log({Value(id), "处理出错，已跳过"});
      handled = Status::Error("processing raised a failure");
    }
    if (!handled.ok()) {
      Log({Value(id), "store error, record to be processed again:",
           handled.status().message()});
      failed_.Add(id_value);
      CountOutcome(RecordOutcome::kFailed, 0);
      return;
    }
    CountOutcome(handled->outcome, handled->score);
  }

  // The record with `_id` value `id` as "bidding" holds it now; empty when it
  // is gone. Failed when the read failed.
  Result<Document> Reread(const Value& id) const {
    Result<Document> found = ctx_.Main()->FindOneByField(
        kBiddingCollection, Value(Document{{"_id", id}}),
        Value(biddingSelectFields));
    if (!found.ok()) return Status::Error(found.status().message());
    return found;
  }

  const BatchContext& ctx_;
  FailedRecords failed_;
  // The pool only lends the workers threads, and never holds more queued
  // records than the group lets run. The group is declared last, so that
  // destruction waits for running workers before anything they use goes.
  Executor pool_;
  TaskGroup group_;
};

// The batch's start: the rule file reloaded, keeping the copy it read for
// the batch's context, and the site tables read, again while the store fails
// (scoring with site tables that lack profiles would give wrong scores).
// nullopt when the retry limit passed or a stop was requested; `outcome`
// then says which. The tables are written here, on the batch's own task,
// before any worker of the batch runs.
std::optional<BatchContext> StartBatch(const RangeResume* resume,
                                       std::chrono::seconds& retry_limit,
                                       BatchOutcome& outcome) {
  const WritingTables writing;
  BatchContext ctx;
  ctx.resume = resume;
  ctx.rules = ReloadRules();
  retry_limit = StoreRetryLimit();
  StoreRetry site_retry(retry_limit);
  while (!initSite(ctx)) {
    if (!site_retry.WaitBeforeRetry()) {
      outcome.end = StopRequested() ? BatchOutcome::End::kStopped
                                    : BatchOutcome::End::kAbandoned;
      return std::nullopt;
    }
  }
  // Said plainly, before the store's own "Invalid namespace" per operation.
  if (const std::string missing = StoresWithoutDatabase(); !missing.empty()) {
    Log({missing,
         "DbName is empty: every operation of this batch on it fails"});
  }
  ctx.store_batching = ConfigBool(settings::kStoreBatching.path);
  return ctx;
}

// Hands every record of `query` to the workers in `_id` order, counting them
// in `outcome`. A walk that fails is reopened after the last record handed
// out until the retry limit passes. True when the walk reached the end of the
// range.
bool WalkRange(const BatchContext& ctx, const Document& query,
               Workers& workers, std::chrono::seconds retry_limit,
               BatchOutcome& outcome) {
  StoreRetry walk_retry(retry_limit);
  std::optional<Value> last;
  while (!StopRequested()) {
    MgoIter iter = OpenRangeWalk(ctx, RangeAfter(query, last));
    for (;;) {
      if (StopRequested()) return false;
      Document record;
      const IterStep step = iter.NextStep(record);
      if (step == IterStep::kEnd) return true;
      if (step == IterStep::kFailed) {
        Log({"batch walk failed after",
             Value(outcome.last_id.empty() ? "the start of the range"
                                           : outcome.last_id),
             "error:", Value(iter.status().message())});
        break;
      }
      walk_retry.Progress();
      CountRecordRead();
      last = record.Get("_id");
      outcome.last_id = BsonIdToSId(*last);
      ++outcome.records;
      if (outcome.records % kProgressEvery == 0) {
        Log({"处理数据", Value(outcome.records)});
      }
      // While every slot is taken the cursor is not read.
      workers.Dispatch(std::move(record), false);
    }
    if (StopRequested() || !walk_retry.WaitBeforeRetry()) return false;
  }
  return false;
}

// The records that failed, again, in order, until none fails or the limit
// passes. A pass stops handing out records at the first failure: the store
// is then likely still down, and the rest waits for the next pass. Returns
// the records still failing.
std::vector<Value> RetryFailed(Workers& workers, std::vector<Value> pending,
                               std::chrono::seconds retry_limit) {
  StoreRetry record_retry(retry_limit);
  while (!pending.empty() && !StopRequested()) {
    Log({"processing again records that failed:",
         Value(static_cast<std::int64_t>(pending.size()))});
    std::size_t next = 0;
    for (; next < pending.size() && !StopRequested(); ++next) {
      workers.Dispatch(Document{{"_id", pending[next]}}, true);
      // Workers still running may fail after this check; they are listed
      // and taken up by the next pass.
      if (workers.failed().Any()) {
        ++next;
        break;
      }
    }
    workers.WaitAll();
    std::vector<Value> rest = workers.failed().Take();
    rest.insert(rest.end(), pending.begin() + static_cast<std::ptrdiff_t>(next),
                pending.end());
    if (rest.size() < pending.size()) record_retry.Progress();
    pending = std::move(rest);
    if (pending.empty() || !record_retry.WaitBeforeRetry()) break;
  }
  return pending;
}

// Counts what a chunk came to, and lists its failed records in `failed`.
void CountChunk(const ChunkOutcome& chunk, std::vector<Value>& failed) {
  for (const ChunkRecord& rec : chunk.records) {
    if (rec.outcome == RecordOutcome::kFailed) {
      Log({Value(BsonIdToSId(rec.id)),
           "store error, record to be processed again:",
           rec.failure.message()});
      failed.push_back(rec.id);
    }
    CountOutcome(rec.outcome, rec.score);
  }
}

// Resolves `records` (in `_id` order) a chunk at a time; the failed ones
// are added to `failed`. Between chunks an orderly stop ends it: the
// records not handed out are added to `failed` too. Each chunk takes its
// own records out of `records` and no other: the records after it stay
// where they are until their own chunk.
void ResolveInChunks(const BatchContext& ctx, std::vector<Document> records,
                     const ChunkLimits& limits, std::vector<Value>& failed) {
  std::size_t at = 0;
  while (at < records.size()) {
    if (StopRequested()) {
      for (; at < records.size(); ++at) failed.push_back(records[at].Get("_id"));
      return;
    }
    const std::size_t n = ChunkPrefix(
        std::span<const Document>(records).subspan(at), limits);
    const auto first = records.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<Document> chunk(
        std::make_move_iterator(first),
        std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    at += n;
    CountChunk(ResolveChunk(ctx, std::move(chunk), limits), failed);
  }
}

// How a batch ended, in either mode: announced unless its walk stopped short
// or records are still failed, then stopped or abandoned by whether a stop
// was asked for. Writes the designed closing line.
BatchOutcome EndBatch(BatchOutcome outcome, bool walked, std::size_t failed) {
  outcome.failed = static_cast<std::int64_t>(failed);
  if (!walked || failed > 0) {
    outcome.end = StopRequested() ? BatchOutcome::End::kStopped
                                  : BatchOutcome::End::kAbandoned;
  }
  Log({"over。。。", Value(outcome.records)});
  return outcome;
}

// Where the chunk walk of `query` starts: after the resume point of the
// range's earlier run, when one was recorded and lies inside the range
// (logged), else at the range's beginning (nullopt).
std::optional<Value> ResumePoint(const Document& query,
                                 const RangeResume* resume) {
  if (resume == nullptr || resume->after.empty()) return std::nullopt;
  const Value& id = query.Get("_id");
  if (!id.is_document() || !id.document().Holds("$gte") ||
      !id.document().Holds("$lte")) {
    return std::nullopt;
  }
  const std::optional<ObjectId> after = ParseObjectId(resume->after);
  const std::string first = BsonIdToSId(id.document().Get("$gte"));
  if (!after || resume->after < first) {
    Log({"resume point", Value(resume->after),
         "is not inside the range: the range starts from its beginning"});
    return std::nullopt;
  }
  Log({"range resumes after its last finished chunk: records after",
       Value(resume->after), "are processed, the ones up to it were done "
       "before the restart"});
  return Value(*after);
}

// The records of `query` resolved a chunk at a time ("storeBatching"): each
// chunk read in one reply after the last record handed out, resolved as a
// set, then the records that failed read again and resolved again, in
// chunks, with the same pauses and limit as the per-record way.
BatchOutcome RunChunkedBatch(const Document& query, const BatchContext& ctx,
                             std::chrono::seconds retry_limit,
                             BatchOutcome outcome) {
  const ChunkLimits limits = ChunkLimitsFromConfig();
  std::vector<Value> pending;
  bool walked = false;
  const RangeResume* resume = ctx.resume;
  {
    StoreRetry walk_retry(retry_limit);
    std::optional<Value> last = ResumePoint(query, resume);
    if (last) {
      outcome.resumed_after = BsonIdToSId(*last);
      outcome.last_id = outcome.resumed_after;  // reached before the restart
      NoteBatchResumedAfter(outcome.resumed_after);
    }
    bool record_failed = false;
    while (!StopRequested()) {
      Result<std::vector<Document>> read =
          ReadRangeChunk(ctx, query, last, limits.records);
      if (!read.ok()) {
        Log({"batch walk failed after",
             Value(outcome.last_id.empty() ? "the start of the range"
                                           : outcome.last_id),
             "error:", Value(read.status().message())});
        if (!walk_retry.WaitBeforeRetry()) break;
        continue;
      }
      walk_retry.Progress();
      std::vector<Document> records = std::move(*read);
      if (records.empty()) {
        walked = true;
        break;
      }
      records.resize(ChunkPrefix(records, limits));
      last = records.back().Get("_id");
      for (std::size_t i = 0; i < records.size(); ++i) {
        CountRecordRead();
        ++outcome.records;
        if (outcome.records % kProgressEvery == 0) {
          Log({"处理数据", Value(outcome.records)});
        }
      }
      outcome.last_id = BsonIdToSId(*last);
      CountChunk(ResolveChunk(ctx, std::move(records), limits), pending);
      // The resume point moves only while nothing before it waits for a
      // retry: a failed record of this chunk or of an earlier one holds it.
      if (pending.empty() && resume != nullptr && resume->record) {
        const Status s = resume->record(outcome.last_id);
        if (!s.ok() && !record_failed) {
          Log({"journal: cannot record the chunk finished up to",
               Value(outcome.last_id + ":"), Value(s.message() + ";"),
               "a restart repeats the chunks after the last point recorded"});
        }
        record_failed = !s.ok();
      }
    }
  }
  if (walked) {
    StoreRetry record_retry(retry_limit);
    while (!pending.empty() && !StopRequested()) {
      Log({"processing again records that failed:",
           Value(static_cast<std::int64_t>(pending.size()))});
      Result<std::vector<Document>> found = ctx.Main()->Find(
          kBiddingCollection,
          Value(Document{{"_id", Value(Document{{"$in", Value(pending)}})}}),
          Value(Document{{"_id", Value(std::int32_t{1})}}),
          Value(biddingSelectFields), false, -1, -1,
          static_cast<std::int64_t>(pending.size()));
      if (found.ok()) {
        std::set<std::string> present;
        for (const Document& d : *found) {
          present.insert(BsonIdToSId(d.Get("_id")));
        }
        for (const Value& id : pending) {
          if (present.count(BsonIdToSId(id))) continue;
          Log({"bidding中没有找到", Value(BsonIdToSId(id))});
          CountRecordSkipped(SkipReason::kNoExtraction);
          CountRecordDone();
        }
        std::vector<Value> rest;
        ResolveInChunks(ctx, std::move(*found), limits, rest);
        if (rest.size() < pending.size()) record_retry.Progress();
        pending = std::move(rest);
      }
      if (pending.empty() || !record_retry.WaitBeforeRetry()) break;
    }
  }
  return EndBatch(std::move(outcome), walked, pending.size());
}

BatchOutcome RunBatch(const Document& query, const RangeResume* resume) {
  Log({"start。。。", Value(query)});
  BatchOutcome outcome;
  std::chrono::seconds retry_limit{};
  const std::optional<BatchContext> ctx =
      StartBatch(resume, retry_limit, outcome);
  if (!ctx) return outcome;
  if (ctx->store_batching) {
    return RunChunkedBatch(query, *ctx, retry_limit, std::move(outcome));
  }
  Workers workers(*ctx, PoolSizeAtLeastOne("scoringPoolSize"));

  const bool walked = WalkRange(*ctx, query, workers, retry_limit, outcome);
  workers.WaitAll();
  std::vector<Value> pending = workers.failed().Take();
  if (walked) pending = RetryFailed(workers, std::move(pending), retry_limit);

  return EndBatch(std::move(outcome), walked, pending.size());
}

}  // namespace

BatchOutcome IncDataById(const std::string& gtid, const std::string& lteid,
                         const RangeResume* resume) {
  return IncData(RangeQuery(gtid, lteid), resume);
}

BatchOutcome IncData(const Document& query, const RangeResume* resume) {
  // A failure on this thread ends the batch here, logged with its stack.
  // The range was not processed, so it is not complete.
  BatchOutcome outcome;
  StartBatchProgress();
  if (!RunGuarded([&] { outcome = RunBatch(query, resume); })) {
    outcome.end = BatchOutcome::End::kAbandoned;
    outcome.reason = AbandonReason::kRuleFile;
  }
  return outcome;
}

}  // namespace prefer
