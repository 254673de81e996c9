#include "main/udp_allow.h"

#include <atomic>
#include <vector>

#include "main/node_state.h"
#include "platform/config.h"
#include "platform/log.h"
#include "udp/sender_allow.h"

namespace prefer {

namespace {

// Set once at start-up, then only read; lives for the whole process.
std::atomic<SenderGate*> g_gate{nullptr};
bool g_nobody = false;  // set with g_gate, read on the start-up thread

// Entries of a text value: separated by commas or white space.
void SplitEntries(const std::string& text, std::vector<std::string>* out) {
  std::string piece;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!piece.empty()) out->push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out->push_back(std::move(piece));
}

}  // namespace

Status SetUpSenderAllow() {
  const Value v = ConfigValue("udpAllow");
  if (v.is_absent()) return Status::Ok();
  std::vector<std::string> entries;
  if (v.is_text()) {
    SplitEntries(v.text(), &entries);
  } else if (v.is_list()) {
    for (const Value& e : v.list()) {
      if (!e.is_text())
        return Status::Error("udpAllow: every entry must be a text");
      entries.push_back(e.text());
    }
  } else {
    return Status::Error(
        "udpAllow must be a list of addresses and CIDR blocks");
  }
  Result<SenderAllow> allow = SenderAllow::Parse(entries);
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

std::uint64_t DroppedSenderDatagrams() {
  const SenderGate* gate = g_gate.load();
  return gate == nullptr ? 0 : gate->Dropped();
}

}  // namespace prefer
