#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/sys_call.h"
#include "platform/thread_top.h"

namespace prefer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Runs every task at once on the calling thread: httplib's accept loop then
// hands each accepted socket straight to process_and_close_socket.
class InlineTaskQueue : public httplib::TaskQueue {
 public:
  // The accept loop's thread runs each connection's hand-over; a failure in
  // it (out of memory) costs that connection, never the loop.
  void enqueue(std::function<void()> fn) override {
    RunRound("http endpoint", "taking a connection", fn,
             std::chrono::milliseconds(0));
  }
  void shutdown() override {}
};

bool HasWholeHead(const std::string& buffer) {
  return buffer.find("\r\n\r\n") != std::string::npos;
}

// Milliseconds left until `deadline`, at least 0.
int MillisLeft(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void AddressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// One connection's request as httplib reads and answers it: the bytes the
// poll thread already read come first; every wait for the socket ends at the
// request's deadline.
class ConnectionStream : public httplib::Stream {
 public:
  // `ssl`: the connection's TLS, nullptr for plain HTTP.
  ConnectionStream(int fd, SSL* ssl, std::string unread,
                   Clock::time_point deadline)
      : fd_(fd), ssl_(ssl), buffer_(std::move(unread)), deadline_(deadline) {}

  bool is_readable() const override {
    return pos_ < buffer_.size() || (ssl_ && SSL_pending(ssl_) > 0) ||
           Wait(POLLIN);
  }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      char chunk[kReadChunk];
      const ssize_t n = ssl_ ? TlsRead(chunk, sizeof chunk) : PlainRead(chunk);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_) return TlsWrite(ptr, size);
    std::size_t done = 0;
    while (done < size) {
      if (!Wait(POLLOUT)) return -1;
      const ssize_t n = RetryOnEintr([&] {
        return ::send(fd_, ptr + done, size - done,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      AddressText(ss, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      AddressText(ss, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

  // What was read beyond the request answered (a pipelined next request),
  // with what TLS holds decrypted already.
  std::string TakeUnread() {
    std::string rest = buffer_.substr(pos_);
    while (ssl_ && SSL_pending(ssl_) > 0) {
      char chunk[kReadChunk];
      ERR_clear_error();
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    return rest;
  }

 private:
  ssize_t PlainRead(char (&chunk)[kReadChunk]) {
    if (!Wait(POLLIN)) return -1;
    return RetryOnEintr(
        [&] { return ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT); });
  }

  // Waits for what TLS wants after a call that returned `n`; false when it
  // failed or the deadline came.
  bool TlsWait(int n) const {
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
        return Wait(POLLIN);
      case SSL_ERROR_WANT_WRITE:
        return Wait(POLLOUT);
      default:
        ERR_clear_error();
        return false;
    }
  }

  ssize_t TlsRead(char* chunk, std::size_t size) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, chunk, static_cast<int>(size));
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
      if (!TlsWait(n)) return -1;
    }
  }

  ssize_t TlsWrite(const char* ptr, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, ptr + done,
                              static_cast<int>(std::min<std::size_t>(
                                  size - done, 1 << 20)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (!TlsWait(n)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  // Waits until the socket is ready for `events`; false at the deadline.
  bool Wait(short events) const {
    const int ms = MillisLeft(deadline_, Clock::now());
    if (ms == 0) return false;
    pollfd p{fd_, events, 0};
    return RetryOnEintr([&] { return ::poll(&p, 1, ms); }) > 0;
  }

  const int fd_;
  SSL* const ssl_;
  std::string buffer_;
  std::size_t pos_ = 0;
  const Clock::time_point deadline_;
};

}  // namespace

BoundedHttpServer::BoundedHttpServer(HttpLimits limits)
    : limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [] { return new InlineTaskQueue(); };
  set_pre_routing_handler([this](const httplib::Request& req,
                                 httplib::Response& res) {
    const std::shared_ptr<const WebConfig> config = web_config();
    if (!config || !config->has_users() ||
        config->Allows(req.get_header_value("Authorization"))) {
      return HandlerResponse::Unhandled;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"prefer-node\"");
    res.set_content("Unauthorized\n", "text/plain");
    return HandlerResponse::Handled;
  });
  poller_ = std::thread(&BoundedHttpServer::PollLoop, this);
}

BoundedHttpServer::~BoundedHttpServer() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  ready_cv_.SignalAll();
  Wake();
  poller_.join();
  std::vector<std::thread> handlers;
  {
    MutexLock lock(&mu_);
    handlers.swap(handlers_);  // none is started once stopping
  }
  for (std::thread& t : handlers) t.join();
  MutexLock lock(&mu_);
  parked_.clear();
  ready_.clear();
}

void BoundedHttpServer::SetWebConfig(std::shared_ptr<const WebConfig> config) {
  MutexLock lock(&config_mu_);
  config_ = std::move(config);
}

std::shared_ptr<const WebConfig> BoundedHttpServer::web_config() const {
  MutexLock lock(&config_mu_);
  return config_;
}

void BoundedHttpServer::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n =
      RetryOnEintr([&] { return ::write(wake_.get(), &one, sizeof one); });
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  UniqueFd accepted(sock);
  Connection made{std::move(accepted), nullptr, web_config(), false, false,
                  {}, Clock::now() + limits_.idle, 0};
  if (made.config && made.config->tls()) {
    // The handshake goes step by step on the poll thread: never block.
    const int flags = ::fcntl(sock, F_GETFL);
    made.ssl.reset(SSL_new(made.config->tls()));
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ||
        !made.ssl || SSL_set_fd(made.ssl.get(), sock) != 1) {
      ERR_clear_error();
      return false;  // `made` closes the socket
    }
    SSL_set_accept_state(made.ssl.get());
    made.handshaking = true;
  }
  std::optional<Connection> evicted;
  bool refused = false;
  {
    MutexLock lock(&mu_);
    if (stopping_) {
      refused = true;
    } else if (open_ >= limits_.connections) {
      // The parked connection waiting the longest for its request gives way;
      // when every slot is being answered, the newcomer is turned away.
      auto oldest = std::min_element(
          parked_.begin(), parked_.end(),
          [](const Connection& a, const Connection& b) {
            return a.deadline < b.deadline;
          });
      if (oldest == parked_.end()) {
        refused = true;
      } else {
        evicted = std::move(*oldest);
        parked_.erase(oldest);
        --open_;
      }
    }
    if (!refused) {
      // Counted once parked: a push that cannot allocate closes it uncounted.
      parked_.push_back(std::move(made));
      ++open_;
    }
  }
  evicted.reset();  // closes the evicted connection
  if (refused) {
    if (made.ssl) return false;  // no plain answer on a TLS port
    [[maybe_unused]] const ssize_t n =
        ::send(sock, kBusyAnswer, sizeof kBusyAnswer - 1,
               MSG_DONTWAIT | MSG_NOSIGNAL);
    return false;  // `accepted` closes the socket
  }
  Wake();
  return true;
}

