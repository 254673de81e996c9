#include "runtime/node_state.h"

namespace prefer {

Node& TheNode() {
  static Node* const node = new Node;  // never destroyed
  return *node;
}

UdpClient& udpclient = TheNode().socket;

}  // namespace prefer
