// The main configuration as the node reads it: known keys, value kinds, the
// store sections and the addresses the node would refuse.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/coercions.h"
#include "common/number_text.h"
#include "ctl/check.h"
#include "ctl/ctl_env.h"
#include "frames/udp_allow.h"
#include "journal/journal.h"
#include "journal/state_dir.h"
#include "journal/state_dir_check.h"
#include "journal/state_lock.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_uri.h"
#include "platform/key_path.h"
#include "platform/listen_address.h"
#include "platform/log_settings.h"
#include "platform/section_binding.h"
#include "platform/settings.h"
#include "udp/sender_allow.h"
#include "udp/udp_address.h"
#include "udp/udp_socket.h"

namespace prefer::ctl {
namespace {

// Read by its own key path ("logger.console"), exactly as written, beside
// the settings the section is bound onto.
constexpr std::string_view kLoggerConsoleKey = "console";

// Accepts an optional sign followed by decimal digits: "-12" and "+7" pass, while "", "-", " 12",
// "12.0" and "1e3" do not. The size of the number is not checked, so the conversion decides what
// an oversized one becomes.
bool IntegerText(const std::string& s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Changes ASCII letters alone, independent of the locale, and leaves the bytes of UTF-8 text as
// they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a truth value's spelling says to a reader: the words people write for
// true and for false, a number's zero or one. nullopt when it says neither.
std::optional<bool> SpelledTruth(const Value& v) {
  if (v.is_bool()) return v.boolean();
  if (v.is_integer() || v.is_real()) {
    // Of the numbers, 0 and 1 alone count as a clear truth value. An integer 2 gives nullopt, and
    // Boolean then warns even though the node has a reading for it.
    const double d = v.is_integer() ? static_cast<double>(v.integer())
                                    : v.real();
    if (d == 0) return false;
    if (d == 1) return true;
    return std::nullopt;
  }
  if (!v.is_text()) return std::nullopt;
  std::string t = Lower(v.text());
  // Surrounding blanks are dropped because a reader does not see them: " off " is meant as false.
  // Text of nothing but blanks becomes "", which is in the list of false words.
  const std::size_t from = t.find_first_not_of(" \t\r\n");
  t = from == std::string::npos
          ? std::string()
          : t.substr(from, t.find_last_not_of(" \t\r\n") - from + 1);
  static const std::vector<std::string> kTrue = {"1",  "true", "yes",
                                                 "on", "y",    "t"};
  // Wider than the words the node itself takes as false. The difference is what Boolean looks for:
  // "disabled" reads as false to a person, and the node may still take it as true.
  static const std::vector<std::string> kFalse = {
      "",     "0",     "false", "no",       "off",    "n",
      "f",    "none",  "null",  "nil",      "~",      "disabled",
      "disable", "nein", "non", "never"};
  for (const std::string& w : kTrue) {
    if (t == w) return true;
  }
  for (const std::string& w : kFalse) {
    if (t == w) return false;
  }
  // Other number spellings come after the word lists: "0.0" means false and "2" means true.
  if (std::optional<double> d = ParseRealText(t)) return *d != 0;
  return std::nullopt;
}

// "\"\", \"0\", \"no\", \"off\" and \"false\"": the node's one list.
std::string FalseWordsPhrase() {
  const std::span<const std::string_view> words = FalseTexts();
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += "\"" + std::string(words[i]) + "\"";
  }
  return out;
}

// A list or a section is not a scalar. The logger checks use this to tell a value the node ignores
// from one it converts.
bool IsScalar(const Value& v) {
  return v.is_text() || v.is_integer() || v.is_real() || v.is_bool() ||
         v.kind() == Kind::kDateTime;
}

// Checks the main configuration section by section, on behalf of CheckConfigRoot. Problems become
// findings under the dotted key path, and an early return ends the check of that one part, not the
// whole run, so a single pass can report problems in several sections. Error level is what makes
// the command fail; warnings are for settings the node can start with or conditions that may pass,
// such as a port held by a running node.
class ConfigChecker : public FileFindings {
 public:
  ConfigChecker(const std::string& file, const std::string& text,
                Findings& findings)
      : FileFindings("config", file, text, findings) {}

