// Node: the process's state in one object, which lives for the whole process
// and is never destroyed (tasks may still send while the process ends). It
// owns the parts that every room uses: the store handles, the UDP endpoint,
// the batch lock and whether a batch runs, the state folder's lock, the
// journal, the journal's writer (its group commit) and the task pools. The start
// order (node/node.cc) fills it before the endpoint listens and changes
// nothing afterwards; any thread may then use what it holds. The design's
// process-wide names are thin references to its parts: `udpclient` here,
// the batch lock `lock` in batch/bidding_batch.h, Mgo_Main, Mgo_Extract and
// Mgo_Site in db/handles.h. The objects of the rooms above (the status
// board, the sender gate, the outbox, the range runner) are owned by the
// shell's NodeRooms (node/node.cc), which hands each the parts of this one it
// uses. The rule and site tables are the scoring service's
// (service/tables.h), written only under its table writer's role; a batch
// reaches them, and the stores, through its context.
#ifndef PREFER_RUNTIME_NODE_STATE_H_
#define PREFER_RUNTIME_NODE_STATE_H_

#include <memory>

#include "db/handles.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "journal/state_lock.h"
#include "platform/mutex.h"
#include "runtime/node_tasks.h"
#include "udp/udp_client.h"

namespace prefer {

// Whether a batch runs on the batch thread; an orderly stop waits for it.
struct BatchActivity {
  Mutex mu;
  CondVar ended;
  bool running GUARDED_BY(mu) = false;
};

struct Node {
  // Opened first, before the rest; never closed (nothing closes a client
  // at exit, so ending the process never waits on a store).
  StoreHandles stores;
  UdpClient socket;
  // Held from the start of a batch until its readiness record has been found
  // (or the batch ended without an announcement).
  Mutex batch_lock;
  BatchActivity batch_activity;
  // Set by the start order, in this order; null before.
  std::unique_ptr<StateDirLock> state_lock;
  std::unique_ptr<Journal> journal;
  std::unique_ptr<JournalWriter> journal_writer;
  std::unique_ptr<NodeTasks> tasks;
};

// The process's one Node.
Node& TheNode();

// The design's name of the node's UDP endpoint: TheNode().socket.
extern UdpClient& udpclient;

}  // namespace prefer

#endif  // PREFER_RUNTIME_NODE_STATE_H_
