// Frame handling: ProcessUdpMsg answers every frame of the endpoint (act 0
// replies are logged and count as the next node's acknowledgements; act 4
// notifications are acknowledged, passed on to the next node through the
// outbox, or, for kind "bidding", recorded in the journal for the batch
// thread, batch/range_runner.h). It runs on a frames-pool thread;
// acknowledgements and forwards go to their own threads
// (runtime/node_tasks.h). The Node (node/node.h) makes the one FrameHandler
// with the parts it uses, which outlive it, and hands its ProcessUdpMsg to
// the endpoint's Listen. Any thread may call ProcessUdpMsg.
#ifndef PREFER_FRAMES_PROCESS_UDP_MSG_H_
#define PREFER_FRAMES_PROCESS_UDP_MSG_H_

#include <cstdint>
#include <string>

#include "batch/range_runner.h"
#include "next_node/outbox.h"
#include "ops/node_status.h"
#include "runtime/node_tasks.h"
#include "udp/udp_address.h"
#include "udp/udp_client.h"

namespace prefer {

class FrameHandler {
 public:
  // Replies go out from `endpoint` through `tasks`' acks pool; "bidding"
  // ranges go to `ranges`, other notifications and acknowledgements to
  // `outbox`; queued batches are counted on `status`.
  FrameHandler(UdpClient& endpoint, NodeTasks& tasks, RangeRunner& ranges,
               Outbox& outbox, StatusBoard& status)
      : endpoint_(endpoint),
        tasks_(tasks),
        ranges_(ranges),
        outbox_(outbox),
        status_(status) {}

  // The endpoint's handler: act code, payload (owned), sender's address.
  void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra);

 private:
  void HandleNotification(std::string data, const UdpAddress& ra);

  UdpClient& endpoint_;
  NodeTasks& tasks_;
  RangeRunner& ranges_;
  Outbox& outbox_;
  StatusBoard& status_;
};

}  // namespace prefer

#endif  // PREFER_FRAMES_PROCESS_UDP_MSG_H_
