// Reads of the main configuration, converted with the coercions.
#include <map>
#include <string>

#include "common/coercions.h"
#include "platform/config.h"
#include "platform/key_path.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace prefer {

Value ConfigValue(std::string_view path) {
  Result<std::shared_ptr<const Document>> root =
      ConfigFile::Main().RootOrLastGood();
  if (!root.ok()) return Value();
  const Value* v = FindKeyPath(**root, path);
  return v ? *v : Value();
}
std::string ConfigText(std::string_view path) {
  return ToText(ConfigValue(path));
}
std::int64_t ConfigInt(std::string_view path) {
  return ToInt(ConfigValue(path));
}
bool ConfigBool(std::string_view path) { return ToBool(ConfigValue(path)); }

namespace {

// The out-of-bounds value last reported per key: a key read for every batch
// gives one line per new value, not one per read.
struct ClampReports {
  Mutex mu;
  std::map<std::string, std::int64_t, std::less<>> last GUARDED_BY(mu);
};

ClampReports& Reports() {
  static ClampReports* const reports = new ClampReports;  // never freed
  return *reports;
}

}  // namespace

std::int64_t SettingInt(const Setting& s) {
  const Value v = ConfigValue(s.path);
  if (v.is_absent()) return s.default_int;
  const std::int64_t n = ToInt(v);
  if (WithinBounds(s, n)) return n;
  const OutOfBounds policy = n < s.min ? s.below : s.above;
  if (policy == OutOfBounds::kDefault) return s.default_int;
  if (policy != OutOfBounds::kClamp) return n;
  const std::int64_t used = ClampToBounds(s, n);
  ClampReports& r = Reports();
  bool report = false;
  {
    MutexLock lock(&r.mu);
    auto it = r.last.find(s.path);
    if (it == r.last.end() || it->second != n) {
      r.last.insert_or_assign(std::string(s.path), n);
      report = true;
    }
  }
  if (report) {
    Log({std::string(s.path), n, "is outside", BoundsPhrase(s) + ":", used,
         "is used"});
  }
  return used;
}

std::int64_t PositiveSettingInt(const Setting& s) {
  const std::int64_t v = SettingInt(s);
  return v > 0 ? v : s.default_int;
}

}  // namespace prefer
