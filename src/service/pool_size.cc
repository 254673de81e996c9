/*
 * Turns a configured size of 0 or below into 1, logging the key and the value found.
 */
#include "service/pool_size.h"

#include "platform/config.h"
#include "platform/log.h"

namespace prefer {

std::int64_t PoolSizeAtLeastOne(const std::string& key) {
  std::int64_t size = ConfigInt(key);
  if (size >= 1) return size;
  Log({Value(key), Value(size), "小于1，按1运行"});
  return 1;
}

}  // namespace prefer
