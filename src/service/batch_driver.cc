#include "service/batch_driver.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/coercions.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongodb_sim.h"
#include "platform/executor.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "service/batch_context.h"
#include "service/preferred.h"
#include "service/record_merge.h"
#include "service/rule_config.h"
#include "service/scoring.h"
#include "service/site_cache.h"
#include "service/tables.h"
#include "service/task_slots.h"

namespace prefer {
namespace {

constexpr std::int64_t kProgressEvery = 5000;

void HandleRecord(const BatchContext& ctx, Document read) {
  const std::string id = BsonIdToSId(read.Get("_id"));
  MergedRecord merged = MergeRecord(std::move(read));
  if (!merged.skip.empty()) {
    Log({Value(merged.skip), Value(id)});
    return;
  }
  Document& record = merged.record;
  // Everything stored for one duplicate group happens under the group's
  // lock, this record's own score included: otherwise a member task of
  // another call could store this record's score from its own view between
  // this score and this record's decision.
  KeyedMutex::Guard group = LockGroup(record);
  std::int64_t score = MakeScore(ctx, record);
  if (score == -1) return;
  PreferredLocked(ctx, record, score);
}

void RunBatch(const Document& query) {
  Log({"start。。。", Value(query)});
  reLoadConf();
  initSite();

  ScopedMgoSess sess(*Mgo_Main);
  sess->DB(Mgo_Main->DbName)
      .C("bidding")
      .Find(query)
      .Select(biddingSelectFields)
      .Sort("_id");

  BatchContext ctx;
  MgoIter iter = sess->Iter();

  const std::int64_t pool_size = PoolSizeAtLeastOne("scoringPoolSize");
  // The slots bound the workers; the executor only lends them threads, and
  // never holds more queued records than there are slots. Both are declared
  // after everything the workers use, so a failure that leaves this scope
  // still waits for the workers already started.
  TaskSlots slots(pool_size);
  Executor workers("scoring", static_cast<std::size_t>(pool_size),
                   static_cast<std::size_t>(pool_size));

  std::int64_t count = 0;
  for (;;) {
    Document record;
    if (!iter.Next(record)) break;
    ++count;
    if (count % kProgressEvery == 0) Log({"处理数据", Value(count)});
    // While every slot is taken the cursor is not read.
    slots.Acquire();
    try {
      std::function<void()> worker = [&ctx, &slots,
                                      record = std::move(record)]() mutable {
        const std::string id = BsonIdToSId(record.Get("_id"));
        if (!RunGuarded([&] { HandleRecord(ctx, std::move(record)); })) {
          Log({Value(id), "处理出错，已跳过"});
        }
        slots.Release();
      };
      // Submit refuses only while the executor is being destroyed, which
      // cannot happen before this scope ends.
      if (!workers.Submit(std::move(worker))) slots.Release();
    } catch (...) {
      slots.Release();  // the worker never started
      throw;
    }
  }
  slots.WaitAll();
  Log({"over。。。", Value(count)});
}

}  // namespace

void IncDataById(const std::string& gtid, const std::string& lteid) {
  Value a(StringTOBsonId(gtid));
  Value b(StringTOBsonId(lteid));
  Document query;
  if (gtid == lteid) {
    query.Set("_id", a);
  } else {
    query.Set("_id", Value(Document{{"$gte", a}, {"$lte", b}}));
  }
  IncData(query);
}

void IncData(const Document& query) {
  // A failure on this thread ends the batch here, logged with its stack;
  // the caller goes on as after a complete batch.
  RunGuarded([&] { RunBatch(query); });
}

}  // namespace prefer
