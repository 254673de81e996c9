#include "main/node.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "db/handles.h"
#include "main/node_state.h"
#include "main/node_tasks.h"
#include "main/process_udp_msg.h"
#include "main/udp_allow.h"
#include "platform/command_line.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/log_settings.h"
#include "service/tables.h"

namespace prefer {

namespace {

constexpr int kFrameSize = 1024;

// Start-up failures: the message goes to standard error and, once the log
// writer exists, to the log as well; the process ends at once.
[[noreturn]] void StartupFailure(const std::string& message, bool logged) {
  if (logged) Log({message});
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

void MainRoutine(int argc, char** argv) {
  const CommandLine cmd = ParseCommandLine(argc, argv);

  ConfigureProcessLog(ConfigValue("logger"), ConfigBool("logger.console"));

  udpclient.Local = ConfigText("udpPort");
  udpclient.BufSize = kFrameSize;
  if (const std::string why = SetUpSenderAllow(); !why.empty())
    StartupFailure(why, true);
  StartNodeTasks();
  const std::string err = udpclient.Listen(ProcessUdpMsg, RunFrameTask);
  if (!err.empty()) StartupFailure("cannot listen for frames: " + err, true);
  Log({"Udp服务监听", ConfigText("udpPort")});
  LogSenderAllowState();

  if (cmd.m == 0) {
    for (;;) ::pause();
  }
  // The process ends now, whatever the tasks started above are doing.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int RunNode(int argc, char** argv) {
  try {
    if (!OpenStoreHandles()) std::_Exit(1);
    InitTables();
    MainRoutine(argc, argv);
  } catch (const ConfigError& e) {
    StartupFailure(e.what(), false);
  } catch (const std::exception& e) {
    StartupFailure(std::string("start-up failed: ") + e.what(), false);
  }
  return 0;
}

}  // namespace prefer
