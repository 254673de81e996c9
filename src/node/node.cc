#include "node/node.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "batch/bidding_batch.h"
#include "batch/range_runner.h"
#include "db/handles.h"
#include "frames/process_udp_msg.h"
#include "frames/udp_allow.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "journal/state_dir.h"
#include "journal/state_lock.h"
#include "next_node/outbox.h"
#include "journal/journal_upkeep.h"
#include "ops/http_endpoint.h"
#include "ops/journal_metrics.h"
#include "ops/node_metrics.h"
#include "ops/node_status.h"
#include "platform/command_line.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/log_settings.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "runtime/node_state.h"
#include "runtime/node_tasks.h"
#include "service/tables.h"
#include "udp/frame.h"

namespace prefer {

namespace {

// Start-up failures: the message goes to standard error and, once the log
// writer exists, to the log as well; the process ends at once.
[[noreturn]] void StartupFailure(const std::string& message, bool logged) {
  if (logged) Log({message});
  FlushLog();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Waits for the next SIGTERM or SIGINT; they are blocked in every thread.
int WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// The orderly stop: on the first SIGTERM or SIGINT the node stops receiving
// frames and handing out records, lets the records in progress (and their
// duplicate-group calls) finish for up to kStopGrace, does not announce an
// unfinished range, and exits with status 0. A second signal ends the
// process at once. The signals are taken by a thread of their own with
// sigwait, so no work runs in a signal handler.
//
// A stop must get through when the process is out of threads or memory (an
// address-space limit reached by a batch): both threads it needs are started
// at start-up, each of its steps is guarded so that a failure is logged and
// the next step still runs, and address space kept aside at start-up is
// given back first, so that its log lines can still be made.
constexpr std::chrono::seconds kStopGrace{30};
constexpr std::size_t kStopReserveBytes = 4 << 20;

struct StopSignal {
  Mutex mu;
  CondVar came;
  int sig GUARDED_BY(mu) = 0;
  void* reserve = MAP_FAILED;  // kStopReserveBytes, kept from start-up
};

StopSignal& TheStopSignal() {
  static StopSignal* const stop = new StopSignal;  // never destroyed
  return *stop;
}

// A log line that must not be lost to a lack of memory: tried again for a
// while, as the threads that are ending give theirs back.
void LogSurely(const char* text) noexcept {
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      Log({text});
      return;
    } catch (...) {
      ::usleep(20 * 1000);
    }
  }
}

// One step of the stop: a failure is logged with its cause and the stop
// goes on with the next step.
template <class F>
void StopStep(const char* what, F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    try {
      Log({"stop:", what, "failed:", e.what()});
    } catch (...) {
    }
  } catch (...) {
    try {
      Log({"stop:", what, "failed:", "unknown exception"});
    } catch (...) {
    }
  }
}

void RunStop(StopSignal& stop, int sig) noexcept {
  if (stop.reserve != MAP_FAILED) {
    ::munmap(stop.reserve, kStopReserveBytes);
    stop.reserve = MAP_FAILED;
  }
  StopStep("the first line", [sig] {
    Log({"signal", sig, "received: stopping; a second signal ends at once"});
  });
  StopStep("the stop request", [] { RequestStop(); });
  StopStep("ending the receipt of frames", [] { udpclient.StopReceiving(); });
  StopStep("the wait for the batch", [] {
    if (!WaitForBatchEnd(kStopGrace)) {
      Log({"records still in progress after", kStopGrace.count(),
           "seconds: ending without them"});
    }
  });
  // What was acknowledged and not finished stays in the journal.
  StopStep("counting the ranges kept", [] {
    if (const std::int64_t kept = UnfinishedRanges(); kept >= 0) {
      Log({"journal:", kept, "ranges kept for the next start"});
    }
  });
  LogSurely("stopped");
  // The log's lines in memory, and a backup being compressed, are finished
  // before the process goes.
  StopStep("finishing the log", [] { FinishLog(); });
  std::fflush(nullptr);
  std::_Exit(0);
}

// Starts the signal thread and the stop thread. Raises std::system_error
// when either cannot be started (a start-up failure).
void StartStopSignalThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A shell that starts the node in the background ignores SIGINT for it,
  // and an ignored signal never reaches sigwait.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  // Every thread started from now on inherits the blocked signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StopSignal& stop = TheStopSignal();
  stop.reserve = ::mmap(nullptr, kStopReserveBytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  std::thread([&stop] {
    int sig = 0;
    {
      MutexLock hold(&stop.mu);
      while (stop.sig == 0) stop.came.Wait(stop.mu);
      sig = stop.sig;
    }
    RunStop(stop, sig);
  }).detach();
  std::thread([set, &stop] {
    {
      const int sig = WaitForStopSignal(set);
      MutexLock hold(&stop.mu);
      stop.sig = sig;
      stop.came.Signal();
    }
    const int again = WaitForStopSignal(set);
    try {
      Log({"signal", again, "received again: ending now"});
      FlushLog();
    } catch (...) {
    }
    std::_Exit(128 + again);
  }).detach();
}

