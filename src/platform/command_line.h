// The node's command line, parsed the way Go's flag package does it: one
// option, -m (integer, default 0), written -m 1, -m=1, --m 1 or --m=1;
// -h/-help (one or two dashes) asks for the usage and -version for the
// project's version (the entry answers it before any configuration is
// read); parsing stops at the first argument that is not an option, or after
// "--". Pure functions apart from
// ParseCommandLine, which prints and ends the process on help or error; the
// main routine calls it once, from its own thread.
#ifndef PREFER_PLATFORM_COMMAND_LINE_H_
#define PREFER_PLATFORM_COMMAND_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace prefer {

struct CommandLine {
  std::int64_t m = 0;  // 0: run for good; otherwise return after start-up
};

// What a parse came to. For kHelp and kError, `output` is the whole text for
// standard error (the error line, then the usage) and `exit_code` the status
// to end with (0 for help, 2 for an error). For kVersion, `output` is the
// line for standard output ("prefer-node 0.2.0\n") and `exit_code` 0.
struct CommandLineParse {
  enum class Status { kOk, kHelp, kError, kVersion };
  Status status = Status::kOk;
  CommandLine options;
  std::string output;
  int exit_code = 0;
};

// "Usage of <program>:\n  -m int\n    \t1：非定时任务\n".
std::string CommandLineUsage(std::string_view program);

// Parses argv[1..argc) without printing or exiting. argv[0] names the
// program in the usage.
CommandLineParse ParseCommandLineArgs(int argc, const char* const* argv);

// Parses the command line; on help or error writes the text to standard
// error, on -version the version to standard output, and ends the process at
// once with status 0 or 2.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// Go's strconv.ParseInt(s, 0, 64), with its error words: "parse error" for
// bad syntax, "value out of range" for a number too large.
Result<std::int64_t> ParseGoInt(std::string_view s);

}  // namespace prefer

#endif  // PREFER_PLATFORM_COMMAND_LINE_H_
