// Node: the process's state in one object, which lives for the whole process
// and is never destroyed (tasks may still send while the process ends). It
// owns the UDP endpoint, the batch lock, the state folder's lock, the journal
// and the journal's group-commit intake. The start order (node/node.cc) fills
// it before the endpoint listens and changes nothing afterwards; any thread
// may then use what it holds. The design's process-wide names are thin
// references to its parts: `udpclient` here, the batch lock `lock` in
// batch/bidding_batch.h. The rooms' own state (the outbox, the range runner,
// the task pools, the status board) stays with each room.
#ifndef PREFER_RUNTIME_NODE_STATE_H_
#define PREFER_RUNTIME_NODE_STATE_H_

#include <memory>

#include "db/handles.h"
#include "journal/journal.h"
#include "journal/range_intake.h"
#include "journal/state_lock.h"
#include "platform/mutex.h"
#include "udp/udp_client.h"

namespace prefer {

struct Node {
  // Opened first, before the rest; never closed (nothing closes a client
  // at exit, so ending the process never waits on a store).
  StoreHandles stores;
  UdpClient socket;
  // Held from the start of a batch until its readiness record has been found
  // (or the batch ended without an announcement).
  Mutex batch_lock;
  // Set by the start order, in this order; null before.
  std::unique_ptr<StateDirLock> state_lock;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<RangeIntake> intake;
};

// The process's one Node.
Node& TheNode();

// The design's name of the node's UDP endpoint: TheNode().socket.
extern UdpClient& udpclient;

}  // namespace prefer

#endif  // PREFER_RUNTIME_NODE_STATE_H_
