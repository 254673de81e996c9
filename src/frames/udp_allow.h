// The node's sender allowlist, main configuration key "udpAllow": a list of
// addresses and CIDR blocks (in formats without lists, one text with the
// entries separated by commas or white space). Read once at start-up, before
// the endpoint listens. Absent: every sender is answered and one warning line
// says so. Present: only the senders it names are answered; an empty list
// answers nobody.
#ifndef PREFER_FRAMES_UDP_ALLOW_H_
#define PREFER_FRAMES_UDP_ALLOW_H_

#include "common/status.h"

namespace prefer {

// Reads "udpAllow" and puts its gate in front of `udpclient` (nothing is
// logged here: see LogSenderAllowState). A failure is a one-line reason the
// value cannot be used (nothing set).
// Call once, from the start-up thread, after LoadMainConfiguration and before
// Listen.
Status SetUpSenderAllow();

// After the start-up line: the warning when "udpAllow" is absent (every
// sender is answered), or the note that an empty list answers nobody.
void LogSenderAllowState();

}  // namespace prefer

#endif  // PREFER_FRAMES_UDP_ALLOW_H_
