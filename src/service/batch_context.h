// BatchContext: made once per batch by the batch driver and handed on, by
// reference, to everything that scores a record of that batch: the per-batch
// settings. Owned by the batch's own task; workers only read it.
#ifndef PREFER_SERVICE_BATCH_CONTEXT_H_
#define PREFER_SERVICE_BATCH_CONTEXT_H_

namespace prefer {

struct BatchContext {
  // "storeBatching" of the main configuration at the batch's start: the
  // same reads and writes in fewer round trips (preferred.h).
  bool store_batching = false;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_CONTEXT_H_
