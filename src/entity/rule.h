// Rule: one scoring check of the rule file, as loaded by reLoadConf. A Rule is
// built once by the load and only read afterwards, so any number of scoring
// threads may read the same Rule at the same time without locks.
#ifndef PREFER_ENTITY_RULE_H_
#define PREFER_ENTITY_RULE_H_

#include <cstdint>
#include <string>

#include "common/value.h"

namespace prefer {

struct Rule {
  // The check to run: "equal", "exists" or "length" (compared exactly).
  std::string Type;
  // The points the check earns when it fires; negative lowers the score.
  std::int64_t Score = 0;
  // Bounds of a "length" check.
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  // Kept as the file gives it; no check consults it.
  std::string DataType;
  // The operand, exactly as the file gives it (integer, real, text, truth
  // value, list, mapping, or absent for null). The type is spelled in full
  // because the member takes its name.
  ::prefer::Value Value;
};

}  // namespace prefer

#endif  // PREFER_ENTITY_RULE_H_
