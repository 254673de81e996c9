#include "udp/udp_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/node_metrics.h"
#include "udp/frame.h"

namespace prefer {

namespace {

constexpr int kMaxSendAttempts = 5;

}  // namespace

UdpClient::~UdpClient() { StopReceiving(); }

void UdpClient::StopReceiving() {
  stopping_ = true;
  { std::lock_guard<std::mutex> hold(stop_mu_); }
  stop_cv_.notify_all();
  if (wake_.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof(one));
  }
  if (receiver_.joinable()) receiver_.join();
}

std::string UdpClient::Listen(UdpHandler fn, UdpTaskRunner runner) {
  if (Connect.valid()) return "udp " + Local + ": already listening";
  std::string why;
  std::optional<UdpAddress> local = ResolveUdp4(Local, &why);
  if (!local) return "udp address \"" + Local + "\" cannot be resolved: " + why;

  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid())
    return "udp socket for \"" + Local + "\": " + std::strerror(errno);
  if (::bind(sock.fd(), local->sock_addr(), local->size()) != 0) {
    return "udp address \"" + Local + "\" (" + local->ToString() +
           ") cannot be bound: " + std::strerror(errno);
  }
  UdpSocket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid())
    return "udp " + Local + ": eventfd: " + std::strerror(errno);

  Connect = std::move(sock);
  wake_ = std::move(wake);
  receiver_ =
      std::thread(&UdpClient::readUdp, this, std::move(fn), std::move(runner));
  return "";
}

UdpAddress UdpClient::BoundAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (!Connect.valid() ||
      ::getsockname(Connect.fd(), reinterpret_cast<sockaddr*>(&ss), &len) !=
          0) {
    return UdpAddress();
  }
  return UdpAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

bool UdpClient::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> hold(stop_mu_);
  return !stop_cv_.wait_for(hold, d, [this] { return stopping_.load(); });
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
    pollfd fds[2] = {{Connect.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!Pause(test_seams.read_failure_pause)) break;
      continue;
    }
    if (fds[1].revents != 0 || stopping_) break;
    if (fds[0].revents == 0) continue;

    // A fresh buffer per datagram: the payload handed on is cut from it.
    std::string buffer(buf_size, '\0');
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        ::recvfrom(Connect.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    // An empty datagram is a datagram, not a failed read: it carries no
    // frame and is dropped, and the next read follows at once.
    if (n == 0) continue;
    if (n < 0) {
      // A failed read is taken as transient.
      if (!Pause(test_seams.read_failure_pause)) break;
      continue;
    }
    UdpAddress ra(reinterpret_cast<const sockaddr*>(&from), from_len);
    if (Allow != nullptr && !Allow->Admit(ra)) continue;  // no reply at all
    DecodedFrame frame = DecodeFrame(std::move(buffer), BufSize);
    auto task = [fn, act = frame.act, data = std::move(frame.payload),
                 ra]() mutable { fn(act, std::move(data), ra); };
    if (runner) {
      runner(std::move(task));
    } else {
      // Handlers report their own failures; nothing may end the receive loop.
      try {
        task();
      } catch (...) {
      }
    }
  }
}

std::string UdpClient::WriteUdp(std::string_view data, std::uint8_t act,
                                const UdpAddress& toaddr) {
  const std::string frame = BuildFrame(data, act, BufSize);
  if (test_seams.capture_send) {
    test_seams.capture_send(frame, toaddr);
    return "";
  }
  for (int attempt = 1; attempt <= kMaxSendAttempts; ++attempt) {
    const ssize_t n = ::sendto(Connect.fd(), frame.data(), frame.size(),
                               MSG_NOSIGNAL, toaddr.sock_addr(), toaddr.size());
    const int err = n < 0 ? errno : 0;
    if (test_seams.on_send_attempt) test_seams.on_send_attempt(attempt, err);
    if (n >= 0) return "";
    // A pause follows every failed attempt, the last one included.
    if (!Pause(test_seams.send_retry_pause)) break;
  }
  NodeMetrics().send_failures.Inc();
  return "";
}

}  // namespace prefer
