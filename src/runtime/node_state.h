// Process-wide state of the node runtime: the UDP endpoint `udpclient`. It
// lives for the whole process and is never destroyed. The main routine sets
// it up before Listen and never changes it afterwards; any thread may then
// send from it. The batch lock `lock` lives with the batch
// (batch/bidding_batch.h).
#ifndef PREFER_RUNTIME_NODE_STATE_H_
#define PREFER_RUNTIME_NODE_STATE_H_

#include "udp/udp_client.h"

namespace prefer {

extern UdpClient& udpclient;

}  // namespace prefer

#endif  // PREFER_RUNTIME_NODE_STATE_H_
