// `prefer-ctl explain ID`: one record as a batch would see it, without any
// write: the merged record, every contribution to its score (as the node's
// scoring reports them, the words of their log lines), the total, and its
// duplicate group as the preference step would see it, with the writes that
// step would make. One thread.
#ifndef PREFER_CTL_EXPLAIN_H_
#define PREFER_CTL_EXPLAIN_H_

#include <ostream>
#include <string>

#include "ctl/ctl_env.h"

namespace prefer::ctl {

struct ExplainOptions {
  CommonOptions common;
  std::string id;  // 24 hexadecimal digits
};

// Returns the exit status: 0 explained, 1 failure (no such record, a store
// or rule file that cannot be read), 2 an identifier that is no identifier.
int RunExplain(const ExplainOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_EXPLAIN_H_
