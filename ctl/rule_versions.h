// Two rule files held in one process for `prefer-ctl diff`: each version's
// rule tables are loaded once, from empty tables (as in a freshly started
// node), into tables of their own beside one reading of the site tables,
// and a scoring context carries the version it scores by. One thread loads;
// scoring then only reads them.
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
  // The stores both versions read and write (as prefer-ctl opened them);
  // none until set.
  void UseStores(const BatchStores& stores) { stores_ = stores; }
  // Loads both; fails, naming the file, when one cannot be.
  Status Load(ConfigFile& base, ConfigFile& candidate);
  // Reads the site tables, which both versions score by, from the site store
  // (initSite). After Load.
  void LoadSites();
  // A scoring context for version 0 (base) or 1 (candidate): the stores, its
  // tables, the
  // copy of its file that the load read and its file's read episode. Valid
  // while this object lives.
  BatchContext Context(int version) const;

 private:
  std::shared_ptr<Tables> tables_[2] = {std::make_shared<Tables>(),
                                        std::make_shared<Tables>()};
  std::shared_ptr<const Document> rules_[2];
  mutable RuleReadEpisode reads_[2];
  BatchStores stores_{};
};

}  // namespace prefer::ctl

#endif  // PREFER_CTL_RULE_VERSIONS_H_
