// The node's whole metric set, registered at start-up so that a scrape shows
// every series from the first one on: the process's own series, then those
// of the frames (udp/), the batches (service/) and the store operations
// (mongodb/), each kept beside the module it counts. The exposition lists
// families in this order of registration; the status series read `board`
// (ops/node_status.h), which must outlive every scrape. Called by the Node's
// start (and tests) from any thread; later calls change nothing.
#ifndef PREFER_OPS_NODE_METRICS_H_
#define PREFER_OPS_NODE_METRICS_H_

namespace prefer {

class StatusBoard;

void RegisterNodeMetrics(const StatusBoard& board);

}  // namespace prefer

#endif  // PREFER_OPS_NODE_METRICS_H_
