/*
 * Text is first cut into a host and a numeric port without touching the network; the record is
 * then tested by really binding and listening on it. The test walks the addresses the resolver
 * returns and succeeds at the first that accepts a listener, so one usable address is enough.
 * Success describes that moment only, since no socket is kept.
 */
#include "platform/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace prefer {

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  // "[::1]:9090" splits at its last colon into "[::1]" and "9090"; the brackets are then dropped
  // because getaddrinfo takes a numeric IPv6 host without them.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ListenAddress out;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  const std::string_view digits = text.substr(colon + 1);
  // At most five decimal digits keep the value within 99999, so from_chars can neither fail nor
  // overflow an int. The range test below then turns away 0 and 70000.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  return out;
}

Status ProbeListen(const ListenAddress& address, bool* in_use) {
  if (in_use != nullptr) *in_use = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int rc =
          ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return Status::Error("host \"" + address.host +
                         "\" cannot be resolved: " + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC,
                         ai->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    // The HTTP server's own option, so that the probe fails exactly where
    // the server would: a port held by a socket of another owner, or of this
    // owner without the option.
    const int yes = 1;
#ifdef SO_REUSEPORT
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#else
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 &&
        ::listen(fd.get(), 1) == 0) {
      ::freeaddrinfo(found);
      return Status::Ok();
    }
    // Read before the socket is closed at the end of this pass, as closing may overwrite errno.
    err = errno;
  }
  ::freeaddrinfo(found);
  if (err != 0) failure = std::strerror(err);
  if (in_use != nullptr) *in_use = err == EADDRINUSE;
  return Status::Error("cannot be bound: " + failure);
}

}  // namespace prefer
