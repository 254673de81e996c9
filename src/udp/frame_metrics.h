// The series of the node's frames: frames received by act code, replies
// sent (acknowledgements and error replies), frames sent to the next node,
// sends dropped after every attempt, and datagrams refused by the sender
// allowlist. FrameMetrics() registers them in the process-wide registry at
// its first call (the main routine calls it at start-up, so a scrape shows
// every series from the start); any thread may then update them without a
// lock.
#ifndef PREFER_UDP_FRAME_METRICS_H_
#define PREFER_UDP_FRAME_METRICS_H_

#include <array>

#include "platform/metrics.h"

namespace prefer {

struct FrameMetricSet {
  std::array<Counter*, 3> frames_received;  // act 0, act 4, other
  Counter& acks_sent;
  Counter& error_replies_sent;
  Counter& next_node_frames;  // passed-on frames and own notifications
  Counter& send_failures;     // sends dropped after every attempt
  Counter& senders_refused;   // frames dropped by the sender allowlist

  void Frame(int act) {
    frames_received[act == 0 ? 0 : act == 4 ? 1 : 2]->Inc();
  }
};

FrameMetricSet& FrameMetrics();

}  // namespace prefer

#endif  // PREFER_UDP_FRAME_METRICS_H_
