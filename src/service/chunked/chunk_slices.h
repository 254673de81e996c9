// The set mode's way of processing a batch's slices ("storeBatching"): each
// slice is a chunk of the range read in one reply after the last record
// handed out, and resolved as a set (range_chunk.h). The walk continues
// after the point the range's earlier run recorded (range_resume.h), and
// records each chunk it finishes while no record before it waits for a
// retry. Records processed again are read in one find and resolved in
// chunks again.
#ifndef PREFER_SERVICE_CHUNKED_CHUNK_SLICES_H_
#define PREFER_SERVICE_CHUNKED_CHUNK_SLICES_H_

#include <memory>

#include "service/batch/slice_strategy.h"
#include "service/batch_context.h"

namespace prefer {

// The per-chunk strategy for the batch of `ctx`, which must outlive it.
std::unique_ptr<SliceStrategy> MakeChunkSlices(const BatchContext& ctx);

}  // namespace prefer

#endif  // PREFER_SERVICE_CHUNKED_CHUNK_SLICES_H_
