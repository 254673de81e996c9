// Text forms of the BSON kinds the value model carries unchanged ("other"):
// binary data, timestamps, decimals, regular expressions, code, symbols,
// undefined, min/max keys, DB pointers. The system never reads them, so they
// only need a stable, readable form for the JSON text and the log. Pure
// functions, safe from any thread.
#ifndef PREFER_COMMON_OTHER_BSON_H_
#define PREFER_COMMON_OTHER_BSON_H_

#include <optional>
#include <string>

#include "common/value.h"

namespace prefer {

// BSON type bytes of the kinds given a form here.
inline constexpr std::uint8_t kBsonBinary = 0x05;
inline constexpr std::uint8_t kBsonUndefined = 0x06;
inline constexpr std::uint8_t kBsonRegex = 0x0B;
inline constexpr std::uint8_t kBsonDbPointer = 0x0C;
inline constexpr std::uint8_t kBsonCode = 0x0D;
inline constexpr std::uint8_t kBsonSymbol = 0x0E;
inline constexpr std::uint8_t kBsonCodeWithScope = 0x0F;
inline constexpr std::uint8_t kBsonTimestamp = 0x11;
inline constexpr std::uint8_t kBsonDecimal128 = 0x13;
inline constexpr std::uint8_t kBsonMaxKey = 0x7F;
inline constexpr std::uint8_t kBsonMinKey = 0xFF;

// The value in MongoDB Extended JSON (canonical), written compactly with
// members in ascending order: {"$numberDecimal":"1.5"},
// {"$timestamp":{"i":1,"t":2}}, {"$binary":{"base64":"..","subType":"00"}},
// {"$regularExpression":{"options":"i","pattern":"a"}}, {"$code":".."},
// {"$symbol":".."}, {"$undefined":true}, {"$minKey":1}, {"$maxKey":1},
// {"$dbPointer":{"$id":{"$oid":".."},"$ref":".."}}. Code with scope and
// bytes that do not decode give null.
std::string OtherBsonJson(const OtherBson& v);

// The decimal text of a decimal128 (1.5, -0, 1.0E+10, NaN, Infinity);
// nullopt for every other kind or bytes that do not decode.
std::optional<std::string> DecimalText(const OtherBson& v);

}  // namespace prefer

#endif  // PREFER_COMMON_OTHER_BSON_H_
