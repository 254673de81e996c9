// The coercions on arbitrary values: they never fail, whatever the value.
#include <fuzzer/FuzzedDataProvider.h>

#include "common/coercions.h"
#include "value_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const prefer::Value v = prefer::fuzz::BuildValue(in);
  (void)prefer::ObjToString(v);
  (void)prefer::ToText(v);
  (void)prefer::ToInt(v);
  (void)prefer::ToFloat(v);
  (void)prefer::ToBool(v);
  (void)prefer::ToTextList(v);
  return 0;
}
