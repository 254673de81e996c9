// The HTTP endpoint's server: cpp-httplib's request parsing and routing, with
// connections kept on a short leash so that no client, idle, slow or many,
// takes the threads or descriptors the node needs.
//
// httplib accepts; every accepted connection is parked with one poll thread
// until a whole request head has arrived, and only then handed to one of the
// handler threads, which answer it. So an idle or slowly writing client costs
// a slot and a small buffer, never a handler thread. Handler threads start as
// requests arrive (up to HttpLimits::handler_threads); when none can start
// (out of threads or address space) the poll thread answers the request
// itself, and a failure inside one round of either loop is logged and the
// loop goes on. At most
// HttpLimits::connections connections are open at once: when all are taken,
// the parked connection idle the longest makes room for the newcomer (a
// health check still gets in while idle clients hold every slot). A
// connection is closed when its request head has not arrived within `idle`,
// or when reading the rest of a request and writing its answer take longer
// than `request`.
//
// With a web configuration (SetWebConfig) that holds TLS, every connection
// is TLS only: its handshake runs on the poll thread, without blocking,
// within the same `idle` bound as the request head, so a client that stalls
// its handshake costs what an idle one does. With users, every request
// without a listed user's valid Basic credentials is answered 401 with
// "WWW-Authenticate: Basic". A new configuration applies to connections
// accepted afterwards (and to every later request's credentials).
//
// Made and started once by the main routine; the threads live until the
// object goes (the node's own server lives until the process ends).
#ifndef PREFER_PLATFORM_HTTP_SERVER_H_
#define PREFER_PLATFORM_HTTP_SERVER_H_

#include <poll.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server_config.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace prefer {

struct HttpLimits {
  std::size_t connections = 64;  // open at once, parked or being answered
  std::chrono::milliseconds idle{2000};     // for a request head to arrive
  std::chrono::milliseconds request{3000};  // for the rest and the answer
  std::size_t head_bytes = 16 * 1024;       // a longer request head is refused
  int handler_threads = 2;
  int requests_per_connection = 100;
};

class BoundedHttpServer : public httplib::Server {
 public:
  explicit BoundedHttpServer(HttpLimits limits = {});
  ~BoundedHttpServer() override;
  BoundedHttpServer(const BoundedHttpServer&) = delete;
  BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

  // Replaces the web configuration (nullptr: plain HTTP, no users). Any
  // thread.
  void SetWebConfig(std::shared_ptr<const WebConfig> config) EXCLUDES(config_mu_);
  std::shared_ptr<const WebConfig> web_config() const EXCLUDES(config_mu_);

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct Connection {
    UniqueFd fd;  // closed when the connection is dropped
    // TLS only: freed before its socket closes. The configuration that made
    // it is kept while it lives.
    std::unique_ptr<SSL, SslFree> ssl;
    std::shared_ptr<const WebConfig> config;
    bool handshaking = false;
    bool want_write = false;  // the handshake waits to write
    std::string buffer;  // bytes read and not yet taken by a request
    std::chrono::steady_clock::time_point deadline;
    int served = 0;
  };
  enum class ReadOutcome { kMore, kWhole, kDrop };
  // Reads what the parked connection has for us (TLS: advances the
  // handshake first).
  ReadOutcome ReadParked(Connection& c) const;

  // Called by httplib's accept loop (through a task queue that runs tasks at
  // once) with each accepted socket: parks it, or closes it when the server
  // is shutting down.
  bool process_and_close_socket(socket_t sock) override;

  void Park(Connection c) EXCLUDES(mu_);
  // Starts a handler thread when the ready connections outnumber the idle
  // handlers and the limit allows one more.
  void GrowHandlersLocked() REQUIRES(mu_);
  void PollRound(std::vector<pollfd>& fds, std::vector<UniqueFd>& to_close)
      EXCLUDES(mu_);
  // With no handler thread at all, the ready connections, for the poll
  // thread to answer.
  std::deque<Connection> TakeReadyWithoutHandlers() EXCLUDES(mu_);
  void PollLoop() EXCLUDES(mu_);
  void HandlerLoop() EXCLUDES(mu_);
  void Answer(Connection c) EXCLUDES(mu_);
  // Closes a connection that is no longer counted anywhere else.
  void Close(Connection& c) EXCLUDES(mu_);
  void Wake();

  const HttpLimits limits_;
  mutable Mutex config_mu_;
  std::shared_ptr<const WebConfig> config_ GUARDED_BY(config_mu_);
  UniqueFd wake_;  // eventfd: the parked set changed, or stop
  Mutex mu_;
  std::vector<Connection> parked_ GUARDED_BY(mu_);
  std::deque<Connection> ready_ GUARDED_BY(mu_);
  std::size_t open_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t handlers_waiting_ GUARDED_BY(mu_) = 0;
  bool handler_start_failed_ GUARDED_BY(mu_) = false;
  CondVar ready_cv_;
  std::thread poller_;
  std::vector<std::thread> handlers_ GUARDED_BY(mu_);
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_HTTP_SERVER_H_