  // An error for each of `keys` (of the section at `path`): the node reads
  // none of them, so a misspelt key silently leaves its setting at the
  // default. The hint names the closest of `known`.
  void UnknownKeys(const std::vector<std::string>& keys,
                   const std::string& path,
                   const std::vector<std::string>& known) {
    for (const std::string& key : keys) {
      // An empty path stands for the root: the key is shown as "udpPrt" there and as
      // "nextNode.adr" inside a section.
      std::string full = path.empty() ? key : path + "." + key;
      std::string hint = ClosestName(key, known);
      Add(Level::kError, full,
          "the node does not know this key and ignores it" +
              (hint.empty() ? std::string()
                            : " (did you mean \"" + hint + "\"?)"));
    }
  }

  // Keys of `section` the node reads by their exact names.
  void UnknownExactKeys(const Document& section, const std::string& path,
                        const std::vector<std::string>& known) {
    // The comparison is exact, letter case included: with "addr" known, "Addr" is reported.
    // Sections that the node binds loosely go through UnboundSectionKeys instead.
    std::vector<std::string> unknown;
    for (const auto& [key, value] : section) {
      bool bound = false;
      for (const std::string& k : known) bound = bound || key == k;
      if (!bound) unknown.push_back(key);
    }
    UnknownKeys(unknown, path, known);
  }

  // Keys of `section` that bind none of `settings` by the node's section
  // binding; `also` names keys read exactly beside the binding.
  void UnboundSectionKeys(const Document& section, const std::string& path,
                          std::span<const std::string_view> settings,
                          std::string_view also = {}) {
    std::vector<std::string> known(settings.begin(), settings.end());
    std::vector<std::string> unknown;
    for (std::string& key : UnboundKeys(section, settings)) {
      // A key read beside the binding looks unbound to UnboundKeys, so it is taken out here. It
      // joins `known` below so that a misspelling of it can still get a hint.
      if (also.empty() || key != also) unknown.push_back(std::move(key));
    }
    if (!also.empty()) known.emplace_back(also);
    UnknownKeys(unknown, path, known);
  }

  // An integer setting: an integer, or a text of one (INI, properties).
  // Returns the value when it is one.
  std::optional<std::int64_t> Integer(const Value& v, const std::string& key,
                                      Level level) {
    // A real such as 3.0 is not accepted, nor is text with blanks around the number. nullopt means
    // that a finding has been added already at the caller's `level`, so callers go on to range
    // checks only with a value and do not report the same key twice.
    if (v.is_integer()) return v.integer();
    if (v.is_text() && IntegerText(v.text())) return ToInt(v);
    Add(level, key,
        std::string("is ") + KindPhrase(v) +
            ", not an integer; the node reads " + std::to_string(ToInt(v)));
    return std::nullopt;
  }

  // A truth value, read with the node's one coercion. `scalar_only`: the
  // node ignores a value that is not a scalar and keeps the default false.
  void Boolean(const Value& v, const std::string& key,
               bool scalar_only = false) {
    // Must come before the coercion: ToBool would give a result for a list or section that the
    // node does not use for these settings.
    if (scalar_only && !IsScalar(v)) {
      Add(Level::kWarning, key,
          std::string("is ") + KindPhrase(v) +
              ", not a truth value: the node ignores it and uses false",
          key + ": true (or false)");
      return;
    }
    // Compares what the node reads with what the spelling suggests, and stays silent when they
    // agree. The word "disabled" suggests false; if the node reads true, the finding states both.
    // A value with no clear meaning, such as "maybe", gets a warning whichever way it reads.
    const bool reads = ToBool(v);
    const std::optional<bool> meant = SpelledTruth(v);
    if (meant && *meant == reads) return;
    const std::string read = reads ? "true" : "false";
    const std::string shown =
        v.is_text() ? "\"" + v.text() + "\"" : std::string(KindPhrase(v));
    // The suggested line uses the meaning of the spelling where there is one, otherwise the node's
    // present reading, so that following it does not change the behaviour of an unclear value.
    Add(Level::kWarning, key,
        (meant ? "is " + shown + ", which reads like " +
                     (*meant ? "true" : "false") + ", but the node reads " +
                     read
               : "is " + shown + ", not a truth value; the node reads " +
                     read) +
            " (only " + FalseWordsPhrase() +
            ", in any letter case and with nothing around them, and zero "
            "read as false)",
        key + ": " + (meant ? (*meant ? "true" : "false") : read));
  }

