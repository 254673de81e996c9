#include "ctl/ctl_env.h"

#include <utility>

#include "common/json_form.h"
#include "db/handles.h"
#include "platform/config.h"

namespace prefer::ctl {

void PinFiles(const CommonOptions& options) {
  if (!options.config.empty()) ConfigFile::PinPath("config", options.config);
  if (!options.rules.empty()) ConfigFile::PinPath(kRuleFileName, options.rules);
}

bool CapturedLog::Write(std::string_view line) {
  // The time prefix "2024/05/01 13:45:07 " is the same length on every line.
  constexpr std::size_t kPrefix = 20;
  // A line shorter than the prefix is kept whole.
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

namespace {

// The capture in place now; null while the log goes to standard error.
std::shared_ptr<CapturedLog>& CurrentCapture() {
  static auto* const current = new std::shared_ptr<CapturedLog>;
  return *current;
}

// Sends the log to `capture` (standard error when null).
void LogTo(std::shared_ptr<CapturedLog> capture) {
  if (capture) {
    SetLogTargets({capture});
  } else {
    SetLogTargets({StderrSink()});
  }
  CurrentCapture() = std::move(capture);
}

}  // namespace

std::shared_ptr<CapturedLog> CaptureLog() {
  auto capture = std::make_shared<CapturedLog>();
  LogTo(capture);
  return capture;
}

std::optional<BatchStores> OpenStores(std::ostream& err) {
  // The tool's handles, kept until it ends and never closed (nothing closes
  // a client at exit, so ending never waits on a store).
  static StoreHandles* const stores = new StoreHandles;
  // The node's own lines while the handles open are not the tool's output;
  // the capture in place before is put back after.
  const std::shared_ptr<CapturedLog> before = CurrentCapture();
  LogTo(std::make_shared<CapturedLog>());
  Status opened = OpenStoreHandles(*stores);
  if (!opened.ok()) {
    LogTo(before);
    err << "prefer-ctl: " << opened.message() << "\n";
    return std::nullopt;
  }
  // One ping per store, bound by its client's connect and server-selection
  // timeouts, before the tables load: a store that is down is named at once
  // instead of failing every load after it.
  for (const auto& [name, store] :
       {std::pair{"mongodb.main", stores->main.get()},
        std::pair{"mongodb.extract", stores->extract.get()},
        std::pair{"mongodb.site", stores->site.get()}}) {
    if (store != nullptr && !store->Ping()) {
      err << "prefer-ctl: store " << name << " at " << store->MongodbAddr
          << " does not answer: start it, or correct " << name
          << ".MongodbAddr in the configuration (prefer-ctl check shows "
             "each store's state)\n";
      LogTo(before);
      return std::nullopt;
    }
  }
  LogTo(before);
  return Lend(*stores);
}

nlohmann::ordered_json ToJson(const Value& v) {
  // The last argument turns exceptions off, so text that does not parse gives a discarded value.
  return nlohmann::ordered_json::parse(JsonText(v), nullptr, false);
}

std::string JsonText(const Value& v) {
  std::optional<std::string> text = CompactJson(v);
  return text ? *text : "null";
}

}  // namespace prefer::ctl
