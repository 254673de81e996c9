#include "ctl/ctl_env.h"

#include "common/json_form.h"
#include "db/handles.h"
#include "platform/config.h"
#include "service/tables.h"

namespace prefer::ctl {

void PinFiles(const CommonOptions& options) {
  if (!options.config.empty()) ConfigFile::PinPath("config", options.config);
  if (!options.rules.empty()) ConfigFile::PinPath(kRuleFileName, options.rules);
}

bool CapturedLog::Write(std::string_view line) {
  // The time prefix "2024/05/01 13:45:07 " is the same length on every line.
  constexpr std::size_t kPrefix = 20;
  if (line.size() >= kPrefix) line.remove_prefix(kPrefix);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  MutexLock lock(&mu_);
  lines_.emplace_back(line);
  return true;
}

std::vector<std::string> CapturedLog::Take() {
  MutexLock lock(&mu_);
  return std::exchange(lines_, {});
}

std::shared_ptr<CapturedLog> CaptureLog() {
  auto capture = std::make_shared<CapturedLog>();
  SetLogTargets({capture});
  return capture;
}

bool OpenStores(std::ostream& err) {
  // The tool's handles, kept until it ends and never closed (nothing closes
  // a client at exit, so ending never waits on a store).
  static StoreHandles* const stores = new StoreHandles;
  Status opened = OpenStoreHandles(*stores);
  if (!opened.ok()) {
    err << "prefer-ctl: " << opened.message() << "\n";
    return false;
  }
  const WritingTables writing;  // the tool's one thread, before any use
  InitTables();
  return true;
}

nlohmann::ordered_json ToJson(const Value& v) {
  return nlohmann::ordered_json::parse(JsonText(v), nullptr, false);
}

std::string JsonText(const Value& v) {
  std::optional<std::string> text = CompactJson(v);
  return text ? *text : "null";
}

}  // namespace prefer::ctl
