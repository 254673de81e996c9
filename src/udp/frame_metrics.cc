/*
 * Registers the node's frame counters in the process-wide registry and hands out one shared set of
 * references to them, so that counting a frame needs no registry lookup.
 */
#include "udp/frame_metrics.h"

namespace prefer {
namespace {

FrameMetricSet* Make() {
  MetricRegistry& r = MetricRegistry::Global();
  const char* frames_help = "Frames received, by act code.";
  // The first three counters must stay in the order FrameMetricSet::Frame indexes them: act 0 in
  // slot 0, act 4 in slot 1, the rest in slot 2. Frame(7), for example, counts under "other".
  return new FrameMetricSet{
      {&r.GetCounter("prefer_node_frames_received_total", frames_help,
                     {{"act", "0"}}),
       &r.GetCounter("prefer_node_frames_received_total", frames_help,
                     {{"act", "4"}}),
       &r.GetCounter("prefer_node_frames_received_total", frames_help,
                     {{"act", "other"}})},
      r.GetCounter("prefer_node_acks_sent_total", "Acknowledgements sent."),
      r.GetCounter("prefer_node_error_replies_sent_total",
                   "Error replies sent."),
      r.GetCounter("prefer_node_next_node_frames_total",
                   "Frames sent to the next node: notifications passed on "
                   "and the node's own notifications of finished ranges."),
      r.GetCounter("prefer_node_send_failures_total",
                   "Frames dropped after every send attempt failed."),
      r.GetCounter("prefer_node_udp_senders_refused_total",
                   "Datagrams dropped because their sender is not allowed."),
  };
}

}  // namespace

// Threads that make the first call together wait until one of them has run Make.
FrameMetricSet& FrameMetrics() {
  // Never destroyed: counted until the process ends.
  static FrameMetricSet* const metrics = Make();
  return *metrics;
}

}  // namespace prefer
