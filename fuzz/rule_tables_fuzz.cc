// The rule file: YAML text parsed as the loader parses it, then converted
// into rule tables of its own (fresh for every input, so a finding replays
// from its input alone). Refusals (unparsable text, a section that cannot be
// converted, a field pair without a colon) are expected; anything else is
// not.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/formats/formats.h"
#include "service/rule_config.h"
#include "service/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.empty()) return 0;  // the loader never parses an empty file
  prefer::Document root;
  try {
    root = prefer::ParseYamlConfig(text);
  } catch (const prefer::FormatError&) {
    return 0;
  }
  prefer::RuleTables tables;
  (void)prefer::ApplyRuleDocument(root, tables);
  return 0;
}
