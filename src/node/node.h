// The node's process shell: RunNode, and the Node that owns every part of
// the running process. RunNode is called once, from the process's main
// thread.
//
// The Node makes its parts in start order, each handed the parts it uses by
// reference: the status board (so that "idle since" counts from the
// process's start), the store handles and the leaf pool sized from them, the
// duplicate groups' locks, the tables the last batch built (each batch
// builds its own on them), the sender gate and the UDP endpoint,
// the batch lock, the state folder's lock, the journal and its writer, the
// task pools, the outbox, the range runner, the frame handler, the HTTP
// endpoint and the journal's upkeep. It stops and joins them in reverse (see
// StopParts). The design's process-wide names (`udpclient`, `lock`,
// Mgo_Main, Mgo_Extract, Mgo_Site) are thin references to its parts while
// it lives; the rooms themselves are handed what they use.
#ifndef PREFER_NODE_NODE_H_
#define PREFER_NODE_NODE_H_

#include <chrono>
#include <memory>

#include "batch/bidding_batch.h"
#include "batch/range_runner.h"
#include "db/handles.h"
#include "frames/process_udp_msg.h"
#include "frames/udp_allow.h"
#include "journal/journal.h"
#include "journal/journal_upkeep.h"
#include "journal/journal_writer.h"
#include "journal/state_lock.h"
#include "node/node_pools.h"
#include "next_node/outbox.h"
#include "ops/http_endpoint.h"
#include "ops/node_status.h"
#include "platform/executor.h"
#include "platform/keyed_mutex.h"
#include "platform/mutex.h"
#include "service/tables.h"
#include "udp/udp_client.h"

namespace prefer {

// Runs the node. With -m 0 it returns once an orderly stop (SIGTERM or
// SIGINT) has joined every part, with status 0; otherwise it returns 0 right
// after start-up, every part joined. Start-up failures end the process with
// a non-zero status and a message on standard error; a second signal, and a
// stop whose batch outlives the grace, end it at once.
int RunNode(int argc, char** argv);

class Node {
 public:
  Node();
  // Stops and joins what still runs (StopParts).
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The start order, step by step; each step raises or ends the process on
  // a start-up failure as its comment in node.cc says.
  Status OpenStores();
  void RegisterMetrics();
  void SetUpEndpoint();
  void OpenStateFolder();
  void MakeRooms(std::chrono::milliseconds readiness_poll);
  Status Listen();
  Status StartHttpEndpoint();
  // The threads that work on their own: the journal's upkeep, the outbox
  // and the batch thread (-m 0 only).
  void StartBackground();

  // Ends the receipt of frames and asks every loop to stop.
  void RequestStop();
  // Waits up to `grace` for the running batch; true when none runs.
  bool WaitForBatchEnd(std::chrono::milliseconds grace);
  // How many ranges the journal keeps unfinished; -1 when unknown.
  std::int64_t UnfinishedRanges() const;
  // Stops and joins every part in reverse start order. REQUIRES:
  // RequestStop has run and no batch runs. Later calls change nothing.
  void StopParts() noexcept;

  const SenderGate* sender_gate() const { return sender_gate_.get(); }

 private:
  // In start order; StopParts takes them down in reverse.
  StatusBoard status_;
  StoreHandles stores_;
  std::unique_ptr<Executor> leaf_pool_;
  KeyedMutex group_locks_;
  TablesHolder tables_;
  std::unique_ptr<SenderGate> sender_gate_;  // null without "udpAllow"
  UdpClient endpoint_;
  Mutex batch_lock_;
  BatchActivity batch_activity_;
  std::unique_ptr<StateDirLock> state_lock_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<JournalWriter> journal_writer_;
  NodePools pools_;
  std::unique_ptr<Outbox> outbox_;
  std::unique_ptr<RangeRunner> range_runner_;
  std::unique_ptr<FrameHandler> frame_handler_;
  std::unique_ptr<HttpEndpoint> http_;
  std::unique_ptr<JournalUpkeep> upkeep_;
};

}  // namespace prefer

#endif  // PREFER_NODE_NODE_H_