void BoundedHttpServer::Park(Connection c) {
  {
    MutexLock lock(&mu_);
    if (HasWholeHead(c.buffer)) {
      ready_.push_back(std::move(c));
      ready_cv_.Signal();
      GrowHandlersLocked();
      return;
    }
    parked_.push_back(std::move(c));
  }
  Wake();
}

void BoundedHttpServer::GrowHandlersLocked() {
  if (stopping_ || ready_.size() <= handlers_waiting_ ||
      handlers_.size() >= static_cast<std::size_t>(
                              std::max(limits_.handler_threads, 1))) {
    return;
  }
  try {
    if (handlers_.capacity() == handlers_.size()) {
      handlers_.reserve(handlers_.size() + 4);  // a started thread is kept
    }
    handlers_.emplace_back(&BoundedHttpServer::HandlerLoop, this);
    handler_start_failed_ = false;
  } catch (...) {
    if (!handler_start_failed_) {
      handler_start_failed_ = true;
      LogFailedRound("http endpoint", "starting a handler thread",
                     CurrentFailure());
    }
  }
}

std::deque<BoundedHttpServer::Connection>
BoundedHttpServer::TakeReadyWithoutHandlers() {
  std::deque<Connection> mine;
  MutexLock lock(&mu_);
  if (handlers_.empty()) mine.swap(ready_);
  return mine;
}

