/*
 * Values of a configuration section are matched to the declared setting names, converted into a
 * plain record, and that record is turned into writer options. Defaults and limits are applied
 * only in the last of these steps, so the record still tells unset values from chosen ones.
 * ConfigureProcessLog runs the whole chain and touches the process log only once the file is open.
 */
#include "platform/log_settings.h"

#include <errno.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "common/coercions.h"
#include "platform/log.h"
#include "platform/section_binding.h"
#include "platform/settings.h"

namespace prefer {
namespace {

// The names of the declared "logger" settings, in binding order.
std::span<const std::string_view> SettingNames() {
  // Built on first use and never freed, so the span handed out stays valid while static
  // destructors run.
  static const std::vector<std::string_view>* const names = [] {
    auto* out = new std::vector<std::string_view>;
    for (const Setting& s : LoggerSettings()) out->push_back(s.path);
    return out;
  }();
  return *names;
}

// Only single values convert to a text, number or truth value setting.
bool IsScalar(const Value* v) {
  // A null pointer stands for a name that got no value; it leaves the default in place.
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Kind::kText:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kReal:
    case Kind::kBool:
    case Kind::kDateTime:
      return true;
    default:
      return false;
  }
}

}  // namespace

LogSettings LogSettingsFromSection(const Value& section) {
  LogSettings s;
  if (!section.is_document()) return s;
  // Results are read by position: bound[0] must be the file name and bound[5] the compress flag.
  // Reordering the declared settings without changing these indexes would put values into the
  // wrong fields.
  std::vector<const Value*> bound =
      BindSection(section.document(), SettingNames());
  if (IsScalar(bound[0])) s.filename = ToText(*bound[0]);
  if (IsScalar(bound[1])) s.maxsize = ToInt(*bound[1]);
  if (IsScalar(bound[2])) s.maxage = ToInt(*bound[2]);
  if (IsScalar(bound[3])) s.maxbackups = ToInt(*bound[3]);
  if (IsScalar(bound[4])) s.localtime = ToBool(*bound[4]);
  if (IsScalar(bound[5])) s.compress = ToBool(*bound[5]);
  return s;
}

std::span<const std::string_view> LogSettingNames() { return SettingNames(); }

std::filesystem::path DefaultLogFileName() {
  // An empty TMPDIR counts as unset, otherwise the log path would become relative to the working
  // directory.
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string program = program_invocation_short_name;
  if (program.empty()) program = "prefer-node";
  return dir / (program + ".log");
}

RotatingWriterOptions WriterOptionsFrom(const LogSettings& settings) {
  RotatingWriterOptions o;
  o.filename = settings.filename.empty()
                   ? DefaultLogFileName()
                   : std::filesystem::path(settings.filename);
  // The largest count whose product with kMegabyte still fits in 64 bits; anything above it is
  // capped instead of overflowing. An unset maxsize becomes 100, which gives 104,857,600 bytes.
  constexpr std::int64_t kMaxMegabytes =
      std::numeric_limits<std::int64_t>::max() / kMegabyte;
  std::int64_t mb = settings.maxsize > 0 ? settings.maxsize : 100;
  o.max_bytes = mb > kMaxMegabytes ? std::numeric_limits<std::int64_t>::max()
                                   : mb * kMegabyte;
  o.max_age_days = settings.maxage > 0 ? settings.maxage : 0;
  o.max_backups = settings.maxbackups > 0 ? settings.maxbackups : 0;
  o.local_time = settings.localtime;
  o.compress = settings.compress;
  return o;
}

Result<std::shared_ptr<RotatingWriter>> ConfigureProcessLog(
    const Value& logger_section, bool console) {
  auto writer = std::make_shared<RotatingWriter>(
      WriterOptionsFrom(LogSettingsFromSection(logger_section)));
  // Opening comes before SetLogTargets, so a failure returns with the current targets still in
  // use.
  if (const Status opened = writer->Open(); !opened.ok()) {
    return Status::Error("logger.filename: " + opened.message());
  }
  std::vector<std::shared_ptr<LogSink>> targets{writer};
  if (console) targets.push_back(StdoutSink());
  SetLogTargets(std::move(targets));
  return writer;
}

}  // namespace prefer
