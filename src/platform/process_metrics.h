// The process's own series in the process-wide metric registry: start time,
// CPU time, resident memory, open descriptors and threads, read from the
// kernel at each scrape. RegisterProcessMetrics registers them once (later
// calls change nothing); the main routine calls it at start-up. Any thread
// may call it.
#ifndef PREFER_PLATFORM_PROCESS_METRICS_H_
#define PREFER_PLATFORM_PROCESS_METRICS_H_

namespace prefer {

void RegisterProcessMetrics();

}  // namespace prefer

#endif  // PREFER_PLATFORM_PROCESS_METRICS_H_
