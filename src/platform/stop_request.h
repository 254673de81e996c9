// The process-wide request for an orderly stop: set once (by the signal
// thread of the main routine) and never cleared. Long waits of the batch use
// SleepUnlessStopped so that a stop ends them at once. Any thread.
#ifndef PREFER_PLATFORM_STOP_REQUEST_H_
#define PREFER_PLATFORM_STOP_REQUEST_H_

#include <chrono>

namespace prefer {

// Asks every batch loop to stop; wakes every SleepUnlessStopped.
void RequestStop();
// True once RequestStop has been called.
bool StopRequested();
// Waits `d`, or less when a stop is requested meanwhile. False when a stop
// has been requested (before or during the wait).
bool SleepUnlessStopped(std::chrono::milliseconds d);

}  // namespace prefer

#endif  // PREFER_PLATFORM_STOP_REQUEST_H_
