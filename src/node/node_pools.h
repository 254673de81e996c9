// The node's task pools (platform/executor.h), made by the Node and handed to
// the rooms that post to them: a "frames" pool for the frame handlers and an
// "acks" pool for replies (frames/process_udp_msg.h), and a "forward" pool
// for the first send of a frame passed on to the next node
// (next_node/outbox.h). "bidding" ranges run on the batch thread of the range
// runner, which takes them from the journal. Every queue is bounded; each
// pool starts its threads as tasks arrive, up to its limit. The Node ends
// the frames pool once the receive loop has ended, and the others after the
// rooms that post to them.
#ifndef PREFER_NODE_NODE_POOLS_H_
#define PREFER_NODE_NODE_POOLS_H_

#include <cstddef>
#include <memory>

#include "platform/executor.h"

namespace prefer {

struct NodePoolLimits {
  std::size_t frame_threads = 4;
  std::size_t frame_queue = 1024;  // ~1 KiB per queued frame
  std::size_t ack_threads = 2;
  std::size_t ack_queue = 4096;
  std::size_t forward_threads = 2;
  std::size_t forward_queue = 1024;
};

struct NodePools {
  std::unique_ptr<Executor> frames;
  std::unique_ptr<Executor> acks;
  std::unique_ptr<Executor> forward;
};

// The three pools, sized by `limits`; no thread runs until a task arrives.
inline NodePools MakeNodePools(const NodePoolLimits& limits = {}) {
  return NodePools{
      std::make_unique<Executor>("frames", limits.frame_threads,
                                 limits.frame_queue),
      std::make_unique<Executor>("acks", limits.ack_threads, limits.ack_queue),
      std::make_unique<Executor>("forward", limits.forward_threads,
                                 limits.forward_queue)};
}

}  // namespace prefer

#endif  // PREFER_NODE_NODE_POOLS_H_
