/*
 * Splits at the last colon, strips brackets from the host, then checks the port; any failure gives
 * nullopt, not a partly filled address.
 */
#include "platform/listen_address.h"

#include <charconv>

namespace prefer {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ListenAddress out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  const std::string_view digits = text.substr(colon + 1);
  // Five digits at most means the conversion cannot overflow: 99999 fits an int and fails the
  // range check below.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  return out;
}

}  // namespace prefer
