#include "service/batch_driver.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "common/status.h"
#include "platform/config.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/stop_request.h"
#include "service/batch/slice_strategy.h"
#include "service/batch_context.h"
#include "service/batch_progress.h"
#include "service/chunked/chunk_slices.h"
#include "service/designed/record_slices.h"
#include "service/range_resume.h"
#include "service/range_walk.h"
#include "service/rule_config.h"
#include "service/site_cache.h"
#include "service/store_retry.h"
#include "service/tables.h"

namespace prefer {
namespace {

constexpr std::int64_t kProgressEvery = 5000;

// Hands the tables a batch's start builds to the holder when the start ends,
// whichever way it ends.
class KeepTables {
 public:
  KeepTables(TablesHolder& holder, std::shared_ptr<const Tables> tables)
      : holder_(holder), tables_(std::move(tables)) {}
  ~KeepTables() { holder_.Keep(std::move(tables_)); }
  KeepTables(const KeepTables&) = delete;
  KeepTables& operator=(const KeepTables&) = delete;

 private:
  TablesHolder& holder_;
  std::shared_ptr<const Tables> tables_;
};

// The batch's start: the tables built from the last start's (`holder`), the
// rule file reloaded into them, keeping the copy it read for the batch's
// context, and the site tables read, again while the store fails (scoring
// with site tables that lack profiles would give wrong scores). nullopt when
// the retry limit passed or a stop was requested; `outcome` then says which.
// The new tables are written here only, on the batch's own task, before any
// record of the batch is processed, and kept for the next start however this
// one ends (also when the load throws): a load that stops half-way keeps
// what it loaded. `loading_rules` is true while the rule file is read.
std::optional<BatchContext> StartBatch(const BatchStores& stores,
                                       TablesHolder& holder,
                                       const RangeResume* resume,
                                       SharedParts shared,
                                       std::chrono::seconds& retry_limit,
                                       BatchOutcome& outcome,
                                       bool& loading_rules) {
  const auto tables = std::make_shared<Tables>(*holder.Last());
  const KeepTables keep(holder, tables);
  BatchContext ctx;
  ctx.stores = stores;
  ctx.resume = resume;
  ctx.rule_reads = &holder.rule_reads();
  ctx.shared = shared;
  loading_rules = true;
  ctx.rules = ReloadRules(*tables, &holder.logged_rules());
  loading_rules = false;
  retry_limit = StoreRetryLimit();
  StoreRetry site_retry(retry_limit);
  while (!initSite(ctx, *tables)) {
    if (!site_retry.WaitBeforeRetry()) {
      outcome.end = StopRequested() ? BatchOutcome::End::kStopped
                                    : BatchOutcome::End::kAbandoned;
      return std::nullopt;
    }
  }
  // Said plainly, before the store's own "Invalid namespace" per operation.
  if (const std::string missing = StoresWithoutDatabase(stores);
      !missing.empty()) {
    Log({missing,
         "DbName is empty: every operation of this batch on it fails"});
  }
  ctx.store_batching = ConfigBool(settings::kStoreBatching.path);
  ctx.tables = tables;
  return ctx;
}

// Counts the records of a slice as read, with the progress line.
void CountRead(std::size_t n, BatchOutcome& outcome) {
  for (std::size_t i = 0; i < n; ++i) {
    CountRecordRead();
    ++outcome.records;
    if (outcome.records % kProgressEvery == 0) {
      Log({"处理数据", Value(outcome.records)});
    }
  }
}

// The one walk of the range: every slice of `query` in `_id` order handed to
// the strategy, counted in `outcome`. A walk that fails is reopened after
// the last record handed out until the retry limit passes. True when the
// walk reached the end of the range.
bool WalkRange(SliceStrategy& strategy, const Document& query,
               std::chrono::seconds retry_limit, BatchOutcome& outcome) {
  StoreRetry walk_retry(retry_limit);
  std::optional<Value> last = strategy.StartAfter(query);
  if (last) {
    outcome.resumed_after = BsonIdToSId(*last);
    outcome.last_id = outcome.resumed_after;  // reached before the restart
  }
  while (!StopRequested()) {
    strategy.Open(query, last);
    for (;;) {
      if (StopRequested()) return false;
      Result<std::vector<Document>> slice = strategy.Next();
      if (!slice.ok()) {
        Log({"batch walk failed after",
             Value(outcome.last_id.empty() ? "the start of the range"
                                           : outcome.last_id),
             "error:", Value(slice.status().message())});
        break;
      }
      if (slice->empty()) return true;
      walk_retry.Progress();
      CountRead(slice->size(), outcome);
      last = slice->back().Get("_id");
      outcome.last_id = BsonIdToSId(*last);
      strategy.Process(std::move(*slice), outcome.last_id);
    }
    if (StopRequested() || !walk_retry.WaitBeforeRetry()) return false;
  }
  return false;
}

// The one retry: the records that failed, again, until none fails or the
// limit passes. Returns the records still failing.
std::vector<FailedRecord> RetryFailed(SliceStrategy& strategy,
                                      std::vector<FailedRecord> pending,
                                      std::chrono::seconds retry_limit) {
  StoreRetry record_retry(retry_limit);
  while (!pending.empty() && !StopRequested()) {
    Log({"processing again records that failed:",
         Value(static_cast<std::int64_t>(pending.size()))});
    std::vector<FailedRecord> rest = strategy.ProcessAgain(pending);
    if (rest.size() < pending.size()) record_retry.Progress();
    pending = std::move(rest);
    if (pending.empty() || !record_retry.WaitBeforeRetry()) break;
  }
  return pending;
}

// How a batch ended: announced unless its walk stopped short or records are
// still failed, then stopped or abandoned by whether a stop was asked for,
// abandoned for the gravest failure of the records still failing. Writes the
// designed closing line.
BatchOutcome EndBatch(BatchOutcome outcome, bool walked,
                      const std::vector<FailedRecord>& failed) {
  outcome.failed = static_cast<std::int64_t>(failed.size());
  if (!walked || !failed.empty()) {
    outcome.end = StopRequested() ? BatchOutcome::End::kStopped
                                  : BatchOutcome::End::kAbandoned;
    outcome.reason = ReasonFor(failed);
  }
  Log({"over。。。", Value(outcome.records)});
  return outcome;
}

BatchOutcome RunBatch(const Document& query, const BatchStores& stores,
                      TablesHolder& tables, const RangeResume* resume,
                      SharedParts shared, bool& loading_rules) {
  Log({"start。。。", Value(query)});
  BatchOutcome outcome;
  std::chrono::seconds retry_limit{};
  const std::optional<BatchContext> ctx =
      StartBatch(stores, tables, resume, shared, retry_limit, outcome,
                 loading_rules);
  if (!ctx) return outcome;
  std::unique_ptr<SliceStrategy> strategy =
      ctx->store_batching ? MakeChunkSlices(*ctx) : MakeRecordSlices(*ctx);
  const bool walked = WalkRange(*strategy, query, retry_limit, outcome);
  std::vector<FailedRecord> pending = strategy->TakeFailed();
  if (walked) pending = RetryFailed(*strategy, std::move(pending), retry_limit);
  return EndBatch(std::move(outcome), walked, pending);
}

}  // namespace

BatchOutcome IncDataById(const std::string& gtid, const std::string& lteid,
                         const BatchStores& stores, TablesHolder& tables,
                         const RangeResume* resume, SharedParts shared) {
  return IncData(RangeQuery(gtid, lteid), stores, tables, resume, shared);
}

BatchOutcome IncData(const Document& query, const BatchStores& stores,
                     TablesHolder& tables, const RangeResume* resume,
                     SharedParts shared) {
  // A failure on this thread ends the batch here, logged with its stack.
  // The range was not processed, so it is not complete.
  BatchOutcome outcome;
  StartBatchProgress();
  bool loading_rules = false;
  AbandonReason why = AbandonReason::kException;
  const bool finished = RunGuarded([&] {
    try {
      outcome = RunBatch(query, stores, tables, resume, shared, loading_rules);
    } catch (...) {
      why = FailureOf(std::current_exception());
      if (loading_rules && why == AbandonReason::kException) {
        why = AbandonReason::kRuleFile;
      }
      throw;
    }
  });
  if (!finished) {
    outcome.end = BatchOutcome::End::kAbandoned;
    outcome.reason = why;
  }
  return outcome;
}

}  // namespace prefer
