#include "udp/udp_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/thread_top.h"
#include "udp/frame.h"
#include "udp/frame_metrics.h"

namespace prefer {

namespace {

constexpr int kMaxSendAttempts = 5;

}  // namespace

UdpClient::~UdpClient() { StopReceiving(); }

// The flag is set before either wake-up, so whoever wakes finds it set: the condition variable
// ends a Pause, the eventfd ends a poll. A repeated call, such as the destructor's after an
// explicit stop, finds no thread left to join.
void UdpClient::StopReceiving() {
  {
    MutexLock hold(&stop_mu_);
    stopping_ = true;
  }
  stop_cv_.SignalAll();
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
  }
  if (receiver_.joinable()) receiver_.join();
}

Status UdpClient::Listen(UdpHandler fn, UdpTaskRunner runner) {
  if (Connect.valid())
    return Status::Error("udp " + Local + ": already listening");
  Result<UdpAddress> local = ResolveUdp4(Local);
  if (!local.ok()) {
    return Status::Error("udpPort \"" + Local +
                         "\" cannot be resolved: " + local.status().message());
  }
  Result<UdpSocket> sock = UdpSocket::Open();
  if (!sock.ok()) {
    return Status::Error("udp socket for \"" + Local +
                         "\": " + sock.status().message());
  }
  if (const Status bound = sock->Bind(*local); !bound.ok()) {
    return Status::Error("udpPort \"" + Local + "\" (" + local->ToString() +
                         ") cannot be bound: " + bound.message());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid())
    return Status::Error("udp " + Local + ": eventfd: " + std::strerror(errno));

  Connect = std::move(*sock);
  wake_ = std::move(wake);
  receiver_ =
      std::thread(&UdpClient::readUdp, this, std::move(fn), std::move(runner));
  return Status::Ok();
}

// Waits for a fixed deadline, so a wake-up without a stop does not lengthen the pause. The flag is
// read again at the timeout, in case a stop came just then.
bool UdpClient::Pause(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock hold(&stop_mu_);
  while (!stopping_) {
    if (!stop_cv_.WaitUntil(stop_mu_, deadline)) return !stopping_;
  }
  return false;
}

void UdpClient::readUdp(UdpHandler fn, UdpTaskRunner runner) {
  const std::size_t buf_size =
      static_cast<std::size_t>(BufSize > 0 ? BufSize : 0);
  receiving_ = true;
  // Health checks read this: a loop that ended, on any way out, is down.
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag = false; }
  } ended{receiving_};
  while (!stopping_) {
    pollfd fds[2] = {{Connect.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!Pause(options_.read_failure_pause)) break;
      continue;
    }
    if (fds[1].revents != 0 || stopping_) break;
    if (fds[0].revents == 0) continue;

    // A datagram that cannot be taken in (no memory for its buffer or its
    // task) is dropped, as the kernel drops what its buffer cannot hold; the
    // loop goes on after a pause.
    bool read = true;
    if (!RunRound("udp receive", "taking in a frame",
                  [&] { read = ReceiveOne(fn, runner, buf_size); },
                  options_.read_failure_pause)) {
      if (stopping_) break;
      continue;
    }
    // A failed read is taken as transient.
    if (!read && !Pause(options_.read_failure_pause)) break;
  }
}

bool UdpClient::ReceiveOne(const UdpHandler& fn, const UdpTaskRunner& runner,
                           std::size_t buf_size) {
  // A fresh buffer per datagram: the payload handed on is cut from it.
  std::string buffer(buf_size, '\0');
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n =
      ::recvfrom(Connect.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return true;
  // An empty datagram is a datagram, not a failed read: it carries no
  // frame and is dropped, and the next read follows at once.
  if (n == 0) return true;
  if (n < 0) return false;
  UdpAddress ra(reinterpret_cast<const sockaddr*>(&from), from_len);
  if (Allow != nullptr && !Allow->Admit(ra)) return true;  // no reply at all
  DecodedFrame frame = DecodeFrame(std::move(buffer), BufSize);
  auto task = [fn, act = frame.act, data = std::move(frame.payload),
               ra]() mutable { fn(act, std::move(data), ra); };
  if (runner) {
    runner(std::move(task));
  } else {
    // Handlers report their own failures; nothing may end the receive loop.
    try {
      task();
    } catch (...) {  // what the handler's standard calls throw (bad_alloc)
    }
  }
  return true;
}

std::string UdpClient::WriteUdp(std::string_view data, std::uint8_t act,
                                const UdpAddress& toaddr) {
  SendFrame(data, act, toaddr);
  return "";
}

bool UdpClient::SendFrame(std::string_view data, std::uint8_t act,
                          const UdpAddress& toaddr) {
  // Built once, so every attempt sends the same bytes.
  const std::string frame = BuildFrame(data, act, BufSize);
  for (int attempt = 1; attempt <= kMaxSendAttempts; ++attempt) {
    const ssize_t n = ::sendto(Connect.fd(), frame.data(), frame.size(),
                               MSG_NOSIGNAL, toaddr.sock_addr(), toaddr.size());
    // errno is saved before the callback runs, since that may change it.
    const int err = n < 0 ? errno : 0;
    if (options_.on_send_attempt) options_.on_send_attempt(attempt, err);
    if (n >= 0) return true;
    // A pause follows every failed attempt, the last one included.
    if (!Pause(options_.send_retry_pause)) break;
  }
  FrameMetrics().send_failures.Inc();
  return false;
}

UdpClient* udpclient = nullptr;

}  // namespace prefer
