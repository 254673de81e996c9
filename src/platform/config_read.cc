// Reads of the main configuration, converted with the coercions.
#include "common/coercions.h"
#include "platform/config.h"
#include "platform/key_path.h"

namespace prefer {

// The typed reads below all come through here. Each call fetches the root anew, so two calls in a
// row may see different contents if the file changes between them.
Value ConfigValue(std::string_view path) {
  std::shared_ptr<const Document> root = ConfigFile::Main().RootOrLastGood();
  const Value* v = FindKeyPath(*root, path);
  return v ? *v : Value();
}
std::string ConfigText(std::string_view path) {
  return ToText(ConfigValue(path));
}
std::int64_t ConfigInt(std::string_view path) {
  return ToInt(ConfigValue(path));
}
bool ConfigBool(std::string_view path) { return ToBool(ConfigValue(path)); }

}  // namespace prefer
