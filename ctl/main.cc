// prefer-ctl: the operator's tool beside the node (see ctl/ctl_app.h).
#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl_app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = prefer::ctl::RunCtl(args, std::cout, std::cerr);
  std::cout.flush();
  // The store handles are never destroyed (as in the node): leave at once.
  std::_Exit(status);
}
