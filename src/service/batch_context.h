// BatchContext: made once per batch by the batch driver and handed on, by
// reference, to everything that scores a record of that batch: the per-batch
// settings and what the batch read of the rule file. Owned by the batch's own
// task; workers only read it, except for the rule file's read state, which
// the per-record reads of all workers share (RuleReader, rule_config.h).
// Tests build one with the settings and rule copy they need.
#ifndef PREFER_SERVICE_BATCH_CONTEXT_H_
#define PREFER_SERVICE_BATCH_CONTEXT_H_

#include <atomic>
#include <memory>

#include "common/value.h"

namespace prefer {

struct BatchContext {
  // "storeBatching" of the main configuration at the batch's start: the
  // same reads and writes in fewer round trips (group_io.h).
  bool store_batching = false;
  // The rule file as the batch's reload read it: what the per-record reads
  // fall back on when the file turns unreadable in the middle of the batch.
  // nullptr: no copy (such reads then find nothing).
  std::shared_ptr<const Document> rules;
  // Whether the last per-record read found the rule file unreadable; the
  // fallback is logged once per such episode, not once per record.
  mutable std::atomic<bool> rule_read_failing{false};
};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_CONTEXT_H_
