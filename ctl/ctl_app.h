// The command line of prefer-ctl: subcommands check, explain, diff, notify and
// journal, and --version;
// each with --help, --json, --config and --rules. Exit status 0 success, 1
// findings or failure, 2 usage error. Runs on the calling thread.
#ifndef PREFER_CTL_CTL_APP_H_
#define PREFER_CTL_CTL_APP_H_

#include <ostream>
#include <string>
#include <vector>

namespace prefer::ctl {

// `args` without the program name.
int RunCtl(const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_CTL_APP_H_
