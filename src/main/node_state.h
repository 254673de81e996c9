// Process-wide state of the node runtime: the UDP endpoint `udpclient` and
// the batch lock `lock`. Both live for the whole process and are never
// destroyed. The main routine sets `udpclient` up before Listen and never
// changes it afterwards; any thread may then send from it. `lock` is held by
// the batch thread from the start of a "bidding" batch until its readiness
// record has been found.
#ifndef PREFER_MAIN_NODE_STATE_H_
#define PREFER_MAIN_NODE_STATE_H_

#include "platform/mutex.h"
#include "udp/udp_client.h"

namespace prefer {

extern UdpClient& udpclient;
extern Mutex lock;

}  // namespace prefer

#endif  // PREFER_MAIN_NODE_STATE_H_
