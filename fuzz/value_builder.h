// Builds an arbitrary Value from fuzzer bytes, for the targets that take
// values rather than text: every kind, nested lists and documents, texts with
// any bytes (invalid UTF-8, NUL, control characters), reals of every class
// (NaN, infinities, subnormals) and OtherBson of any type byte and content.
#ifndef PREFER_FUZZ_VALUE_BUILDER_H_
#define PREFER_FUZZ_VALUE_BUILDER_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "common/value.h"

namespace prefer::fuzz {

// Nesting is bounded so that a build stays fast; the readers bound their own
// depth separately.
inline constexpr int kMaxBuildDepth = 12;

inline Value BuildValue(FuzzedDataProvider& in, int depth = 0) {
  const int kind = in.ConsumeIntegralInRange<int>(0, 10);
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(in.ConsumeRandomLengthString(64));
    case 2:
      return Value(in.ConsumeIntegral<std::int32_t>());
    case 3:
      return Value(in.ConsumeIntegral<std::int64_t>());
    case 4: {
      // Raw bits, so that NaN payloads and subnormals occur.
      const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      double r;
      static_assert(sizeof(r) == sizeof(bits));
      __builtin_memcpy(&r, &bits, sizeof r);
      return Value(r);
    }
    case 5:
      return Value(in.ConsumeBool());
    case 6: {
      ObjectId id;
      for (auto& b : id.bytes) b = in.ConsumeIntegral<std::uint8_t>();
      return Value(id);
    }
    case 7:
      return Value(DateTime{in.ConsumeIntegral<std::int64_t>()});
    case 8: {
      List list;
      if (depth < kMaxBuildDepth) {
        const int n = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
          list.push_back(BuildValue(in, depth + 1));
      }
      return Value(std::move(list));
    }
    case 9: {
      Document doc;
      if (depth < kMaxBuildDepth) {
        const int n = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
          std::string name = in.ConsumeRandomLengthString(16);
          doc.Set(std::move(name), BuildValue(in, depth + 1));
        }
      }
      return Value(std::move(doc));
    }
    default: {
      OtherBson other;
      other.type = in.ConsumeIntegral<std::uint8_t>();
      other.bson = in.ConsumeRandomLengthString(32);
      return Value(std::move(other));
    }
  }
}

}  // namespace prefer::fuzz

#endif  // PREFER_FUZZ_VALUE_BUILDER_H_
