// UdpClient: the node's endpoint for frames. Listen binds one IPv4 UDP socket
// to `Local` and starts the receive loop on a thread of its own, which hands
// every frame to the handler through a task runner; WriteUdp sends one frame
// from the same socket, so peers see the listening address as the source.
// Set the fields before Listen; afterwards they do not change. WriteUdp may be
// called from any thread at once. The destructor stops and joins the receive
// loop (the node's own endpoint lives for the whole process and is never
// destroyed).
#ifndef PREFER_UDP_UDP_CLIENT_H_
#define PREFER_UDP_UDP_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/status.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"
#include "udp/sender_allow.h"
#include "udp/udp_address.h"
#include "udp/udp_socket.h"

namespace prefer {

// Called once per received frame with the act code, the payload (owned by the
// handler) and the sender's address.
using UdpHandler = std::function<void(std::uint8_t act, std::string data,
                                      const UdpAddress& ra)>;

// Runs one handler task. Called on the receive thread for every frame; it may
// block, and while it does no datagram is read (the kernel drops what its
// receive buffer cannot hold: UDP's own backpressure).
using UdpTaskRunner = std::function<void(std::function<void()> task)>;

// What a test changes about an endpoint; a node uses the defaults.
struct UdpClientOptions {
  // Pauses after a failed send attempt and after a failed read.
  std::chrono::milliseconds send_retry_pause{1000};
  std::chrono::milliseconds read_failure_pause{1000};
  // Called after every send attempt with its number (1-5) and errno (0 =
  // sent), on the sending thread.
  std::function<void(int attempt, int err)> on_send_attempt;
};

class UdpClient {
 public:
  explicit UdpClient(UdpClientOptions options = {})
      : options_(std::move(options)) {}
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();

  // Resolves `Local`, binds the socket into `Connect` and starts the receive
  // loop, which runs each frame's handler through `runner` (or directly on the
  // receive thread when `runner` is empty). Returns at once; a failure is a
  // one-line reason naming the address (nothing started).
  Status Listen(UdpHandler fn, UdpTaskRunner runner = nullptr);

  // Sends `data` as one frame of exactly BufSize bytes with act code `act` to
  // `toaddr`: at most 5 attempts, each failed one followed by a 1 s pause.
  // The name and the text result are the design's, but no error text is ever
  // given: the result is always empty, whether the frame went out or not (a
  // failure is counted in the send failures, nothing else). A caller that
  // needs to know uses SendFrame.
  std::string WriteUdp(std::string_view data, std::uint8_t act,
                       const UdpAddress& toaddr);
  // The same send, saying whether one of the attempts went out.
  bool SendFrame(std::string_view data, std::uint8_t act,
                 const UdpAddress& toaddr);

  // Ends the receive loop and waits for it; the socket stays open for sends
  // (a failed send is then not retried). Any thread but the receive thread.
  void StopReceiving() EXCLUDES(stop_mu_);

  // The address the socket is bound to (with the port the system chose when
  // `Local` asked for port 0); unspecified before Listen.
  UdpAddress BoundAddress() const { return Connect.LocalAddress(); }

  // True while the receive loop runs (from Listen until it ends).
  bool Receiving() const { return receiving_.load(); }

  std::string Local;   // "host:port" to bind; the host may be empty
  UdpSocket Connect;   // the bound socket, set by Listen
  int BufSize = 1024;  // frame size in bytes
  // When set, datagrams of senders it does not admit are dropped before they
  // are decoded; it must outlive the client.
  SenderGate* Allow = nullptr;

 private:
  void readUdp(UdpHandler fn, UdpTaskRunner runner);
  // Reads one datagram and hands its frame on. False when the read failed.
  bool ReceiveOne(const UdpHandler& fn, const UdpTaskRunner& runner,
                  std::size_t buf_size);
  // Sleeps `d` unless the client is being destroyed; false when stopping.
  bool Pause(std::chrono::milliseconds d) EXCLUDES(stop_mu_);

  const UdpClientOptions options_;
  std::thread receiver_;
  UniqueFd wake_;  // eventfd that wakes the receive loop to stop
  std::atomic<bool> receiving_{false};
  Mutex stop_mu_;
  // Read without the lock by the receive loop; set under it, so that a
  // Pause cannot miss the wake-up.
  std::atomic<bool> stopping_{false};
  CondVar stop_cv_;
};

// The design's name of the process's endpoint: the Node's (node/node.h) while
// it runs, nullptr before and after. The rooms are handed the endpoint by
// reference and do not read this.
extern UdpClient* udpclient;

}  // namespace prefer

#endif  // PREFER_UDP_UDP_CLIENT_H_
