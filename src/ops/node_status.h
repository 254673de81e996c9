// What the node is doing, for people and scripts: idle, processing a range,
// or waiting for the downstream stage, since when; the current range and its
// progress; the last range that ended, with its counts; how many "bidding"
// batches wait. The batch thread writes it a few times per batch (never per
// record: progress comes from the batch's own counters); the status endpoint
// reads it. Any thread may call every function.
#ifndef PREFER_OPS_NODE_STATUS_H_
#define PREFER_OPS_NODE_STATUS_H_

#include <functional>
#include <string>

#include "service/batch_progress.h"

namespace prefer {

enum class NodeState { kIdle, kProcessing, kWaitingDownstream };

// A "bidding" batch was queued for the batch thread.
void StatusBatchQueued();
// The batch thread took a queued batch and starts processing its range.
void StatusBatchStarted(const std::string& gtid, const std::string& lteid);
// Processing ended; `outcome` is "announced" or "abandoned". The counts are
// taken from the batch's progress now.
void StatusBatchEnded(const std::string& outcome);
// The batch waits for the downstream stage's readiness record.
void StatusWaitingDownstream();
// The batch released the batch lock.
void StatusIdle();

// The series kept beside the status: when the processing of the last range
// ended ("prefer_node_last_range_end_time_seconds", Unix time, 0 while none
// has ended since start-up) and how long the processing of each range took
// ("prefer_node_batch_duration_seconds"). Later calls change nothing.
void RegisterStatusMetrics();

// The "journal" member of the status: `section` gives a JSON object's text at
// each request (any thread). Set once at start-up.
void SetStatusJournalSection(std::function<std::string()> section);

// The status as a JSON object (see the README for its members).
std::string StatusJson();

}  // namespace prefer

#endif  // PREFER_OPS_NODE_STATUS_H_
