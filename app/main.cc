#include "node/node.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  // Help, a usage error and -version are answered before any configuration
  // is read: they must work where no configuration can be found.
  prefer::ParseCommandLine(argc, argv);
  return prefer::RunNode(argc, argv);
}
