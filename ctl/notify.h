// `prefer-ctl notify GTID LTEID`: announces a range to a node exactly as the
// upstream node does (an act-4 frame of 1024 bytes carrying
// {"gtid","lteid","stype"}) and waits, bounded, for the acknowledgement.
// One thread.
#ifndef PREFER_CTL_NOTIFY_H_
#define PREFER_CTL_NOTIFY_H_

#include <ostream>
#include <string>

#include "ctl/ctl_env.h"

namespace prefer::ctl {

struct NotifyOptions {
  CommonOptions common;
  std::string gtid;
  std::string lteid;
  std::string stype = "bidding";
  std::string to;      // HOST:PORT; empty: the node's own "udpPort"
  int wait_ms = 3000;  // how long to wait for the acknowledgement
};

// 0 acknowledged, 1 no acknowledgement or an error reply, 2 usage error.
int RunNotify(const NotifyOptions& options, std::ostream& out,
              std::ostream& err);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_NOTIFY_H_
