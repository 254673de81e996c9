/*
 * Runs a program as a child process and records how it ends, with its output captured in files
 * under the working directory. The constructor forks and execs; running() polls without blocking,
 * and Wait repeats that poll through WaitUntil until the child ends or time runs out. Kill ends
 * the child and reaps it. They share status_: once it is set the child has been reaped, and no
 * method touches that pid again.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testutil.h"

extern char** environ;

namespace prefer::testing {

namespace {

// A child killed by a signal is reported the way shells do it: SIGKILL is 9, so it gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(Options options) : options_(std::move(options)) {
  static int counter = 0;
  const std::string tag = std::to_string(++counter);
  out_path_ = options_.cwd / ("stdout-" + tag + ".txt");
  err_path_ = options_.cwd / ("stderr-" + tag + ".txt");

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s;
  argv_s.push_back(options_.binary.string());
  for (const auto& a : options_.args) argv_s.push_back(a);
  std::vector<char*> argv;
  // These point into argv_s, so they are taken after its last push_back; a later reallocation
  // would leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& [k, v] : options_.env) {
      // The "=" keeps an override of PATH from also dropping PATHEXT.
      if (entry.rfind(k + "=", 0) == 0) overridden = true;
    }
    if (!overridden) env_s.push_back(entry);
  }
  for (const auto& [k, v] : options_.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string cwd = options_.cwd.string();
  const std::string out = out_path_.string();
  const std::string err = err_path_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent, so nothing of the
    // parent's is flushed twice.
    if (o < 0 || e < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() { Kill(); }

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds wait) {
  // running() stores status_ as a side effect. After a timeout the result is empty and the child
  // is left running.
  WaitUntil([this] { return !running(); }, wait);
  return status_;
}

void Process::Kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = DecodeStatus(status);
  }
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The condition is tested before the deadline, so a zero wait still checks it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For the field "VmRSS" a line "VmRSS: 1234 kB" gives 1234; -1 means there is no such line or
    // no such process.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      long v = -1;
      rest >> v;
      return v;
    }
  }
  return -1;
}

}  // namespace prefer::testing
