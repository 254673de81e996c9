// The compact JSON form and the log text form of arbitrary values. A compact
// form that is produced must be JSON the reader accepts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "common/json_form.h"
#include "common/json_read.h"
#include "value_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const prefer::Value v = prefer::fuzz::BuildValue(in);
  (void)prefer::LogText(v);
  if (std::optional<std::string> compact = prefer::CompactJson(v)) {
    if (!prefer::ParseJson(*compact, prefer::JsonNumbers::kIntegersAndReals)
             .ok()) {
      std::abort();
    }
  }
  return 0;
}
