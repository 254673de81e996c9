/*
 * Reads the process's own figures from the kernel and exposes them as series in the global metric
 * registry. Registration stores callbacks rather than values, so apart from the start time, which
 * is fixed at registration, a figure is computed when its callback runs. The readers share no
 * state.
 */
#include "platform/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/metrics.h"

namespace prefer {
namespace {

// Entries of a /proc folder, without . and ..; -1 when it cannot be read.
double CountDirEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth entry, so n is 4 and the result 3.
  return n - 1;  // the folder's own descriptor, open while counting
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  if (!(statm >> pages_total >> pages_resident)) return -1;
  // The second statm field counts pages, not bytes: 2500 resident pages of 4096 bytes give
  // 10240000.
  return static_cast<double>(pages_resident) *
         static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// CPU time of every thread of the process, user and system.
double CpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  // A timeval of 3 s and 250000 us becomes 3.25.
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) +
           static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long; stod skips the whitespace after it, so "Threads:\t12" gives
    // 12.
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return -1;
}

bool Register() {
  MetricRegistry& r = MetricRegistry::Global();
  const double start = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  r.AddGaugeFunction("prefer_node_process_start_time_seconds",
                     "Start time of the process since the Unix epoch.",
                     [start] { return start; });
  r.AddCounterFunction("prefer_node_process_cpu_seconds_total",
                       "User and system CPU time of the process.",
                       CpuSeconds);
  r.AddGaugeFunction("prefer_node_process_resident_memory_bytes",
                     "Resident memory of the process.", ResidentBytes);
  r.AddGaugeFunction("prefer_node_process_open_fds",
                     "Open file descriptors of the process.",
                     [] { return CountDirEntries("/proc/self/fd"); });
  r.AddGaugeFunction("prefer_node_process_threads", "Threads of the process.",
                     Threads);
  return true;
}

}  // namespace

// C++ initialises a function-local static once even under concurrent calls; other callers wait
// until Register returns.
void RegisterProcessMetrics() {
  // A second registration would add a second reader of the same gauge.
  static const bool registered = Register();
  (void)registered;
}

}  // namespace prefer
