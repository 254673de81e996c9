// `prefer-ctl diff GTID LTEID --rules CANDIDATE`: a dry run of a range under
// the rule file in use and a candidate. Streams the range in `_id` order, one
// record at a time (memory stays flat: only the identifiers of groups whose
// preferred record changes are kept, for the summary); per record both
// scores and the preferred record of its group under each version; never
// writes to a store. One thread.
#ifndef PREFER_CTL_DIFF_H_
#define PREFER_CTL_DIFF_H_

#include <ostream>
#include <string>

#include "ctl/ctl_env.h"

namespace prefer::ctl {

struct DiffOptions {
  CommonOptions common;  // common.rules: the rule file in use
  std::string gtid;
  std::string lteid;
  std::string candidate;  // the candidate rule file
  std::string out;        // --out: full list, CSV (or JSON when it ends .json)
  bool progress = true;   // a progress bar when standard error is a terminal
  // --exit-code: exit 1 when any preferred record or score would change (as
  // `git diff --exit-code` does), 0 when none would.
  bool exit_code = false;
};

// Why GTID and LTEID cannot bound a range ("" when they can): each must be
// 24 hexadecimal digits, and GTID must not come after LTEID.
std::string RangeBoundsProblem(const std::string& gtid,
                               const std::string& lteid);

int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_DIFF_H_
