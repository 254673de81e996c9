// The operator's HTTP endpoint, on the address of the main configuration key
// "metrics.addr" (read at start-up; absent means no listener):
//   GET /metrics  the node's metrics, Prometheus text format 0.0.4
//   GET /healthz  200 while the process serves and its receive loop runs
//   GET /readyz   200 when the three stores answer a ping in time, else 503
//                 naming the stores that did not
//   GET /status   what the node is doing, as JSON (ops/node_status.h)
// Served on threads of its own (platform/http_server.h: two handler threads, a
// bounded number of connections, each with short time limits), so a slow,
// idle or greedy client never holds up frames or batches nor takes the
// node's descriptors. Started once by the main routine; lives until the
// process ends.
#ifndef PREFER_OPS_HTTP_ENDPOINT_H_
#define PREFER_OPS_HTTP_ENDPOINT_H_

#include "common/status.h"

namespace prefer {

// Binds and starts serving when "metrics.addr" is set (ok, and nothing
// started, when it is not). Fails when the address cannot be parsed or bound.
Status StartHttpEndpoint();

}  // namespace prefer

#endif  // PREFER_OPS_HTTP_ENDPOINT_H_
