/*
 * Converts record identifiers between 12 raw bytes and 24 hexadecimal characters, and makes new
 * ones. Text checks and conversions from text all go through ParseObjectId, so they accept the
 * same input. New identifiers draw on one process-wide generator, whose atomic counter is the only
 * state that changes after construction.
 */
#include "common/object_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

namespace prefer {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What stays fixed for the life of the process: the 5 random bytes and the
// counter, which starts at a random 24-bit value.
struct Generator {
  std::array<std::uint8_t, 5> process_bytes{};
  std::atomic<std::uint32_t> counter{0};

  Generator() {
    std::random_device rd;
    // Two 32-bit draws give 64 bits, of which the loop uses the low 40, one byte at a time.
    std::uint64_t bits = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    for (auto& b : process_bytes) {
      b = static_cast<std::uint8_t>(bits);
      bits >>= 8;
    }
    counter.store(rd() & 0xFFFFFFu, std::memory_order_relaxed);
  }
};

Generator& TheGenerator() {
  static Generator generator;  // thread-safe initialisation
  return generator;
}

}  // namespace

std::string BsonIdToSId(const Value& v) {
  if (v.is_object_id()) return ObjectIdHex(v.object_id());
  if (v.is_text()) return v.text();
  return std::string();
}

// Text of 24 zeros gives the same result as malformed text; a caller that must tell them apart
// needs ParseObjectId.
ObjectId StringTOBsonId(std::string_view text) {
  return ParseObjectId(text).value_or(ObjectId{});
}

std::optional<ObjectId> ParseObjectId(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // Both digits are checked before they are combined, because HexValue reports a bad character
    // as -1. For "4f", 4 and 15 combine to 79.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string ObjectIdHex(const ObjectId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (std::size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[id.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[id.bytes[i] & 0xF];
  }
  return out;
}

ObjectId NewObjectId() {
  Generator& g = TheGenerator();
  const auto seconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since threads need
  // only distinct counts and publish no other data through the counter.
  const std::uint32_t count =
      g.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  ObjectId id;
  // The seconds go in highest byte first, so comparing the bytes orders identifiers by second.
  id.bytes[0] = static_cast<std::uint8_t>(seconds >> 24);
  id.bytes[1] = static_cast<std::uint8_t>(seconds >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(seconds >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(seconds);
  for (std::size_t i = 0; i < 5; ++i) id.bytes[4 + i] = g.process_bytes[i];
  // Only the low 24 bits are kept: after 0xFFFFFF the stored count returns to 0.
  id.bytes[9] = static_cast<std::uint8_t>(count >> 16);
  id.bytes[10] = static_cast<std::uint8_t>(count >> 8);
  id.bytes[11] = static_cast<std::uint8_t>(count);
  return id;
}

bool IsRecordIdText(std::string_view text) {
  return ParseObjectId(text).has_value();
}

}  // namespace prefer
