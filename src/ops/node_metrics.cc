/*
 * Calls each module's metrics once, the results unused because registration is the point, and
 * hands `board` to the status series last.
 */
#include "ops/node_metrics.h"

#include "mongodb/store_metrics.h"
#include "ops/node_status.h"
#include "platform/process_metrics.h"
#include "service/batch_metrics.h"
#include "udp/frame_metrics.h"

namespace prefer {

void RegisterNodeMetrics(const StatusBoard& board) {
  RegisterProcessMetrics();
  FrameMetrics();
  BatchMetrics();
  StoreMetrics();
  RegisterStatusMetrics(board);
}

}  // namespace prefer
