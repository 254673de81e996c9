/*
 * Calls each metric group's accessor or registration function once; what the accessors return is
 * not used here.
 */
#include "main/node_metrics.h"

#include "main/node_status.h"
#include "mongodb/store_metrics.h"
#include "platform/process_metrics.h"
#include "service/batch_metrics.h"
#include "udp/frame_metrics.h"

namespace prefer {

void RegisterNodeMetrics() {
  RegisterProcessMetrics();
  FrameMetrics();
  BatchMetrics();
  StoreMetrics();
  RegisterStatusMetrics();
}

}  // namespace prefer