// The objects of the rooms above the runtime, made by the start order (the
// status board first, the others from the Node's parts) and kept until the
// process ends: tasks may use them while it ends, so they are never
// destroyed. The rooms reach their own through the thin references the
// start order sets.
struct NodeRooms {
  StatusBoard status;
  // In front of the endpoint; null when "udpAllow" is absent.
  std::unique_ptr<SenderGate> sender_gate;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<RangeRunner> range_runner;
};

NodeRooms& TheRooms() {
  static NodeRooms* const rooms = new NodeRooms;  // never destroyed
  return *rooms;
}

// The state folder, before anything is received: its lock (one node per
// folder, taken before the journal is touched), the journal of accepted work
// and the group commit in front of it (ranges, passed-on notifications and
// acknowledgements), all held by `node` until the process ends; and the
// rooms that keep their state there, the range runner and the outbox.
void OpenStateFolder(Node& node, NodeRooms& rooms) {
  Result<std::filesystem::path> configured_dir = ConfiguredStateDir();
  if (!configured_dir.ok())
    StartupFailure(configured_dir.status().message(), true);
  const std::filesystem::path state_dir = *configured_dir;
  Result<std::unique_ptr<StateDirLock>> state_lock =
      StateDirLock::Acquire(state_dir);
  if (!state_lock.ok())
    StartupFailure("stateDir: " + state_lock.status().message(), true);
  node.state_lock = std::move(state_lock).value();
  Result<std::unique_ptr<Journal>> journal = Journal::Open(state_dir);
  if (!journal.ok())
    StartupFailure("stateDir: " + journal.status().message(), true);
  node.journal = std::move(journal).value();
  RegisterJournalMetrics(*node.journal);
  node.journal_writer = std::make_unique<JournalWriter>(*node.journal);
  rooms.range_runner =
      std::make_unique<RangeRunner>(*node.journal, *node.journal_writer);
  SetProcessRangeRunner(*rooms.range_runner);
  rooms.outbox = std::make_unique<Outbox>(*node.journal, *node.journal_writer);
  SetProcessOutbox(*rooms.outbox);
}

// The UDP endpoint's address and frame size, and the sender gate in front of
// it, which `rooms` holds; nothing is received yet.
void SetUpEndpoint(Node& node, NodeRooms& rooms) {
  node.socket.Local = ConfigText(settings::kUdpPort.path);
  node.socket.BufSize = kNodeFrameSize;
  Result<std::unique_ptr<SenderGate>> gate = ReadSenderAllow();
  if (!gate.ok()) StartupFailure(gate.status().message(), true);
  rooms.sender_gate = std::move(gate).value();
  node.socket.Allow = rooms.sender_gate.get();
}

void MainRoutine(int argc, char** argv) {
  const CommandLine cmd = ParseCommandLine(argc, argv);
  NodeRooms& rooms = TheRooms();

  // A log that cannot be written would lose every line without a word.
  if (auto log = ConfigureProcessLog(ConfigValue(settings::kLogger.path),
                                     ConfigBool(settings::kLoggerConsole.path));
      !log.ok()) {
    StartupFailure(log.status().message(), false);
  }
  RegisterNodeMetrics();  // every series exists from the first scrape on

  Node& node = TheNode();
  SetUpEndpoint(node, rooms);
  OpenStateFolder(node, rooms);
  NodeTaskOptions tasks;
  // The one setting the node takes from its environment (drills and tests
  // shorten the readiness wait with it).
  tasks.readiness_poll =
      ReadinessPollInterval(std::getenv("PREFER_READINESS_POLL_MS"));
  StartNodeTasks(tasks);
  if (const Status listen = udpclient.Listen(ProcessUdpMsg, RunFrameTask);
      !listen.ok()) {
    StartupFailure("cannot listen for frames: " + listen.message(), true);
  }
  // Before the start-up line, so that the line means everything is served.
  if (const Status http = StartHttpEndpoint(); !http.ok()) {
    StartupFailure(http.message(), true);
  }
  Log({"Udp服务监听", ConfigText(settings::kUdpPort.path)});
  if (const std::string addr = ConfigText(settings::kMetricsAddr.path);
      !addr.empty()) {
    Log({"metrics served on", addr});
  }
  LogSenderAllowState(rooms.sender_gate.get());

  if (cmd.m == 0) {
    StartJournalUpkeep(*node.journal, node.state_lock.get());
    rooms.outbox->Start();
    rooms.range_runner->StartThread();
    for (;;) ::pause();
  }
  // The process ends now, whatever the tasks started above are doing; only
  // the log is finished first.
  FinishLog();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int RunNode(int argc, char** argv) {
  // First: "idle since" counts from the process's start, and every room may
  // write to the board from now on.
  SetProcessStatusBoard(TheRooms().status);
  try {
    StartStopSignalThread();
    if (const Status config = LoadMainConfiguration(); !config.ok())
      StartupFailure(config.message(), false);
    if (!OpenStoreHandles(TheNode().stores).ok()) std::_Exit(1);
    MainRoutine(argc, argv);
  } catch (const std::exception& e) {
    // What the standard library throws by its contract (allocation, thread
    // and file system calls) while the node starts.
    StartupFailure(std::string("start-up failed: ") + e.what(), false);
  }
  return 0;
}

}  // namespace prefer
