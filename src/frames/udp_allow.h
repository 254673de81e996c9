// The node's sender allowlist, main configuration key "udpAllow": a list of
// addresses and CIDR blocks (in formats without lists, one text with the
// entries separated by commas or white space). Read once at start-up, before
// the endpoint listens. Absent: every sender is answered and one warning line
// says so. Present: only the senders it names are answered; an empty list
// answers nobody.
#ifndef PREFER_FRAMES_UDP_ALLOW_H_
#define PREFER_FRAMES_UDP_ALLOW_H_

#include <memory>

#include "common/status.h"
#include "udp/sender_allow.h"

namespace prefer {

// Reads "udpAllow": the gate to put in front of the endpoint, which logs the
// senders it turns away; nullptr when the key is absent (nothing is logged
// here: see LogSenderAllowState). A failure is a one-line reason the value
// cannot be used. Call from the start-up thread, after
// LoadMainConfiguration and before Listen. The caller owns the gate and
// keeps it for as long as the endpoint receives.
Result<std::unique_ptr<SenderGate>> ReadSenderAllow();

// After the start-up line, for the gate ReadSenderAllow gave: the warning
// when "udpAllow" is absent (every sender is answered), or the note that an
// empty list answers nobody.
void LogSenderAllowState(const SenderGate* gate);

}  // namespace prefer

#endif  // PREFER_FRAMES_UDP_ALLOW_H_
