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
#include <functional>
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
#include "service/leaf_tasks.h"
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

// The orderly stop: on the first SIGTERM or SIGINT the node stops receiving
// frames and handing out records, lets the records in progress (and their
// duplicate-group calls) finish for up to kStopGrace, does not announce an
// unfinished range, joins every part in reverse start order and returns
// from main with status 0. A second signal ends the process at once; so does
// a batch still running after the grace, as it holds parts that cannot be
// taken down under it. The signals are taken by a thread of their own with
// sigtimedwait, so no work runs in a signal handler; the stop itself runs on
// the main thread.
//
// A stop must get through when the process is out of threads or memory (an
// address-space limit reached by a batch): the signal thread is started at
// start-up and the stop needs no other, each of its steps is guarded so that
// a failure is logged and the next step still runs, and address space kept
// aside at start-up is given back first, so that its log lines can still be
// made.
constexpr std::chrono::seconds kStopGrace{30};
constexpr std::size_t kStopReserveBytes = 4 << 20;
// How long the signal thread waits for a signal before it looks whether it
// is to end.
constexpr std::chrono::milliseconds kSignalLook{100};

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

// SIGTERM and SIGINT, blocked in every thread and taken by one thread of
// their own: the first is handed to the main thread (WaitForFirst), a second
// ends the process at once.
class StopSignals {
 public:
  // Raises std::system_error when the thread cannot be started (a start-up
  // failure).
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    // A shell that starts the node in the background ignores SIGINT for it,
    // and an ignored signal is never taken.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // Every thread started from now on inherits the blocked signals.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    reserve_ = ::mmap(nullptr, kStopReserveBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    thread_ = std::thread([this] { Run(); });
  }
  // Ends and joins the signal thread.
  ~StopSignals() {
    {
      MutexLock hold(&mu_);
      ending_ = true;
    }
    if (thread_.joinable()) thread_.join();
    GiveBackReserve();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until the first signal; its number.
  int WaitForFirst() {
    MutexLock hold(&mu_);
    while (sig_ == 0) came_.Wait(mu_);
    return sig_;
  }

  void GiveBackReserve() noexcept {
    if (reserve_ != MAP_FAILED) {
      ::munmap(reserve_, kStopReserveBytes);
      reserve_ = MAP_FAILED;
    }
  }

 private:
  bool Ending() {
    MutexLock hold(&mu_);
    return ending_;
  }

  // The next signal; 0 once the thread is to end.
  int Next() {
    const timespec look{0, static_cast<long>(kSignalLook.count()) * 1000000};
    while (!Ending()) {
      const int sig = sigtimedwait(&set_, nullptr, &look);
      if (sig > 0) return sig;
    }
    return 0;
  }

  void Run() {
    const int first = Next();
    if (first == 0) return;
    {
      MutexLock hold(&mu_);
      sig_ = first;
    }
    came_.Signal();
    const int again = Next();
    if (again == 0) return;
    try {
      Log({"signal", again, "received again: ending now"});
      FlushLog();
    } catch (...) {
    }
    std::_Exit(128 + again);
  }

  sigset_t set_;
  void* reserve_ = MAP_FAILED;  // kStopReserveBytes, kept from start-up
  Mutex mu_;
  CondVar came_;
  int sig_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The stop after the first signal `sig`; returns once every part is joined.
void RunStop(Node& node, StopSignals& signals, int sig) noexcept {
  signals.GiveBackReserve();
  StopStep("the first line", [sig] {
    Log({"signal", sig, "received: stopping; a second signal ends at once"});
  });
  StopStep("the stop request", [&node] { node.RequestStop(); });
  bool batch_ended = true;
  StopStep("the wait for the batch", [&node, &batch_ended] {
    batch_ended = node.WaitForBatchEnd(kStopGrace);
    if (!batch_ended) {
      Log({"records still in progress after", kStopGrace.count(),
           "seconds: ending without them"});
    }
  });
  // What was acknowledged and not finished stays in the journal.
  StopStep("counting the ranges kept", [&node] {
    if (const std::int64_t kept = node.UnfinishedRanges(); kept >= 0) {
      Log({"journal:", kept, "ranges kept for the next start"});
    }
  });
  if (!batch_ended) {
    // The batch still uses the parts: the process ends under it.
    LogSurely("stopped");
    StopStep("finishing the log", [] { FinishLog(); });
    std::fflush(nullptr);
    std::_Exit(0);
  }
  node.StopParts();
  LogSurely("stopped");
}

}  // namespace

