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
// changes. The Node (node/node.h) owns the one endpoint, made before the
// start-up line and stopped, its threads joined, before the parts it reads
// (the stores, the endpoint, the journal, the status board) go.
#ifndef PREFER_OPS_HTTP_ENDPOINT_H_
#define PREFER_OPS_HTTP_ENDPOINT_H_

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/status.h"
#include "db/handles.h"
#include "journal/journal.h"
#include "ops/node_status.h"
#include "platform/mutex.h"
#include "udp/udp_client.h"

namespace prefer {

class BoundedHttpServer;

// What the endpoint reports on; each lives longer than the endpoint.
struct HttpEndpointParts {
  const StoreHandles& stores;
  const UdpClient& endpoint;
  const StatusBoard& status;
  const Journal& journal;
};

class HttpEndpoint {
 public:
  // Binds and starts serving when "metrics.addr" is set (nullptr, and
  // nothing started, when it is not). Fails when the address cannot be
  // parsed or bound, or the web configuration file cannot be read or used
  // (the message names "metrics.webConfigFile").
  static Result<std::unique_ptr<HttpEndpoint>> Start(HttpEndpointParts parts);

  // Stops serving and joins every thread of the endpoint: the listener, the
  // web configuration's watch, the handlers (a request in progress is
  // answered first) and the store pings still running (the store client's
  // own time limits end a ping within seconds). REQUIRES: a stop has been
  // requested (platform/stop_request.h), which ends the watch.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

 private:
  explicit HttpEndpoint(HttpEndpointParts parts);
  void Route();
  // The stores that do not answer a ping within its bound.
  std::vector<std::string> StoresNotAnswering() EXCLUDES(pings_mu_);
  void WatchWebConfig(std::filesystem::path path);

  const HttpEndpointParts parts_;
  std::unique_ptr<BoundedHttpServer> server_;
  std::thread listener_;
  std::atomic<bool> listener_ended_{false};
  std::thread web_config_watch_;
  struct Ping {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex pings_mu_;
  // The pings started and not yet joined; an ended one is joined by the next
  // request that pings.
  std::vector<Ping> pings_ GUARDED_BY(pings_mu_);
};

}  // namespace prefer

#endif  // PREFER_OPS_HTTP_ENDPOINT_H_
