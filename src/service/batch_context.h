// BatchContext: made once per batch by the batch driver and handed on, by
// reference, to everything that scores a record of that batch: the per-batch
// settings, the rule tables to score by and what the batch read of the rule
// file. Owned by the batch's own task; workers only read it. Tests and tools
// build one with the settings, tables and rule copy they need.
#ifndef PREFER_SERVICE_BATCH_CONTEXT_H_
#define PREFER_SERVICE_BATCH_CONTEXT_H_

#include <memory>

#include "common/value.h"
#include "service/tables.h"

namespace prefer {

struct BatchContext {
  // "storeBatching" of the main configuration at the batch's start: the
  // range resolved a chunk at a time, as sets (range_chunk.h).
  bool store_batching = false;
  // The rule file as the batch's reload read it: what the per-record reads
  // fall back on when the file turns unreadable in the middle of the batch.
  // nullptr: no copy (such reads then find nothing).
  std::shared_ptr<const Document> rules;
  // The rule tables that scoring reads, and through them the rule file the
  // per-record reads read: the node's own unless a tool scores by another
  // rule file. Never nullptr.
  const RuleTables* tables = &nodeRuleTables;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_CONTEXT_H_
