// The size of a task pool read from the main configuration ("scoringPoolSize",
// "preferPoolSize"), read at each use. Any thread.
#ifndef PREFER_SERVICE_POOL_SIZE_H_
#define PREFER_SERVICE_POOL_SIZE_H_

#include <cstdint>
#include <string>

namespace prefer {

// The value of `key` when it is at least 1, otherwise 1, with a log line
// saying so; above the key's declared largest size, that size, with a log
// line.
std::int64_t PoolSizeAtLeastOne(const std::string& key);

}  // namespace prefer

#endif  // PREFER_SERVICE_POOL_SIZE_H_
