// Frame handling: ProcessUdpMsg answers every frame of the endpoint (act 0
// replies are logged and count as the next node's acknowledgements; act 4
// notifications are acknowledged, passed on to the next node through the
// outbox, or, for kind "bidding", recorded in the journal for the batch
// thread, batch/range_runner.h). It runs on a frames-pool thread;
// acknowledgements and forwards go to their own threads
// (runtime/node_tasks.h).
#ifndef PREFER_FRAMES_PROCESS_UDP_MSG_H_
#define PREFER_FRAMES_PROCESS_UDP_MSG_H_

#include <cstdint>
#include <string>

#include "udp/udp_address.h"

namespace prefer {

// The endpoint's handler: act code, payload (owned), sender's address.
void ProcessUdpMsg(std::uint8_t act, std::string data, const UdpAddress& ra);

}  // namespace prefer

#endif  // PREFER_FRAMES_PROCESS_UDP_MSG_H_
