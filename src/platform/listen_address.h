// The "host:port" form of a TCP listening address ("metrics.addr"): split at
// the last colon, an IPv6 host may be bracketed, an empty host means every
// IPv4 address, and the port is 1 to 65535 written in digits (no service
// names). Pure; safe from any thread.
#ifndef PREFER_PLATFORM_LISTEN_ADDRESS_H_
#define PREFER_PLATFORM_LISTEN_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace prefer {

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the text left it empty
  int port = 0;
};

// The address written as `text`; nullopt when it is not host:port.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// Whether a TCP listener can be set up on `address` now, the way the HTTP
// endpoint sets one up: the host resolved for a passive socket, a socket
// bound with the server's own option (SO_REUSEPORT) and listening, then
// closed at once. Fails with the resolver's or the system's reason; `in_use`
// (when given) tells whether the port is held by another socket. A listener
// of the same owner with that option does not hold the port: the server, too,
// would bind beside it.
Status ProbeListen(const ListenAddress& address, bool* in_use = nullptr);

}  // namespace prefer

#endif  // PREFER_PLATFORM_LISTEN_ADDRESS_H_
