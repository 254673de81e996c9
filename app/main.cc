#include <cstdio>

#include "node/node.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  // -version is answered before any configuration is read: it must work
  // where no configuration can be found. Help and usage errors come later,
  // once the stores' handles are open, as the node has always answered them.
  const prefer::CommandLineParse parse =
      prefer::ParseCommandLineArgs(argc, argv);
  if (parse.status == prefer::CommandLineParse::Status::kVersion) {
    std::fwrite(parse.output.data(), 1, parse.output.size(), stdout);
    return 0;
  }
  return prefer::RunNode(argc, argv);
}
