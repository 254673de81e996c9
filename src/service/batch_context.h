// BatchContext: made once per batch by the batch driver and handed on, by
// reference, to everything that scores a record of that batch. It carries
// nothing yet; it exists so that per-batch state has one place to go. Owned
// by the batch's own task; workers only read it.
#ifndef PREFER_SERVICE_BATCH_CONTEXT_H_
#define PREFER_SERVICE_BATCH_CONTEXT_H_

namespace prefer {

struct BatchContext {};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_CONTEXT_H_
