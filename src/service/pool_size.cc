#include "service/pool_size.h"

#include "platform/config.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace prefer {

std::int64_t PoolSizeAtLeastOne(const std::string& key) {
  std::int64_t size = ConfigInt(key);
  if (size < 1) {
    Log({Value(key), Value(size), "小于1，按1运行"});
    return 1;
  }
  // Above the declared bound a pool would start more threads than any store
  // slot could serve (or more than the process may have): the bound is used.
  const Setting* declared = FindSetting(key);
  return declared != nullptr ? SettingInt(*declared) : size;
}

}  // namespace prefer