Node::Node() = default;

Node::~Node() { StopParts(); }

void Node::RegisterMetrics() { RegisterNodeMetrics(status_); }

// Opened first, before the rest; never closed (see StopParts). The leaf pool
// is sized from their operation slots.
Status Node::OpenStores() {
  if (Status s = OpenStoreHandles(stores_); !s.ok()) return s;
  leaf_pool_ = MakeLeafPool(stores_.main.get(), stores_.extract.get());
  return Status::Ok();
}

// The UDP endpoint's address and frame size, and the sender gate in front of
// it; nothing is received yet.
void Node::SetUpEndpoint() {
  endpoint_.Local = ConfigText(settings::kUdpPort.path);
  endpoint_.BufSize = kNodeFrameSize;
  Result<std::unique_ptr<SenderGate>> gate = ReadSenderAllow();
  if (!gate.ok()) StartupFailure(gate.status().message(), true);
  sender_gate_ = std::move(gate).value();
  endpoint_.Allow = sender_gate_.get();
  udpclient = &endpoint_;
}

// The state folder, before anything is received: its lock (one node per
// folder, taken before the journal is touched), the journal of accepted work
// and the group commit in front of it (ranges, passed-on notifications and
// acknowledgements).
void Node::OpenStateFolder() {
  Result<std::filesystem::path> configured_dir = ConfiguredStateDir();
  if (!configured_dir.ok())
    StartupFailure(configured_dir.status().message(), true);
  const std::filesystem::path state_dir = *configured_dir;
  Result<std::unique_ptr<StateDirLock>> state_lock =
      StateDirLock::Acquire(state_dir);
  if (!state_lock.ok())
    StartupFailure("stateDir: " + state_lock.status().message(), true);
  state_lock_ = std::move(state_lock).value();
  Result<std::unique_ptr<Journal>> journal = Journal::Open(state_dir);
  if (!journal.ok())
    StartupFailure("stateDir: " + journal.status().message(), true);
  journal_ = std::move(journal).value();
  RegisterJournalMetrics(*journal_, status_);
  journal_writer_ = std::make_unique<JournalWriter>(*journal_);
}

// The task pools and the rooms above them, each handed what it uses: the
// outbox, the range runner (with what a batch uses) and the frame handler.
void Node::MakeRooms(std::chrono::milliseconds readiness_poll) {
  pools_ = MakeNodePools();
  outbox_ = std::make_unique<Outbox>(*journal_, *journal_writer_, endpoint_,
                                     pools_.forward.get());
  lock = &batch_lock_;
  range_runner_ = std::make_unique<RangeRunner>(
      *journal_, *journal_writer_,
      BatchParts{batch_lock_, batch_activity_, status_, *outbox_, stores_,
                 SharedParts{leaf_pool_.get(), &group_locks_}, tables_,
                 readiness_poll});
  frame_handler_ = std::make_unique<FrameHandler>(
      endpoint_, pools_.frames.get(), pools_.acks.get(), *range_runner_,
      *outbox_, status_);
}

Status Node::Listen() {
  return endpoint_.Listen(
      std::bind_front(&FrameHandler::Receive, frame_handler_.get()));
}

Status Node::StartHttpEndpoint() {
  Result<std::unique_ptr<HttpEndpoint>> http =
      HttpEndpoint::Start(HttpEndpointParts{stores_, endpoint_, status_,
                                            *journal_});
  if (!http.ok()) return http.status();
  http_ = std::move(http).value();
  return Status::Ok();
}

void Node::StartBackground() {
  upkeep_ = std::make_unique<JournalUpkeep>(*journal_, state_lock_.get());
  upkeep_->Start();
  outbox_->Start();
  range_runner_->StartThread();
}

void Node::RequestStop() {
  ::prefer::RequestStop();
  endpoint_.StopReceiving();
}

