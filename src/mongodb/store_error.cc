#include "mongodb/store_error.h"

namespace prefer {
namespace {

bool Has(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The driver's reason inside its server selection text ("No suitable
// servers found: ... [reason]"), or the whole text.
std::string Reason(const std::string& text) {
  const std::size_t open = text.rfind('[');
  const std::size_t close = text.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return text.substr(open + 1, close - open - 1);
  }
  return text;
}

}  // namespace

std::string StoreErrorText(const bson_error_t& error) {
  std::string text(error.message);
  if (text.empty())
    text = "store error (domain " + std::to_string(error.domain) + ", code " +
           std::to_string(error.code) + ")";
  return text;
}

}  // namespace prefer

namespace prefer {

std::string StoreRefusal(const std::string& text, bool tls) {
  const std::string reason = Reason(text);
  // The server's refusal of the credentials, and a mechanism it does not
  // offer, both end the authentication.
  if (Has(reason, "uthenticat") || Has(reason, "mechanism") ||
      Has(reason, "SASL") || Has(reason, "SCRAM")) {
    return "authentication failed: " + reason;
  }
  if (Has(reason, "TLS") || Has(reason, "SSL") || Has(reason, "certificate")) {
    return "TLS refused: " + reason;
  }
  const bool closed = Has(reason, "Failed to read") ||
                      Has(reason, "connection closed") ||
                      Has(reason, "socket error") ||
                      Has(reason, "Connection reset");
  if (closed && !tls) {
    return "the store closed the connection without an answer: it may "
           "require TLS (Tls): " +
           reason;
  }
  if (closed && tls) {
    return "TLS: the store closed the connection after the handshake: it "
           "may require a client certificate (TlsCertificateKeyFile): " +
           reason;
  }
  return "";
}

}  // namespace prefer
