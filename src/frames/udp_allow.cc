/*
 * Turns the configured value into an optional SenderGate and later reports the two extreme
 * settings. A null gate and a gate without entries mean opposite things, so both functions keep
 * the two cases apart.
 */
#include "frames/udp_allow.h"

#include <utility>

#include "platform/config.h"
#include "platform/log.h"

namespace prefer {

Result<std::unique_ptr<SenderGate>> ReadSenderAllow() {
  const Value v = ConfigValue(settings::kUdpAllow.path);
  if (v.is_absent()) return std::unique_ptr<SenderGate>();
  Result<SenderAllow> allow = SenderAllow::FromConfig(v);
  if (!allow.ok()) return allow.status();
  return std::make_unique<SenderGate>(
      std::move(*allow), [](const std::string& line) { Log({line}); });
}

void LogSenderAllowState(const SenderGate* gate) {
  if (gate == nullptr) {
    Log(
        {"udpAllow is not set: every sender is answered; a 1-byte datagram "
         "draws a 1024-byte reply, set udpAllow to the upstream nodes"});
  } else if (gate->allow().size() == 0) {
    Log({"udpAllow is empty: no sender is answered"});
  }
}

}  // namespace prefer
