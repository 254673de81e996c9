#include "runtime/node_state.h"

namespace prefer {

// Never destroyed: tasks may still send while the process ends.
UdpClient& udpclient = *new UdpClient;

}  // namespace prefer
