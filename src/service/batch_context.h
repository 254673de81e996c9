// BatchContext: made once per batch by the batch driver and handed on, by
// reference, to everything that scores a record of that batch: the per-batch
// settings, the snapshot of the rule and site tables to score by, the stores
// and what the batch read of the rule file, and where a range resolved a
// chunk at a time continues. Owned by the batch's own task; workers only read
// it. Tests and tools build one with the stores, settings, tables and rule
// copy they need. The rooms of the batch reach the stores only through a
// context.
#ifndef PREFER_SERVICE_BATCH_CONTEXT_H_
#define PREFER_SERVICE_BATCH_CONTEXT_H_

#include <memory>

#include "common/value.h"
#include "db/handles.h"
#include "platform/executor.h"
#include "platform/keyed_mutex.h"
#include "service/range_resume.h"
#include "service/tables.h"

namespace prefer {

// What the node lends every batch: the pool of the lookups and member tasks
// of the Preferred calls (leaf_tasks.h) and the duplicate groups' locks
// (designed/preferred.h). nullptr: the process's own, made at first use (a
// tool's or a test's context).
struct SharedParts {
  Executor* leaf_pool = nullptr;
  KeyedMutex* group_locks = nullptr;
};

struct BatchContext {
  // "storeBatching" of the main configuration at the batch's start: the
  // range resolved a chunk at a time, as sets (chunked/range_chunk.h).
  bool store_batching = false;
  // The rule file as the batch's reload read it: what the per-record reads
  // fall back on when the file turns unreadable in the middle of the batch.
  // nullptr: no copy (such reads then find nothing).
  std::shared_ptr<const Document> rules;
  // The rule and site tables that scoring reads, as the batch's start built
  // them (tables.h), and through them the rule file the per-record reads
  // read; they never change while the context lives. Never nullptr: the
  // empty tables unless set.
  std::shared_ptr<const Tables> tables = EmptyTables();
  // The episode of unreadable rule file reads that the per-record reads
  // share with the batches before and after (tables.h): the holder's.
  // nullptr: none is kept, and every read that finds the file unreadable
  // logs the fallback.
  RuleReadEpisode* rule_reads = nullptr;
  // The store handles the batch reads and writes, as their owner lent them
  // (db/handles.h): the node's, prefer-ctl's or a test's own. None unless
  // set: a context that scores in memory only.
  BatchStores stores{};
  // The node's parts every batch shares (see SharedParts).
  SharedParts shared{};

  // Where the set mode's walk continues and how it records each point it
  // reaches (range_resume.h), as the caller of the batch gave it; nullptr:
  // from the range's beginning, nothing recorded. The designed per-record
  // mode ignores it.
  const RangeResume* resume = nullptr;

  MongodbSim* Main() const { return stores.main; }
  MongodbSim* Extract() const { return stores.extract; }
  MongodbSim* Site() const { return stores.site; }
};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_CONTEXT_H_
