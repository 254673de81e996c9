// The designed way of processing a batch's slices: the walk's cursor hands
// out one record at a time to a bounded pool of per-record workers
// ("scoringPoolSize" at once). Each worker completes its record from the
// extraction result, skips what must not be scored, scores it and resolves
// its duplicate group (preferred.h), with the store commands of the
// node's design, one record after another per worker.
#ifndef PREFER_SERVICE_DESIGNED_RECORD_SLICES_H_
#define PREFER_SERVICE_DESIGNED_RECORD_SLICES_H_

#include <memory>

#include "service/batch/slice_strategy.h"
#include "service/batch_context.h"

namespace prefer {

// The per-record strategy for the batch of `ctx`, which must outlive it.
std::unique_ptr<SliceStrategy> MakeRecordSlices(const BatchContext& ctx);

}  // namespace prefer

#endif  // PREFER_SERVICE_DESIGNED_RECORD_SLICES_H_
