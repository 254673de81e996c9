// Frame handling: ProcessUdpMsg answers every frame of the endpoint (act 0
// replies are logged and count as the next node's acknowledgements; act 4
// notifications are acknowledged, passed on to the next node through the
// outbox, or, for kind "bidding", recorded in the journal for the batch
// thread, batch/range_runner.h). Receive hands each frame to the handler's
// frames pool, where ProcessUdpMsg runs; replies go out from the acks pool,
// and a range's acknowledgement from the journal writer's thread as soon as
// the range is committed (node/node_pools.h). The Node (node/node.h) makes
// the one FrameHandler with the parts it uses, which outlive it, and hands
// its Receive to the endpoint's Listen. Any thread may call the functions.
#ifndef PREFER_FRAMES_PROCESS_UDP_MSG_H_
#define PREFER_FRAMES_PROCESS_UDP_MSG_H_

#include <cstdint>
#include <string>

#include "batch/range_runner.h"
#include "next_node/outbox.h"
#include "ops/node_status.h"
#include "platform/executor.h"
#include "udp/udp_address.h"
#include "udp/udp_client.h"

namespace prefer {

class FrameHandler {
 public:
  // Frames are handled on `frames`, and replies go out from `endpoint`
  // through `acks` (nullptr: on the calling thread, for fuzzing the handler
  // without threads); "bidding" ranges go to `ranges`, other notifications
  // and acknowledgements to `outbox`; queued batches are counted on
  // `status`.
  FrameHandler(UdpClient& endpoint, Executor* frames, Executor* acks,
               RangeRunner& ranges, Outbox& outbox, StatusBoard& status)
      : endpoint_(endpoint),
        frames_(frames),
        acks_(acks),
        ranges_(ranges),
        outbox_(outbox),
        status_(status) {}

  // The endpoint's handler: ProcessUdpMsg on the frames pool. Waits while
  // its queue is full: the receive loop then stops reading and the kernel
  // drops what its buffer cannot hold.
  void Receive(std::uint8_t act, std::string data, const UdpAddress& ra);
  // Answers one frame: act code, payload (owned), sender's address.
  void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra);

 private:
  void HandleNotification(std::string data, const UdpAddress& ra);
  // Runs `reply` on the acks pool. Waits while its queue is full (replies
  // are quick, so the wait is short).
  void PostReply(std::function<void()> reply);

  UdpClient& endpoint_;
  Executor* const frames_;
  Executor* const acks_;
  RangeRunner& ranges_;
  Outbox& outbox_;
  StatusBoard& status_;
};

}  // namespace prefer

#endif  // PREFER_FRAMES_PROCESS_UDP_MSG_H_
