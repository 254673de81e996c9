// Two rule files held in one process for `prefer-ctl diff`: each version's
// tables are loaded once, from empty tables (as in a freshly started node),
// into a value of their own, and a scoring context points to the version it
// scores by. One thread loads; scoring then only reads them.
#ifndef PREFER_CTL_RULE_VERSIONS_H_
#define PREFER_CTL_RULE_VERSIONS_H_

#include <memory>

#include "common/status.h"
#include "common/value.h"
#include "platform/config.h"
#include "service/batch_context.h"
#include "service/tables.h"

namespace prefer::ctl {

class RuleVersions {
 public:
  // Loads both; fails, naming the file, when one cannot be.
  Status Load(ConfigFile& base, ConfigFile& candidate);
  // A scoring context for version 0 (base) or 1 (candidate): its tables and
  // the copy of its file that the load read. Valid while this object lives.
  BatchContext Context(int version) const;

 private:
  RuleTables tables_[2];
  std::shared_ptr<const Document> rules_[2];
};

}  // namespace prefer::ctl

#endif  // PREFER_CTL_RULE_VERSIONS_H_
