// The JSON payload reader in both number modes. What it accepts must come
// back out of the compact form as JSON the reader accepts again, and the log
// form must be producible.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_form.h"
#include "common/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (prefer::JsonNumbers mode :
       {prefer::JsonNumbers::kIntegersAndReals, prefer::JsonNumbers::kReals}) {
    prefer::Result<prefer::Value> v = prefer::ParseJson(text, mode);
    if (!v.ok()) {
      // A refusal always says why.
      if (v.status().message().empty()) std::abort();
      continue;
    }
    (void)prefer::LogText(*v);
    std::optional<std::string> compact = prefer::CompactJson(*v);
    // Every real read from JSON is finite, so the compact form exists, and
    // it must read back.
    if (!compact) std::abort();
    if (!prefer::ParseJson(*compact, mode).ok()) std::abort();
  }
  return 0;
}
