/*
 * Assembles a libmongoc client URI in two stages. BuildStoreUri first writes a text holding
 * nothing but the scheme and the escaped seeds from SplitSeeds and has libmongoc parse it; it then
 * applies limits, connection mode, TLS and credentials to the parsed URI one by one. The parse has
 * to come first because the setters work on its result. Any refused step ends the build with a
 * Status, so a caller never receives a half-configured URI.
 */
#include "mongodb/store_uri.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "mongodb/store_error.h"

namespace prefer {
namespace {

// ':' and the brackets stay raw because they carry the host syntax: in "[::1]:27017" they mark the
// IPv6 address and its port.
bool KeptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         c == '~' || c == ':' || c == '[' || c == ']';
}

// A seed piece as it goes into the host list of the URI: libmongoc unescapes
// hosts, so an escaped piece reaches it unchanged (a leading blank stays a
// blank) while "/", "?", "@", "," or "%" in a piece can no longer end the
// host list or start options or credentials.
void AppendEscapedSeed(std::string& out, std::string_view piece) {
  static const char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would give a negative index into kHex. For '/',
  // 0x2F, the two halves are 2 and 15, which gives "%2F".
  for (unsigned char c : piece) {
    if (KeptAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

Status OptionSet(bool set, const char* option) {
  if (set) return Status::Ok();
  return Status::Error(std::string("cannot set client option ") + option);
}

}  // namespace

// Returns at least one piece: "" gives one empty piece, and "a,,b" gives "a", "" and "b". Empty
// pieces are kept so that libmongoc sees and refuses them instead of a typing slip passing
// silently.
std::vector<std::string> SplitSeeds(std::string_view addr) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = addr.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.emplace_back(addr.substr(start));
      return pieces;
    }
    pieces.emplace_back(addr.substr(start, comma - start));
    start = comma + 1;
  }
}

Result<UriPtr> BuildStoreUri(const StoreUriSettings& s) {
  std::string text = "mongodb://";
  bool first = true;
  for (const std::string& piece : SplitSeeds(s.addr)) {
    if (!first) text.push_back(',');
    first = false;
    AppendEscapedSeed(text, piece);
  }
  text.push_back('/');

  bson_error_t err;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    return Status::Error(StoreErrorText(err) + " (seeds \"" +
                         std::string(s.addr) + "\")");
  }
  // Borrowed for the C setters; `uri` stays the owner until it is returned.
  mongoc_uri_t* u = uri.get();

  // Clamped before the cast to 32 bits, which could otherwise change the value: 0 or a negative
  // size becomes 1, and 3000000000 becomes 2147483647.
  const std::int64_t pool_size = std::clamp<std::int64_t>(
      s.size, 1, std::numeric_limits<std::int32_t>::max());
  const bool repl_set = !s.repl_set.empty();
  const std::pair<const char*, std::int32_t> ints[] = {
      {MONGOC_URI_MAXPOOLSIZE, static_cast<std::int32_t>(pool_size)},
      {MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs},
      {MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs},
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kServerSelectionTimeoutMs},
      {MONGOC_URI_SOCKETTIMEOUTMS, kSocketTimeoutMs}};
  for (const auto& [option, value] : ints) {
    Status set =
        OptionSet(mongoc_uri_set_option_as_int32(u, option, value), option);
    if (!set.ok()) return set;
  }
  // A replica set name overrides `direct`: with direct true and a name given, the option is set to
  // false, so the client discovers the set's members instead of staying with one server.
  Status direct =
      OptionSet(mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION,
                                              s.direct && !repl_set),
                MONGOC_URI_DIRECTCONNECTION);
  if (!direct.ok()) return direct;
  // The setters take C strings, which end at the first NUL, so "ab\0cd" would silently be used as
  // "ab". The message does not say which value was at fault and quotes none, since one of them is
  // the password.
  for (std::string_view text : {s.user, s.password, s.repl_set}) {
    if (text.find('\0') != std::string_view::npos) {
      return Status::Error(
          "a user name, password or replica set name holds a NUL byte");
    }
  }
  if (repl_set) {
    std::string name(s.repl_set);
    if (!mongoc_uri_set_option_as_utf8(u, MONGOC_URI_REPLICASET,
                                       name.c_str())) {
      return Status::Error("cannot set the replica set name \"" + name + "\"");
    }
  }
  for (std::string_view text : {s.tls_ca_file, s.tls_cert_key_file,
                                 s.auth_source, s.auth_mechanism}) {
    if (text.find('\0') != std::string_view::npos) {
      return Status::Error("a TLS file name or authentication setting holds "
                           "a NUL byte");
    }
  }
  if (s.tls) {
    Status tls = OptionSet(mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true),
                           MONGOC_URI_TLS);
    if (!tls.ok()) return tls;
    const std::pair<const char*, std::string_view> files[] = {
        {MONGOC_URI_TLSCAFILE, s.tls_ca_file},
        {MONGOC_URI_TLSCERTIFICATEKEYFILE, s.tls_cert_key_file}};
    for (const auto& [option, file] : files) {
      if (file.empty()) continue;
      // A string_view need not end in a NUL, so a std::string copy supplies the C string; the
      // credentials below are copied for the same reason.
      const std::string path(file);
      Status set = OptionSet(
          mongoc_uri_set_option_as_utf8(u, option, path.c_str()), option);
      if (!set.ok()) return set;
    }
  }
  const bool x509 = s.auth_mechanism == "MONGODB-X509";
  // Credentials only with both parts (X.509: the certificate is the
  // credential, a user name is optional); without a mechanism the client
  // negotiates one, without an authentication database it uses "admin".
  if ((!s.user.empty() && !s.password.empty()) || x509) {
    std::string user(s.user);
    std::string password(s.password);
    if (!user.empty() && !mongoc_uri_set_username(u, user.c_str())) {
      return Status::Error("the user name is not valid UTF-8");
    }
    // Under X.509 a configured password is ignored, not refused.
    if (!x509 && !mongoc_uri_set_password(u, password.c_str())) {
      return Status::Error("the password is not valid UTF-8");
    }
    if (!s.auth_mechanism.empty()) {
      std::string mechanism(s.auth_mechanism);
      if (!mongoc_uri_set_auth_mechanism(u, mechanism.c_str())) {
        return Status::Error("cannot set the authentication mechanism \"" +
                             mechanism + "\"");
      }
    }
    // X.509 users live in "$external".
    std::string source = x509 && s.auth_source.empty()
                             ? std::string("$external")
                             : std::string(s.auth_source);
    // An empty source is left unset so that the client's own default applies; an explicit
    // auth_source also wins over "$external".
    if (!source.empty() && !mongoc_uri_set_auth_source(u, source.c_str())) {
      return Status::Error("cannot set the authentication database \"" +
                           source + "\"");
    }
  }
  return uri;
}

}  // namespace prefer
