// Starting the real node binary in tests: a child process with its own
// working folder, arguments and environment, whose standard output and
// standard error are captured to files. The object kills and reaps its child
// when it goes. Use from the test's thread.
#ifndef PREFER_TESTS_PROCESS_H_
#define PREFER_TESTS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace prefer::testing {

class Process {
 public:
  struct Options {
    std::filesystem::path binary;
    std::vector<std::string> args;  // without the program name
    std::filesystem::path cwd;      // working folder; captures go here too
    std::vector<std::pair<std::string, std::string>> env;  // added to ours
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or nullopt when the child
  // has not ended within `wait`.
  std::optional<int> Wait(std::chrono::milliseconds wait);
  // Sends SIGKILL and reaps the child.
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

// Polls `done` every few milliseconds until it is true or `wait` has passed.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds wait = std::chrono::seconds(10));

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB), or -1.
long ProcStatusField(pid_t pid, const std::string& field);

}  // namespace prefer::testing

#endif  // PREFER_TESTS_PROCESS_H_