  // An integer passes without a finding. Reals and truth values are converted too, but get a
  // warning that quotes the resulting text so it can be compared with what the file says. Other
  // kinds, such as a list, are errors.
  void Text(const Value& v, const std::string& key) {
    if (v.is_text() || v.is_integer()) return;
    if (v.is_real() || v.is_bool()) {
      Add(Level::kWarning, key,
          std::string("is ") + KindPhrase(v) +
              ", not a text; the node reads the text \"" + ToText(v) + "\"",
          key + ": \"" + ToText(v) + "\" (quoted, if that is what is meant)");
      return;
    }
    Add(Level::kError, key,
        std::string("is ") + KindPhrase(v) + ", not a text");
  }

  // Goes from the cheapest check to the real bind: present, text, colon, resolvable, bindable. The
  // later steps need the earlier ones, so it stops at the first that fails, and one mistake does
  // not bring a chain of findings.
  void UdpPort(const Document& root) {
    const Value& v = root.Get("udpPort");
    if (v.is_absent()) {
      Add(Level::kError, "udpPort",
          "missing: the node refuses to start without its UDP address",
          "udpPort: \":1234\" (all IPv4 addresses) or \"127.0.0.1:1234\"");
      return;
    }
    // Does not end the check when the kind is wrong. An integer 1234 passes here without a
    // finding, then fails the colon test below, whose hint is the usable form ":1234".
    Text(v, "udpPort");
    const std::string text = ToText(v);
    if (text.find(':') == std::string::npos) {
      Add(Level::kError, "udpPort",
          "\"" + text + "\" has no colon: the node refuses a bare port",
          "udpPort: \":" + text + "\"");
      return;
    }
    Result<UdpAddress> local = ResolveUdp4(text);
    if (!local.ok()) {
      Add(Level::kError, "udpPort",
          "\"" + text + "\" cannot be resolved: " + local.status().message() +
              ": the node refuses to start",
          "udpPort: \"HOST:PORT\" with a numeric IPv4 HOST (or none, for "
          "every address) and a PORT of 1 to 65535, such as \":9001\"");
      return;
    }
    // The node's own socket and bind, released at once.
    Result<UdpSocket> sock = UdpSocket::Open();
    // Failing to open a socket says nothing about the configured address, so it adds no finding.
    if (!sock.ok()) return;
    const Status bound = sock->Bind(*local);
    // Saved straight after the bind, because building the messages below could change errno.
    const int err = errno;
    if (bound.ok()) return;
    // An address in use may just mean that the node is running beside this check, so it is a
    // warning. Other causes, such as an address this host does not have, would stop a start as
    // well and are errors.
    if (err == EADDRINUSE) {
      Add(Level::kWarning, "udpPort",
          "\"" + text + "\" is in use now (held by a running node?): a node "
              "started while it is held refuses to start");
    } else {
      Add(Level::kError, "udpPort",
          "\"" + text + "\" (" + local->ToString() +
              ") cannot be bound: " + bound.message() +
              ": the node refuses to start");
    }
  }

