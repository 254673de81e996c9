// The node's process shell: start order (store handles, tables), then the
// main routine (command line, log writer, UDP endpoint). Called once, from
// the process's main thread.
#ifndef PREFER_NODE_NODE_H_
#define PREFER_NODE_NODE_H_

namespace prefer {

// Runs the node. With -m 0 it never returns; otherwise the process ends with
// status 0 right after start-up. Start-up failures end the process with a
// non-zero status and a message on standard error.
int RunNode(int argc, char** argv);

}  // namespace prefer

#endif  // PREFER_NODE_NODE_H_
