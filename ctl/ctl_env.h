// What every prefer-ctl subcommand sets up before it works: the files given on
// the command line in place of the node's search, the process log turned into
// a capture (the node's log lines are what explain shows; nothing reaches the
// node's log file), and the store handles opened as the node opens them.
// Called from the tool's one thread before any other work.
#ifndef PREFER_CTL_CTL_ENV_H_
#define PREFER_CTL_CTL_ENV_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "db/handles.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace prefer::ctl {

// Options every subcommand takes.
struct CommonOptions {
  std::string config;  // --config: the main configuration file; empty: search
  std::string rules;   // --rules: the rule file in use; empty: search
  bool json = false;   // --json
};

// The configuration instance name of the rule file in use.
inline constexpr const char* kRuleFileName = "rule.yaml";

// Reads "config" and "rule.yaml" from the given files instead of searching.
void PinFiles(const CommonOptions& options);

// A log target that keeps every line (without its time prefix) for the tool
// to show. Lines may come from any thread.
class CapturedLog : public LogSink {
 public:
  bool Write(std::string_view line) override;
  // The lines kept since the last call; clears them.
  std::vector<std::string> Take();

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Makes a capture the only log target and returns it.
std::shared_ptr<CapturedLog> CaptureLog();

// Opens the three store handles from the configuration, as the node opens
// them, and lends them (kept until the tool ends). On failure writes why to
// `err` and returns nullopt.
std::optional<BatchStores> OpenStores(std::ostream& err);

// A value as JSON (extended forms for ObjectIDs and the like).
nlohmann::ordered_json ToJson(const Value& v);
// The compact JSON text of a value ("null" when it has none).
std::string JsonText(const Value& v);

}  // namespace prefer::ctl

#endif  // PREFER_CTL_CTL_ENV_H_
