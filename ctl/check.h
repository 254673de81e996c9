// `prefer-ctl check`: validates the main configuration, the rule file and the
// three stores before a deploy, the way the node will read them. Each part
// adds findings; the command fails (exit 1) on any error-level finding.
// Missing indexes and missing collections are warnings: the node works
// without them, only slower (or on an empty collection). One thread.
#ifndef PREFER_CTL_CHECK_H_
#define PREFER_CTL_CHECK_H_

#include <ostream>

#include "common/value.h"
#include "ctl/ctl_env.h"
#include "ctl/findings.h"

namespace prefer::ctl {

struct CheckOptions {
  CommonOptions common;
  bool offline = false;   // --offline: files only, no store is contacted
  int timeout_ms = 2000;  // --timeout-ms: bound of each store's checks
};

// Runs the whole check; prints the findings; returns the exit status.
int RunCheck(const CheckOptions& options, std::ostream& out);

// The parts, each on its own (tests call them). `text` is the file's text
// for line numbers; `file` the name shown.
void CheckConfigRoot(const Document& root, const std::string& file,
                     const std::string& text, Findings& findings);
void CheckRuleFileRoot(const Document& root, const std::string& file,
                       const std::string& text, Findings& findings);
// Runs the batch's own load of the rule file in use (the process-wide rule
// tables are filled); an error when the load would fail, as every batch then
// would. REQUIRES: the file converts (CheckRuleFileRoot found no error).
void CheckRuleLoad(const std::string& file, Findings& findings);
// Connects to the stores of the "mongodb" sections of `root`.
void CheckStores(const Document& root, int timeout_ms, Findings& findings);
// The stores' password and TLS files (readable, parseable): needs no store,
// so it runs offline too.
void CheckStoreFiles(const Document& root, Findings& findings);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_CHECK_H_
