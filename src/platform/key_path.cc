/*
 * Follows a path one segment at a time without copying: the first segment is looked up in the
 * root, and Step resolves each later one against the value reached so far. The walk stops at the
 * last segment or at the first null.
 */
#include "platform/key_path.h"

#include <charconv>

namespace prefer {
namespace {

// The index a segment of digits names; nullopt-like -1 for anything else.
std::int64_t IndexOf(std::string_view segment) {
  if (segment.empty()) return -1;
  for (char c : segment) {
    if (c < '0' || c > '9') return -1;
  }
  std::int64_t n = 0;
  auto [ptr, ec] =
      std::from_chars(segment.data(), segment.data() + segment.size(), n);
  // Digits too large for 64 bits select nothing. Leading zeros are accepted, so "007" is index 7.
  if (ec != std::errc() || ptr != segment.data() + segment.size()) return -1;
  return n;
}

const Value* Step(const Value& at, std::string_view segment) {
  if (at.is_document()) return at.document().Find(segment);
  if (at.is_list()) {
    std::int64_t i = IndexOf(segment);
    if (i < 0 || static_cast<std::uint64_t>(i) >= at.list().size())
      return nullptr;
    return &at.list()[static_cast<std::size_t>(i)];
  }
  return nullptr;
}

}  // namespace

const Value* FindKeyPath(const Document& root, std::string_view path) {
  std::size_t dot = path.find('.');
  const Value* at = root.Find(path.substr(0, dot));
  while (at != nullptr && dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    at = Step(*at, path.substr(0, dot));
  }
  return at;
}

}  // namespace prefer
