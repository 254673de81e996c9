#include "frames/udp_allow.h"

#include <atomic>
#include <vector>

#include "platform/config.h"
#include "platform/log.h"
#include "runtime/node_state.h"
#include "udp/sender_allow.h"

namespace prefer {

namespace {

// Set once at start-up, then only read; lives for the whole process.
std::atomic<SenderGate*> g_gate{nullptr};
bool g_nobody = false;  // set with g_gate, read on the start-up thread

}  // namespace

Status SetUpSenderAllow() {
  const Value v = ConfigValue(settings::kUdpAllow.path);
  if (v.is_absent()) return Status::Ok();
  Result<SenderAllow> allow = SenderAllow::FromConfig(v);
  if (!allow.ok()) return allow.status();
  g_nobody = allow->size() == 0;
  // Never freed: the receive loop may use it until the process ends.
  auto* gate = new SenderGate(std::move(*allow),
                              [](const std::string& line) { Log({line}); });
  g_gate.store(gate);
  udpclient.Allow = gate;
  return Status::Ok();
}

void LogSenderAllowState() {
  if (g_gate.load() == nullptr) {
    Log(
        {"udpAllow is not set: every sender is answered; a 1-byte datagram "
         "draws a 1024-byte reply, set udpAllow to the upstream nodes"});
  } else if (g_nobody) {
    Log({"udpAllow is empty: no sender is answered"});
  }
}

}  // namespace prefer
