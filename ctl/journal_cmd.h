// `prefer-ctl journal`: what the node's journal holds (ranges accepted and
// not finished, notifications not yet acknowledged, and the finished ones
// until they are pruned), and `journal drop`, the one way to take a range or
// a notification out of it on purpose. Opens the journal through the node's
// own journal module, in the state folder the node uses (or --state-dir).
// One thread.
#ifndef PREFER_CTL_JOURNAL_CMD_H_
#define PREFER_CTL_JOURNAL_CMD_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "ctl/ctl_env.h"

namespace prefer::ctl {

struct JournalOptions {
  CommonOptions common;
  std::string state_dir;  // --state-dir; empty: from the configuration
  bool all = false;       // list finished entries too
  // drop
  std::string range;             // --range KEY (gtid-lteid-bidding)
  std::int64_t notification = 0;  // --notification ID
};

// Lists the journal. 0 listed, 1 the journal cannot be read.
int RunJournalList(const JournalOptions& options, std::ostream& out,
                   std::ostream& err);
// Drops a range or a notification. 0 dropped, 1 nothing of that name or the
// journal cannot be read, 2 usage error.
int RunJournalDrop(const JournalOptions& options, std::ostream& out,
                   std::ostream& err);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_JOURNAL_CMD_H_
