/*
 * Turns metrics exposition text into a map from sample to value by running a Python parser script
 * on it in a child process and reading back the lines it prints.
 */
#include "metrics_parse.h"

#include <sstream>

#include "process.h"
#include "testutil.h"

namespace prefer::testing {

std::optional<std::map<std::string, double>> ParseExposition(
    const std::string& text, std::string* error) {
  TempDir dir;
  const std::filesystem::path file = dir.Write("metrics.txt", text);
  // Debian's interpreter: the parser comes as a Debian package.
  Process python(
      {"/usr/bin/python3",
       {(SourceDir() / "tests/testutil/parse_exposition.py").string(),
        file.string()},
       dir.path(),
       {}});
  const std::optional<int> status = python.Wait(std::chrono::seconds(60));
  if (!status || *status != 0) {
    *error = status ? python.Stderr() : "the parser did not end";
    return std::nullopt;
  }
  std::map<std::string, double> samples;
  std::istringstream in(python.Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // The last space splits the line, so label values may contain spaces: `m{a="b c"} 5` gives the
    // key `m{a="b c"}` and the value 5.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

}  // namespace prefer::testing