bool Node::WaitForBatchEnd(std::chrono::milliseconds grace) {
  return ::prefer::WaitForBatchEnd(batch_activity_, grace);
}

std::int64_t Node::UnfinishedRanges() const {
  return range_runner_ ? range_runner_->Unfinished() : -1;
}

// Reverse start order. The frame handlers end first (nothing is received
// any more); then the threads that work on their own; then the journal's
// writer, which commits what the handlers submitted, sends the ranges'
// acknowledgements and hands the forwards to their pool; the pools end
// next; then the
// rooms, the journal and the state folder's lock. The store handles are left
// open: closing a client may wait on a store that does not answer, and the
// end never waits on a store.
void Node::StopParts() noexcept {
  StopStep("ending the frame handlers", [this] {
    endpoint_.StopReceiving();
    pools_.frames.reset();
  });
  StopStep("ending the journal upkeep", [this] { upkeep_.reset(); });
  StopStep("ending the HTTP endpoint", [this] { http_.reset(); });
  StopStep("ending the batch thread", [this] {
    if (range_runner_) range_runner_->Join();
  });
  StopStep("ending the outbox", [this] {
    if (outbox_) outbox_->Stop();
  });
  StopStep("ending the journal writer", [this] { journal_writer_.reset(); });
  StopStep("ending the task pools", [this] {
    pools_.acks.reset();
    pools_.forward.reset();
  });
  StopStep("taking the rooms down", [this] {
    frame_handler_.reset();
    range_runner_.reset();
    lock = nullptr;
    outbox_.reset();
    journal_.reset();
    state_lock_.reset();
    leaf_pool_.reset();
  });
  if (udpclient == &endpoint_) udpclient = nullptr;
  (void)stores_.main.release();
  (void)stores_.extract.release();
  (void)stores_.site.release();
}

namespace {

int MainRoutine(Node& node, StopSignals& signals, int argc, char** argv) {
  const CommandLine cmd = ParseCommandLine(argc, argv);

  // A log that cannot be written would lose every line without a word.
  if (auto log = ConfigureProcessLog(ConfigValue(settings::kLogger.path),
                                     ConfigBool(settings::kLoggerConsole.path));
      !log.ok()) {
    StartupFailure(log.status().message(), false);
  }
  node.RegisterMetrics();  // every series exists from the first scrape on

  node.SetUpEndpoint();
  node.OpenStateFolder();
  // The one setting the node takes from its environment (drills and tests
  // shorten the readiness wait with it).
  node.MakeRooms(
      ReadinessPollInterval(std::getenv("PREFER_READINESS_POLL_MS")));
  if (const Status listen = node.Listen(); !listen.ok()) {
    StartupFailure("cannot listen for frames: " + listen.message(), true);
  }
  // Before the start-up line, so that the line means everything is served.
  if (const Status http = node.StartHttpEndpoint(); !http.ok()) {
    StartupFailure(http.message(), true);
  }
  Log({"Udp服务监听", ConfigText(settings::kUdpPort.path)});
  if (const std::string addr = ConfigText(settings::kMetricsAddr.path);
      !addr.empty()) {
    Log({"metrics served on", addr});
  }
  LogSenderAllowState(node.sender_gate());

  if (cmd.m == 0) {
    node.StartBackground();
    RunStop(node, signals, signals.WaitForFirst());
  } else {
    // The process ends now: what the start-up began is taken down first.
    node.RequestStop();
    node.StopParts();
  }
  // The log's lines in memory, and a backup being compressed, are finished
  // before the process goes.
  StopStep("finishing the log", [] { FinishLog(); });
  std::fflush(nullptr);
  return 0;
}

}  // namespace

int RunNode(int argc, char** argv) {
  try {
    // First: "idle since" counts from the process's start.
    Node node;
    StopSignals signals;
    if (const Status config = LoadMainConfiguration(); !config.ok())
      StartupFailure(config.message(), false);
    if (!node.OpenStores().ok()) std::_Exit(1);
    return MainRoutine(node, signals, argc, argv);
  } catch (const std::exception& e) {
    // What the standard library throws by its contract (allocation, thread
    // and file system calls) while the node starts.
    StartupFailure(std::string("start-up failed: ") + e.what(), false);
  }
}

}  // namespace prefer
