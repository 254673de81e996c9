/*
 * Turns carried BSON values into Extended JSON or decimal text. Each value arrives wrapped in a
 * one-element document; the wrapper is checked and stripped, then a bounds-checked reader walks
 * the value bytes in their stored order. A kind is accepted only if its fields decode and use up
 * every byte. Failures travel inward-out as nullopt, and only the outermost JSON function turns
 * them into null.
 */
#include "common/other_bson.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/json_form.h"
#include "common/object_id.h"

namespace prefer {

namespace {

// The value bytes inside the one-element document {"": value}: length (4),
// type (1), the empty name's terminator (1), the value, the document's
// terminator (1).
std::optional<std::string_view> ValueBytes(const OtherBson& v) {
  const std::string& b = v.bson;
  // Seven bytes is the wrapper alone, as for a min key. The size test comes first because the
  // other tests index into the bytes.
  if (b.size() < 7 || static_cast<std::uint8_t>(b[4]) != v.type ||
      b[5] != '\0' || b.back() != '\0') {
    return std::nullopt;
  }
  // The length is little-endian, so bytes are taken from the highest down. It counts the whole
  // document, itself included: a timestamp's 8 value bytes make 15.
  std::uint32_t declared = 0;
  for (int i = 3; i >= 0; --i)
    declared = declared << 8 | static_cast<std::uint8_t>(b[i]);
  if (declared != b.size()) return std::nullopt;
  return std::string_view(b).substr(6, b.size() - 7);
}

// A little-endian reader over value bytes; every read checks its bounds.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool U32(std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!LittleEndian(4, wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool U64(std::uint64_t& out) { return LittleEndian(8, out); }
  bool Bytes(std::size_t n, std::string_view& out) {
    // Subtracting cannot wrap, because pos_ never passes the end; adding a large n to pos_ might.
    // A failed call moves nothing.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // A NUL-terminated name.
  bool CString(std::string_view& out) {
    std::size_t nul = bytes_.find('\0', pos_);
    if (nul == std::string_view::npos) return false;
    out = bytes_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return true;
  }
  // A length-prefixed, NUL-terminated string.
  bool String(std::string_view& out) {
    std::uint32_t n = 0;
    std::string_view with_nul;
    // The stored length counts the final NUL, so "abc" has length 4 and 0 is malformed. Testing n
    // first also keeps back() off an empty view. NULs inside the text are kept.
    if (!U32(n) || n == 0 || !Bytes(n, with_nul) || with_nul.back() != '\0')
      return false;
    out = with_nul.substr(0, n - 1);
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  bool LittleEndian(std::size_t n, std::uint64_t& out) {
    std::string_view raw;
    if (!Bytes(n, raw)) return false;
    out = 0;
    for (std::size_t i = n; i-- > 0;)
      out = out << 8 | static_cast<std::uint8_t>(raw[i]);
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Every three bytes become four 6-bit digits; a remainder of one or two bytes is padded with '='.
// The single byte "M" (77) gives 19 and 16, hence "TQ==".
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts stop bytes of 0x80 and above from sign-extending over their neighbours where char
    // is signed.
    std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 |
                      static_cast<std::uint8_t>(data[i + 1]) << 8 |
                      static_cast<std::uint8_t>(data[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

using UInt128 = unsigned __int128;

std::string UInt128Decimal(UInt128 n) {
  // Without this case the loop would yield no digits, and the caller reads digits[0].
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    digits.insert(digits.begin(),
                  static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return digits;
}

// IEEE 754-2008 decimal128 in binary integer decimal encoding, written as the
// decimal arithmetic "to-scientific-string" conversion does.
std::string Decimal128ToString(std::uint64_t high, std::uint64_t low) {
  const bool negative = (high >> 63) != 0;
  const std::string sign = negative ? "-" : "";
  // The five bits after the sign. All ones is NaN, written without its sign; 11110 is infinity,
  // which keeps it.
  const unsigned combination = static_cast<unsigned>(high >> 58) & 0x1F;
  if (combination == 0x1F) return "NaN";
  if (combination == 0x1E) return sign + "Infinity";

  int biased_exp = 0;
  UInt128 coefficient = 0;
  // The exponent sits two bits lower in this form. It is still read, because a zero keeps its
  // exponent in the text, as in 0E+3.
  if (((high >> 61) & 3) == 3) {
    // The implicit 100 prefix makes the coefficient exceed 10^34 - 1: such
    // encodings are non-canonical and read as zero.
    biased_exp = static_cast<int>((high >> 47) & 0x3FFF);
  } else {
    biased_exp = static_cast<int>((high >> 49) & 0x3FFF);
    // The low 49 bits of the high word sit above the 64 of the low word. These 113 bits can
    // slightly exceed 34 decimal digits, so anything from 10^34 up also reads as zero.
    coefficient = static_cast<UInt128>(high & 0x1FFFFFFFFFFFFull) << 64 | low;
    UInt128 limit = 1;
    for (int i = 0; i < 34; ++i) limit *= 10;
    if (coefficient >= limit) coefficient = 0;
  }
  // Removes the bias of 6176, so the value is coefficient * 10^exp. The adjusted exponent is that
  // of the first digit: coefficient 15 with biased exponent 6175 has exp -1 and adjusted 0, giving
  // 1.5.
  const int exp = biased_exp - 6176;
  const std::string digits = UInt128Decimal(coefficient);
  const int n = static_cast<int>(digits.size());
  const int adjusted = exp + n - 1;

  std::string out = sign;
  // Positional only without a positive exponent and down to 10^-6: coefficient 1 with exp -6 is
  // 0.000001, with exp -7 it is 1E-7. Trailing zeros are kept, so 10 with exp 9 is 1.0E+10.
  if (exp <= 0 && adjusted >= -6) {
    if (exp == 0) return out + digits;
    // The point falls inside the digits when there are more of them than decimals; otherwise zeros
    // fill the gap. Coefficient 5 with exp -3 needs 3 - 1 = 2 zeros: 0.005.
    if (n > -exp) {
      out.append(digits, 0, static_cast<std::size_t>(n + exp));
      out += '.';
      out.append(digits, static_cast<std::size_t>(n + exp));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - n), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'E';
  out += adjusted >= 0 ? '+' : '-';
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

// Each case breaks out to the common nullopt when a read fails or bytes are left over. Members are
// written by hand in ascending order, so a new kind must keep that order itself.
std::optional<std::string> ExtendedJson(const OtherBson& v) {
  auto bytes = ValueBytes(v);
  if (!bytes) return std::nullopt;
  Reader r(*bytes);
  switch (v.type) {
    case kBsonBinary: {
      std::uint32_t n = 0;
      std::string_view subtype, data;
      if (!r.U32(n) || !r.Bytes(1, subtype) || !r.Bytes(n, data) || !r.AtEnd())
        break;
      static constexpr char kHex[] = "0123456789abcdef";
      const auto st = static_cast<std::uint8_t>(subtype[0]);
      return std::string("{\"$binary\":{\"base64\":\"") + Base64(data) +
             "\",\"subType\":\"" + kHex[st >> 4] + kHex[st & 15] + "\"}}";
    }
    case kBsonUndefined:
      if (!r.AtEnd()) break;
      return "{\"$undefined\":true}";
    case kBsonRegex: {
      std::string_view pattern, options;
      if (!r.CString(pattern) || !r.CString(options) || !r.AtEnd()) break;
      // The options come first in the output although the pattern is stored first.
      return "{\"$regularExpression\":{\"options\":" + Quoted(options) +
             ",\"pattern\":" + Quoted(pattern) + "}}";
    }
    case kBsonDbPointer: {
      std::string_view ref, oid;
      if (!r.String(ref) || !r.Bytes(12, oid) || !r.AtEnd()) break;
      ObjectId id;
      // The 12 bytes are already in identifier order, and the read above guarantees that many.
      std::memcpy(id.bytes.data(), oid.data(), 12);
      return "{\"$dbPointer\":{\"$id\":{\"$oid\":\"" + ObjectIdHex(id) +
             "\"},\"$ref\":" + Quoted(ref) + "}}";
    }
    case kBsonCode:
    case kBsonSymbol: {
      std::string_view text;
      if (!r.String(text) || !r.AtEnd()) break;
      return std::string(v.type == kBsonCode ? "{\"$code\":"
                                             : "{\"$symbol\":") +
             Quoted(text) + "}";
    }
    case kBsonTimestamp: {
      // The increment occupies the low half of the 64-bit value, so it is stored before the
      // seconds.
      std::uint32_t increment = 0, seconds = 0;
      if (!r.U32(increment) || !r.U32(seconds) || !r.AtEnd()) break;
      return "{\"$timestamp\":{\"i\":" + std::to_string(increment) +
             ",\"t\":" + std::to_string(seconds) + "}}";
    }
    case kBsonDecimal128:
      // DecimalText unwraps the value again with its own reader, so r stays unused here. Its text
      // holds only digits, letters, signs and a point, which need no JSON escaping.
      if (auto text = DecimalText(v))
        return "{\"$numberDecimal\":\"" + *text + "\"}";
      break;
    case kBsonMinKey:
      if (!r.AtEnd()) break;
      return "{\"$minKey\":1}";
    case kBsonMaxKey:
      if (!r.AtEnd()) break;
      return "{\"$maxKey\":1}";
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string OtherBsonJson(const OtherBson& v) {
  return ExtendedJson(v).value_or("null");
}

std::optional<std::string> DecimalText(const OtherBson& v) {
  if (v.type != kBsonDecimal128) return std::nullopt;
  auto bytes = ValueBytes(v);
  if (!bytes) return std::nullopt;
  Reader r(*bytes);
  std::uint64_t low = 0, high = 0;
  // The low half is stored first, but the conversion takes the high half first.
  if (!r.U64(low) || !r.U64(high) || !r.AtEnd()) return std::nullopt;
  return Decimal128ToString(high, low);
}

}  // namespace prefer