  void NextNode(const Document& root) {
    const Value& v = root.Get("nextNode");
    // A node without a next one still starts, so a missing section is a warning; a value of the
    // wrong kind is an error.
    if (v.is_absent()) {
      Add(Level::kWarning, "nextNode",
          "missing: the node notifies no next node after a range");
      return;
    }
    if (!v.is_document()) {
      Add(Level::kError, "nextNode",
          std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    const Document& s = v.document();
    UnknownExactKeys(s, "nextNode", KeysBelow("nextNode"));
    if (s.Has("stype")) Text(s.Get("stype"), "nextNode.stype");
    const Value& addr = s.Get("addr");
    const Value& port = s.Get("port");
    // When both are missing, one finding names addr. A present addr is still checked below even if
    // the port is missing.
    if (addr.is_absent() || port.is_absent()) {
      Add(Level::kWarning, addr.is_absent() ? "nextNode.addr" : "nextNode.port",
          "missing: nothing is sent to the next node");
    }
    if (!addr.is_absent()) {
      const std::string a = ToText(addr);
      // The port does not matter for the address's form; the node's own
      // reading of the address decides.
      const std::optional<UdpAddress> to = UdpAddress::FromNumeric(a, 1);
      if (!to) {
        Add(Level::kError, "nextNode.addr",
            "\"" + a +
                "\" is not a numeric IP address: the node does not look "
                "names up and drops every send to the next node");
      } else if (!UdpSocket::CanSendTo(*to)) {
        Add(Level::kError, "nextNode.addr",
            "\"" + a +
                "\" is an IPv6 address: the node sends from an IPv4 socket, "
                "so every notification to the next node is dropped",
            "nextNode.addr: the next node's IPv4 address");
      }
    }
    // Takes the root because the declaration holds the full path from there. An absent port is
    // passed over in Bounded, so the warning above is not doubled.
    Bounded(root, settings::kNextNodePort);
  }

  // A whole-number setting: its form, and its bounds as the declaration
  // says the node takes a value outside them.
  void Bounded(const Document& root, const Setting& s) {
    // An absent setting is not a finding here; sections that require one report that themselves.
    const Value* v = FindKeyPath(root, s.path);
    if (v == nullptr || v->is_absent()) return;
    const std::string key(s.path);
    const std::optional<std::int64_t> n = Integer(*v, key, Level::kError);
    // Without a number, Integer has already reported the value. A number within the bounds needs
    // nothing more.
    if (!n || WithinBounds(s, *n)) return;
    const std::string what =
        std::to_string(*n) + " is outside " + BoundsPhrase(s);
    // The value is known to be out of bounds, so if it is not below the minimum it is above the
    // maximum. Each side has its own rule: with bounds of 1 to 100, 0 follows `below` and 200
    // follows `above`.
    switch (*n < s.min ? s.below : s.above) {
      case OutOfBounds::kClamp:
        Add(Level::kWarning, key,
            what + ": the node uses " + std::to_string(ClampToBounds(s, *n)),
            key + ": " + std::to_string(ClampToBounds(s, *n)));
        break;
      case OutOfBounds::kDefault:
        Add(Level::kWarning, key,
            what + ": the node uses the default " +
                std::to_string(s.default_int));
        break;
      case OutOfBounds::kRefuse:
        // What a refusal means depends on when the setting is read: at start-up it keeps the node
        // from starting, otherwise just the value goes unused. Both are errors.
        Add(Level::kError, key,
            what + (s.read == SettingRead::kStartUp
                        ? ": the node refuses to start"
                        : ": the node does not use it"),
            key + ": a whole number, " + BoundsPhrase(s));
        break;
      // The declaration names no consequence for this side, so there is nothing to tell the user.
      case OutOfBounds::kNone:
        break;
    }
  }

  void Logger(const Document& root) {
    const Value& v = root.Get("logger");
    // The whole section is optional, so its absence gives no finding.
    if (v.is_absent()) return;
    if (!v.is_document()) {
      Add(Level::kError, "logger",
          std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    const Document& s = v.document();
    UnboundSectionKeys(s, "logger", LogSettingNames(), kLoggerConsoleKey);
    // The keys as the node's binding takes them.
    const std::span<const std::string_view> names = LogSettingNames();
    // The result runs parallel to `names`, with nullptr where the section has no key for a
    // setting. Checking the bound values, not the raw keys, means that a key the node passes over
    // is not judged as if it were in use.
    const std::vector<const Value*> bound = BindSection(s, names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (bound[i] == nullptr) continue;
      std::string key;
      // The binding gives a value but not the key it came from. The pointers refer to values
      // inside `s`, so comparing addresses finds the key as the file spells it, even where two
      // keys hold equal values.
      for (const auto& [k, value] : s) {
        if (&value == bound[i]) key = k;
      }
      const std::string full = "logger." + key;
      const std::string n = LooseName(names[i]);
      const Value& value = *bound[i];
      if (n == "filename") {
        // Tested before Text, which would make a list or section an error; the node ignores such a
        // value and keeps its default, so a warning fits.
        if (!IsScalar(value)) {
          Add(Level::kWarning, full,
              std::string("is ") + KindPhrase(value) +
                  ", not a file name: the node ignores it and logs to the "
                  "default file");
        } else {
          Text(value, full);
        }
      } else if (n == "maxsize" || n == "maxage" || n == "maxbackups") {
        // Again the kind comes first, then the number. Findings stay at warning level because a
        // bad value here leads to a default, not to a refused start. With maxsize at 0, the
        // finding names 100 megabytes; for the other two it says "keep all".
        if (!IsScalar(value)) {
          Add(Level::kWarning, full,
              std::string("is ") + KindPhrase(value) +
                  ", not a number: the node ignores it and uses the default");
        } else if (auto v = Integer(value, full, Level::kWarning);
                   v && *v < 1) {
          Add(Level::kWarning, full,
              std::to_string(*v) +
                  " is below 1: the node uses the default (" +
                  (n == "maxsize" ? std::string("100 megabytes")
                                  : std::string("keep all")) +
                  ")",
              full + ": a number of at least 1");
        }
      } else {
        // Settings without a branch above are taken as truth values. A new log setting of another
        // kind needs its own branch, or it would be checked as a boolean.
        Boolean(value, full, /*scalar_only=*/true);
      }
    }
    // Looked up by its exact name in the section, outside the binding, and checked without
    // scalar_only: a list here is judged by what ToBool makes of it.
    if (const Value& console = s.Get(std::string(kLoggerConsoleKey));
        !console.is_absent()) {
      Boolean(console, "logger.console");
    }
  }

  void Stores(const Document& root) {
    const Value& v = root.Get("mongodb");
    // One error covers a missing or wrong-kind section; going on would add another for each store
    // below it.
    if (!v.is_document()) {
      Add(Level::kError, "mongodb",
          v.is_absent()
              ? "missing: the node refuses to start without its "
                "three store sections"
              : std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    UnknownExactKeys(v.document(), "mongodb", KeysBelow("mongodb"));
    // Walks the names the node expects, not the keys present, so a store left out reaches
    // StoreSection as an absent value and is reported as missing.
    for (const std::string& name : KeysBelow("mongodb")) {
      StoreSection(v.document().Get(name), "mongodb." + name);
    }
  }

  // Checks one store's settings without contacting it. The parts are independent, so a bad size
  // does not hide a bad seed list or a missing database name.
  void StoreSection(const Value& v, const std::string& path) {
    if (!v.is_document()) {
      Add(Level::kError, path,
          v.is_absent()
              ? "missing: the node refuses to start without it"
              : std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    const Document& s = v.document();
    UnboundSectionKeys(s, path, MongodbSim::SettingNames());
    const StoreKeys keys = ScanStoreKeys(s, path);
    StoreSize(keys.size, path);
    StoreSeeds(keys.addr, path);
    // Binding fills the fields of a throwaway handle the way the node does. InitPool is not
    // called, so no connection pool is created.
    MongodbSim bound;  // a PasswordFile stands in for an empty Password
    bound.Bind(s);
    StoreCredentials(keys.user, keys.password, !bound.PasswordFile.empty(),
                     path);
    if (keys.dbname == nullptr || ToText(*keys.dbname).empty()) {
      Add(Level::kError, path + ".DbName",
          "missing or empty: every operation of every batch on this store "
          "fails (the collection's namespace has no database)",
          path + ".DbName: the store's database");
    }
  }

  // The keys of a store section the checks below look at, found as the
  // node's binding finds them; nullptr when absent.
  struct StoreKeys {
    // The pointers refer to values inside the scanned section and are valid as long as that
    // document is.
    const Value* addr = nullptr;
    const Value* size = nullptr;
    const Value* user = nullptr;
    const Value* password = nullptr;
    const Value* dbname = nullptr;
  };

  // Finds the keys of section `s` (at `path`), checking the kind of each
  // text and truth value on the way.
  StoreKeys ScanStoreKeys(const Document& s, const std::string& path) {
    StoreKeys keys;
    for (const auto& [key, value] : s) {
      // Keys are compared in their loosened form, as the binding does, while findings show the
      // spelling from the file.
      const std::string n = LooseName(key);
      const std::string full = path + "." + key;
      if (n == "mongodbaddr") {
        keys.addr = &value;
        Text(value, full);
      } else if (n == "size") {
        // No kind check at this point: StoreSize makes it, together with the one for a missing
        // value.
        keys.size = &value;
      } else if (n == "username") {
        keys.user = &value;
      } else if (n == "password") {
        keys.password = &value;
      } else if (n == "direct") {
        Boolean(value, full);
      } else if (n == "dbname") {
        if (keys.dbname == nullptr) keys.dbname = &value;
        Text(value, full);
      } else if (n == "replset") {
        Text(value, full);
      }
    }
    return keys;
  }

  // The handle's own starting value does not help here: Size has to be set and at least 1. Text
  // such as "8" is accepted, 0 is refused, and a value that is no integer has been reported by
  // Integer, so it gets no second finding.
  void StoreSize(const Value* size, const std::string& path) {
    if (size == nullptr) {
      Add(Level::kError, path + ".Size",
          "missing: the node refuses to start without at least 1 slot");
    } else if (auto n = Integer(*size, path + ".Size", Level::kError)) {
      if (*n < 1) {
        Add(Level::kError, path + ".Size",
            std::to_string(*n) +
                " is below 1: the node refuses to start with it (Size is "
                "how many operations may run at once on this store)",
            path + ".Size: at least 1, such as 8");
      }
    }
  }

  void StoreSeeds(const Value* addr, const std::string& path) {
    // A missing key and an empty text are treated alike; both leave the client without a host to
    // try.
    const std::string seeds = addr ? ToText(*addr) : "";
    if (seeds.empty()) {
      Add(Level::kError, path + ".MongodbAddr",
          "missing or empty: the store has no seed to connect to");
      return;
    }
    // Tests the seed list alone by building the client's URI from it. The size is a fixed valid 1,
    // so a wrong Size cannot make this fail and be blamed on the address. Building the URI does
    // not connect.
    StoreUriSettings settings;
    settings.addr = seeds;
    settings.size = 1;
    if (Result<UriPtr> uri = BuildStoreUri(settings); !uri.ok()) {
      Add(Level::kError, path + ".MongodbAddr",
          "\"" + seeds + "\" is not a seed list the client accepts: " +
              uri.status().message());
    }
  }

  void StoreCredentials(const Value* user, const Value* password,
                        bool password_file, const std::string& path) {
    // Empty text counts as not set. Having neither part is accepted, as a store may need no login.
    // A UserName with an empty Password and no password file is reported under ".Password", the
    // missing half.
    const bool has_user = user && !ToText(*user).empty();
    const bool has_password =
        (password && !ToText(*password).empty()) || password_file;
    if (has_user != has_password) {
      Add(Level::kError, path + (has_user ? ".Password" : ".UserName"),
          std::string("credentials come in pairs: ") +
              (has_user ? "UserName" : "Password") +
              " is set without its partner, so the node connects without "
              "any credentials");
    }
  }

  // The next node answers each notification from its own address: a list
  // that leaves it out drops every acknowledgement, and an empty one answers
  // no one at all.
  void AllowsNextNode(const Document& root, const SenderAllow& allow) {
    // Returns at once, since naming the next node as left out would add nothing when no sender is
    // answered.
    if (allow.size() == 0) {
      Add(Level::kWarning, "udpAllow",
          "is empty: the node answers no sender and drops every "
          "acknowledgement of the next node");
      return;
    }
    const Value* addr = FindKeyPath(root, settings::kNextNodeAddr.path);
    // With no next node configured, there is no acknowledgement to lose.
    if (addr == nullptr || addr->is_absent()) return;
    const std::string a = ToText(*addr);
    const std::optional<UdpAddress> next = UdpAddress::FromNumeric(a, 1);
    // An address that is not numeric is passed over, because NextNode reports it. The port 1 is a
    // filler: the list is made of addresses and CIDR blocks.
    if (next && !allow.Allows(*next)) {
      Add(Level::kWarning, "udpAllow",
          "leaves out nextNode.addr \"" + a +
              "\": the node drops every acknowledgement of the next node",
          "udpAllow: add \"" + a + "\"");
    }
  }

  // The state folder and the log file, checked as the node's start-up
  // checks them, without creating or changing anything.
  void Files(const Document& root) {
    // The log file is settled first because its path goes into ResolveStateDir below. Swapping in
    // the node's default name has to come before that too, or the state folder would be resolved
    // from this tool's log name.
    const LogSettings log =
        LogSettingsFromSection(root.Get(std::string(settings::kLogger.path)));
    RotatingWriterOptions writer = WriterOptionsFrom(log);
    // The default is named after the program: the node's, not this tool's.
    if (log.filename.empty())
      writer.filename = DefaultLogFileName().parent_path() / "prefer-node.log";
    // A bad log file does not end the check: the state folder is resolved from the path alone and
    // can still be examined.
    if (Status s = CheckLogFileReadOnly(writer.filename); !s.ok()) {
      Add(Level::kError, "logger.filename",
          s.message() + ": the node refuses to start",
          "create the folder and let the node's user write in it, or set "
          "logger.filename to a file in a folder it may write");
    }
    const Value& v = root.Get(std::string(settings::kStateDir.path));
    Result<std::filesystem::path> resolved =
        ResolveStateDir(ToText(v), writer.filename);
    // Without a resolved folder, there is nothing further to look at; likewise the journal is
    // opened only in a folder that passed its own check.
    if (!resolved.ok()) {
      Add(Level::kError, "stateDir",
          resolved.status().message() + ": the node refuses to start");
      return;
    }
    const std::filesystem::path dir = *resolved;
    if (Status s = CheckStateDirReadOnly(dir); !s.ok()) {
      Add(Level::kError, "stateDir",
          s.message() + ": the node refuses to start");
      return;
    }
    JournalOfFolder(dir);
  }

  // Who holds the state folder and, while nobody does, whether its journal
  // is sound: the node's own start-up checks, made without locking or
  // creating anything. A folder held by a running node is what `check`
  // beside that node sees, so it is a warning.
  void JournalOfFolder(const std::filesystem::path& dir) {
    Result<StateDirHolder> holder = ProbeStateDirLock(dir);
    // Not knowing who holds the folder is no proof that a start would fail, so this is a warning.
    // The journal is left alone, as a running node might be writing to it.
    if (!holder.ok()) {
      Add(Level::kWarning, "stateDir",
          "cannot tell whether a node holds " + dir.string() + ": " +
              holder.status().message());
      return;
    }
    // Returns before the journal check: a holder may be in the middle of an append, and what is
    // read then need not be what a later start finds.
    if (holder->held) {
      Add(Level::kWarning, "stateDir",
          "state folder " + dir.string() + " is held by a running node (pid " +
              std::to_string(holder->pid) +
              "): a second node on it would be refused");
      return;
    }
    // A missing journal is normal for a folder that no node has used yet, so NotFound gives no
    // finding.
    if (Status s = CheckJournalFile(dir / Journal::kFileName);
        !s.ok() && !s.IsNotFound()) {
      Add(Level::kError, "stateDir",
          s.message() + ": the node refuses to start");
    }
  }

  void Others(const Document& root) {
    // Takes whole numbers and seconds at the top level of the file. A path with a dot belongs to a
    // section: nextNode.port, for one, is checked in NextNode and would be reported twice here.
    for (const Setting& s : MainSettings()) {
      if (s.kind == SettingKind::kInteger || s.kind == SettingKind::kSeconds) {
        if (s.path.find('.') == std::string_view::npos) Bounded(root, s);
      }
    }
    if (root.Has("storeBatching")) {
      Boolean(root.Get("storeBatching"), "storeBatching");
    }
    const Value& allow = root.Get("udpAllow");
    if (allow.is_absent()) {
      // The node's own start-up line, word for word.
      std::shared_ptr<CapturedLog> capture = CaptureLog();
      LogSenderAllowState(nullptr);
      for (const std::string& line : capture->Take()) {
        Add(Level::kWarning, "udpAllow", line,
            "udpAllow: [\"127.0.0.1\"] (the addresses of the upstream "
            "nodes and of the next node)");
      }
    } else {
      // The kind is tested before parsing, so that a number or a section gets a message about its
      // kind and not a parser's error. Only a list that parsed can be searched for the next node.
      if (!allow.is_list() && !allow.is_text()) {
        Add(Level::kError, "udpAllow",
            std::string("is ") + KindPhrase(allow) +
                ", not a list of addresses and CIDR blocks");
      } else if (Result<SenderAllow> parsed = SenderAllow::FromConfig(allow);
                 !parsed.ok()) {
        Add(Level::kError, "udpAllow",
            parsed.status().message() + ": the node refuses to start");
      } else {
        AllowsNextNode(root, *parsed);
      }
    }
    const Value& metrics = root.Get("metrics");
    if (!metrics.is_absent()) {
      // The section may be left out entirely; once present, it has to be a section, and addr is
      // the one key it may hold.
      if (!metrics.is_document()) {
        Add(Level::kError, "metrics",
            std::string("is ") + KindPhrase(metrics) + ", not a section");
      } else {
        UnknownExactKeys(metrics.document(), "metrics", {"addr"});
        // Empty: the node serves no HTTP endpoint.
        const std::string addr = ToText(metrics.document().Get("addr"));
        const std::optional<ListenAddress> listen = ParseListenAddress(addr);
        // The test for empty text keeps an address left out on purpose from being reported as
        // malformed.
        if (!addr.empty() && !listen) {
          Add(Level::kError, "metrics.addr",
              "\"" + addr +
                  "\" is not a host:port address with a port of 1 to 65535 "
                  "in digits: the node refuses to start");
        } else if (listen) {
          // The node's own probe, released at once.
          bool in_use = false;
          // `in_use` is tested before the status, so a busy port becomes a warning even when the
          // probe also returns a failure. Other failures are errors, the same split as in UdpPort.
          if (Status probe = ProbeListen(*listen, &in_use); in_use) {
            Add(Level::kWarning, "metrics.addr",
                "\"" + addr + "\" is in use now (held by a running node?): "
                "a node started while it is held refuses to start");
          } else if (!probe.ok()) {
            Add(Level::kError, "metrics.addr",
                "\"" + addr + "\": " + probe.message() +
                    ": the node refuses to start");
          }
        }
      }
    }
  }
};

}  // namespace

// Runs the parts one after another on the same root, none depending on another's outcome.
// Top-level names are compared exactly, so a file with "udpport" gets two findings: the unknown
// key, and the missing udpPort. Beyond reading the document, this briefly binds the UDP and
// metrics addresses and looks at the log and state folders, so it should run on the host and as
// the user of the node.
void CheckConfigRoot(const Document& root, const std::string& file,
                     const std::string& text, Findings& findings) {
  ConfigChecker c(file, text, findings);
  const std::span<const std::string> top = TopLevelKeys();
  c.UnknownExactKeys(root, "",
                     std::vector<std::string>(top.begin(), top.end()));
  c.UdpPort(root);
  c.NextNode(root);
  c.Logger(root);
  c.Stores(root);
  c.Others(root);
  c.Files(root);
}

}  // namespace prefer::ctl
