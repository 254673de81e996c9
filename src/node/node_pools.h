// The node's task pools (platform/executor.h), made by the Node and handed to
// the rooms that post to them. Every queue is bounded; each pool starts its
// threads as tasks arrive, up to its limit. The Node ends the frames pool
// once the receive loop has ended, and the others after the rooms that post
// to them.
//
// How the node's tasks map onto threads (a flood of frames must not exhaust
// them):
//   receive   one thread (UdpClient::Listen) reads frames and hands each to
//             the frame handler, which puts it on the "frames" pool; when
//             that pool is full the receive thread waits and the kernel's
//             socket buffer absorbs or drops datagrams (UDP's own
//             backpressure).
//   frames    a pool that runs ProcessUdpMsg (frames/process_udp_msg.h). A
//             "bidding" handler only hands its range to the journal's writer
//             and returns, so frames of other kinds keep flowing.
//   acks      a pool for the immediate acknowledgements and error replies,
//             so they go out at once even while other sends are being
//             retried for up to 5 seconds.
//   forward   a pool for the first send of a notification passed on to the
//             next node (next_node/outbox.h), retried for up to 5 seconds.
//   writer    one thread (journal/journal_writer.h) that commits arriving
//             ranges, passed-on notifications and acknowledgements in
//             groups, and sends a range's acknowledgement once it is
//             committed.
//   batch     one thread (batch/range_runner.h) that takes the "bidding"
//             ranges from the journal in arrival order and holds the batch
//             lock `lock` while it runs IncData, sendNextNode and the
//             readiness wait, one range after the other.
//   outbox    one thread that sends unacknowledged notifications again.
//   upkeep    one thread (journal/journal_upkeep.h): checkpoints, pruning.
//   workers   per batch, an executor of at most "scoringPoolSize" threads
//             for the per-record workers (never more than the records handed
//             out), made for the batch and joined when it ends.
//   leaf      the Node's pool for the group lookups and member tasks of
//             every Preferred call (service/leaf_tasks.h); each call lets at
//             most "preferPoolSize" of its tasks run at once (TaskGroup).
//             Leaf tasks never wait for other tasks, so sharing the pool
//             cannot deadlock.
//   background  BackgroundExecutor() (platform/executor.h): a small pool of
//             the platform's own for the guard's frame lines.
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