void BoundedHttpServer::PollLoop() {
  std::vector<pollfd> fds;
  std::vector<UniqueFd> to_close;
  for (;;) {
    {
      MutexLock lock(&mu_);
      if (stopping_) return;
    }
    if (!RunRound("http endpoint", "a poll round",
                  [&] { PollRound(fds, to_close); },
                  std::chrono::milliseconds(0))) {
      to_close.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // No handler thread could be started: the requests are answered here.
    std::deque<Connection> answer_here;
    RunRound("http endpoint", "taking requests without a handler",
             [&] { answer_here = TakeReadyWithoutHandlers(); },
             std::chrono::milliseconds(0));
    while (!answer_here.empty()) {
      Connection c = std::move(answer_here.front());
      answer_here.pop_front();
      Answer(std::move(c));
    }
  }
}

void BoundedHttpServer::PollRound(std::vector<pollfd>& fds,
                                  std::vector<UniqueFd>& to_close) {
  int timeout = -1;
  fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
  {
    MutexLock lock(&mu_);
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    for (const Connection& c : parked_) {
      fds.push_back(pollfd{
          c.fd.get(), static_cast<short>(c.want_write ? POLLOUT : POLLIN),
          0});
      const int left = MillisLeft(c.deadline, now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
  }
  const int n =
      RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), timeout); });
  if (n < 0) return;
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t r =
        ::read(wake_.get(), &count, sizeof count);
  }
  const Clock::time_point now = Clock::now();
  {
    MutexLock lock(&mu_);
    // The set may have changed since the poll (a newcomer, an eviction):
    // readiness is looked up by descriptor, and a spurious one only costs
    // a read that finds nothing.
    auto ready_events = [&](int fd) -> short {
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd == fd) return fds[i].revents;
      }
      return 0;
    };
    for (std::size_t i = 0; i < parked_.size();) {
      Connection& c = parked_[i];
      bool drop = false;
      bool whole = false;
      if (ready_events(c.fd.get()) != 0) {
        const ReadOutcome got = ReadParked(c);
        whole = got == ReadOutcome::kWhole;
        drop = got == ReadOutcome::kDrop;
      }
      if (!whole && !drop && c.deadline <= now) drop = true;
      if (whole) {
        ready_.push_back(std::move(c));
        ready_cv_.Signal();
        GrowHandlersLocked();
      } else if (drop) {
        to_close.push_back(std::move(c.fd));
        --open_;
      } else {
        ++i;
        continue;
      }
      parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  to_close.clear();  // closes them, outside the lock
}

BoundedHttpServer::ReadOutcome BoundedHttpServer::ReadParked(
    Connection& c) const {
  char chunk[kReadChunk];
  if (!c.ssl) {
    const ssize_t got = RetryOnEintr(
        [&] { return ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT); });
    if (got > 0) {
      c.buffer.append(chunk, static_cast<std::size_t>(got));
      if (HasWholeHead(c.buffer)) return ReadOutcome::kWhole;
      return c.buffer.size() > limits_.head_bytes ? ReadOutcome::kDrop
                                                  : ReadOutcome::kMore;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return ReadOutcome::kDrop;  // closed by the client, or broken
    }
    return ReadOutcome::kMore;
  }
  SSL* ssl = c.ssl.get();
  if (c.handshaking) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r != 1) {
      const int e = SSL_get_error(ssl, r);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.want_write = e == SSL_ERROR_WANT_WRITE;
        return ReadOutcome::kMore;
      }
      return ReadOutcome::kDrop;  // a refused certificate, or no TLS at all
    }
    c.handshaking = false;
    c.want_write = false;
  }
  for (;;) {
    ERR_clear_error();
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got > 0) {
      c.buffer.append(chunk, static_cast<std::size_t>(got));
      if (HasWholeHead(c.buffer)) return ReadOutcome::kWhole;
      if (c.buffer.size() > limits_.head_bytes) return ReadOutcome::kDrop;
      continue;
    }
    const int e = SSL_get_error(ssl, got);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) {
      c.want_write = false;
      return ReadOutcome::kMore;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      c.want_write = true;
      return ReadOutcome::kMore;
    }
    return ReadOutcome::kDrop;
  }
}

void BoundedHttpServer::HandlerLoop() {
  // Held from one answer's end to the wait for the next, so a handler that
  // is done counts as waiting before a newcomer can be seen unserved.
  mu_.Lock();
  for (;;) {
    ++handlers_waiting_;
    while (!stopping_ && ready_.empty()) ready_cv_.Wait(mu_);
    --handlers_waiting_;
    if (stopping_) break;
    Connection c = std::move(ready_.front());
    ready_.pop_front();
    mu_.Unlock();
    Answer(std::move(c));
    mu_.Lock();
  }
  mu_.Unlock();
}

void BoundedHttpServer::Answer(Connection c) {
  try {
    ConnectionStream stream(c.fd.get(), c.ssl.get(), std::move(c.buffer),
                            Clock::now() + limits_.request);
    const bool last = c.served + 1 >= limits_.requests_per_connection;
    bool closed = false;
    const bool answered = process_request(stream, last, closed, nullptr);
    ++c.served;
    if (!answered || closed || last) {
      Close(c);
      return;
    }
    c.buffer = stream.TakeUnread();
    c.deadline = Clock::now() + limits_.idle;
    Park(std::move(c));
  } catch (...) {
    // Out of memory while answering: the connection goes, its slot is given
    // back (unless it was already closed or parked), and the thread goes on.
    LogFailedRound("http endpoint", "answering a request", CurrentFailure());
    if (c.fd.valid()) Close(c);
  }
}

void BoundedHttpServer::Close(Connection& c) {
  if (c.ssl) {
    ERR_clear_error();
    SSL_shutdown(c.ssl.get());  // best effort: the socket does not block
    ERR_clear_error();
    c.ssl.reset();
  }
  c.fd.Reset();
  MutexLock lock(&mu_);
  --open_;
}

}  // namespace prefer
