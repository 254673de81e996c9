// The operator's HTTP endpoint, on the address of the main configuration key
// "metrics.addr" (read at start-up; absent means no listener):
//   GET /metrics  the node's metrics, Prometheus text format 0.0.4
//   GET /healthz  200 while the process serves and its receive loop runs
//   GET /readyz   200 when the three stores answer a ping in time, else 503
//                 naming the stores that did not, and for each that refused
//                 the node (credentials, TLS) its section and why
//   GET /status   what the node is doing, as JSON (ops/node_status.h)
// Served on threads of its own (platform/http_server.h: two handler threads, a
// bounded number of connections, each with short time limits), so a slow,
// idle or greedy client never holds up frames or batches nor takes the
// node's descriptors. With "metrics.webConfigFile" the endpoint speaks HTTPS
// only and/or requires Basic users (platform/http_server_config.h); the file
// and the files it names are looked at every second and read again when one
// changes. Started once by the main routine; lives until the process ends.
#ifndef PREFER_OPS_HTTP_ENDPOINT_H_
#define PREFER_OPS_HTTP_ENDPOINT_H_

#include "common/status.h"

namespace prefer {

// Binds and starts serving when "metrics.addr" is set (ok, and nothing
// started, when it is not). Fails when the address cannot be parsed or bound,
// or the web configuration file cannot be read or used (the message names
// "metrics.webConfigFile").
Status StartHttpEndpoint();

}  // namespace prefer

#endif  // PREFER_OPS_HTTP_ENDPOINT_H_
