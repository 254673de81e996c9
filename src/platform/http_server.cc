#include "platform/http_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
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
  ConnectionStream(int fd, std::string unread, Clock::time_point deadline)
      : fd_(fd), buffer_(std::move(unread)), deadline_(deadline) {}

  bool is_readable() const override {
    return pos_ < buffer_.size() || Wait(POLLIN);
  }
  bool is_writable() const override { return Wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (!Wait(POLLIN)) return -1;
      char chunk[kReadChunk];
      const ssize_t n = RetryOnEintr(
          [&] { return ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT); });
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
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

  // What was read beyond the request answered (a pipelined next request).
  std::string TakeUnread() { return buffer_.substr(pos_); }

 private:
  // Waits until the socket is ready for `events`; false at the deadline.
  bool Wait(short events) const {
    const int ms = MillisLeft(deadline_, Clock::now());
    if (ms == 0) return false;
    pollfd p{fd_, events, 0};
    return RetryOnEintr([&] { return ::poll(&p, 1, ms); }) > 0;
  }

  const int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  const Clock::time_point deadline_;
};

}  // namespace

BoundedHttpServer::BoundedHttpServer(HttpLimits limits)
    : limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [] { return new InlineTaskQueue(); };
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

void BoundedHttpServer::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n =
      RetryOnEintr([&] { return ::write(wake_.get(), &one, sizeof one); });
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  UniqueFd accepted(sock);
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
      parked_.push_back(Connection{std::move(accepted), {},
                                   Clock::now() + limits_.idle, 0});
      ++open_;
    }
  }
  evicted.reset();  // closes the evicted connection
  if (refused) {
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
      fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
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
        char chunk[kReadChunk];
        const ssize_t got = RetryOnEintr([&] {
          return ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        });
        if (got > 0) {
          c.buffer.append(chunk, static_cast<std::size_t>(got));
          whole = HasWholeHead(c.buffer);
          drop = !whole && c.buffer.size() > limits_.head_bytes;
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          drop = true;  // closed by the client, or broken
        }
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
    ConnectionStream stream(c.fd.get(), std::move(c.buffer),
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
  c.fd.Reset();
  MutexLock lock(&mu_);
  --open_;
}

}  // namespace prefer
