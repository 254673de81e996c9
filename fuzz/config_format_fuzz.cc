// One configuration format reader (chosen at build time by
// PREFER_FUZZ_FORMAT: a ConfigFormat name, or Detected for the content
// detection of a bare "config"). A reader either gives a document or throws
// FormatError; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_form.h"
#include "platform/formats/formats.h"

namespace {

prefer::Document Read(std::string_view text) {
#define PREFER_READER(name) prefer::Parse##name
#define PREFER_EXPAND(name) PREFER_READER(name)
  return PREFER_EXPAND(PREFER_FUZZ_FORMAT)(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The loader removes a byte order mark and never passes empty text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.empty()) return 0;
  try {
    const prefer::Document doc = Read(text);
    (void)prefer::LogText(prefer::Value(doc));
    (void)prefer::CompactJson(prefer::Value(doc));
  } catch (const prefer::FormatError&) {
  }
  return 0;
}
