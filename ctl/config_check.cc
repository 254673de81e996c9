// The main configuration as the node reads it: known keys, value kinds, the
// store sections and the addresses the node would refuse.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/coercions.h"
#include "ctl/check.h"
#include "mongodb/store_uri.h"
#include "udp/udp_address.h"

namespace prefer::ctl {
namespace {

const std::vector<std::string> kTopKeys = {
    "udpPort",         "nextNode",
    "scoringPoolSize", "preferPoolSize",
    "logger",          "mongodb",
    "storeRetryLimit", "udpAllow",
    "metrics",         "downstreamWaitWarn",
    "storeBatching"};
const std::vector<std::string> kLoggerKeys = {
    "filename",  "maxsize",  "maxage", "maxbackups",
    "localtime", "compress", "console"};
const std::vector<std::string> kStoreKeys = {
    "MongodbAddr", "Size",    "DbName", "UserName",
    "Password",    "ReplSet", "Direct"};
const std::vector<std::string> kNextNodeKeys = {"stype", "addr", "port"};
const std::vector<std::string> kStoreSections = {"main", "extract", "site"};

bool IntegerText(const std::string& s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool BoolText(const std::string& s) {
  static const std::vector<std::string> kWords = {
      "1", "0", "t", "f", "true", "false", "yes", "no", "on", "off", "y", "n"};
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(c)));
  for (const std::string& w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

class ConfigChecker {
 public:
  ConfigChecker(const std::string& file, const std::string& text,
                Findings& findings)
      : file_(file), text_(text), findings_(findings) {}

  void Add(Level level, const std::string& key, std::string message,
           std::string fix = "") {
    findings_.Add({level, "config", file_, key, LineOfKey(text_, key),
                   std::move(message), std::move(fix)});
  }

  // Keys of `section` (at `path`) that no setting binds, by the node's
  // binding rule (exactly, or ignoring case and punctuation) or exactly.
  void UnknownKeys(const Document& section, const std::string& path,
                   const std::vector<std::string>& known, bool loose) {
    for (const auto& [key, value] : section) {
      bool bound = false;
      for (const std::string& k : known) {
        if (key == k || (loose && Normalized(key) == Normalized(k))) {
          bound = true;
          break;
        }
      }
      if (bound) continue;
      std::string full = path.empty() ? key : path + "." + key;
      std::string hint = ClosestName(key, known);
      Add(Level::kWarning, full,
          "the node does not know this key and ignores it" +
              (hint.empty() ? std::string()
                            : " (did you mean \"" + hint + "\"?)"));
    }
  }

  // An integer setting: an integer, or a text of one (INI, properties).
  // Returns the value when it is one.
  std::optional<std::int64_t> Integer(const Value& v, const std::string& key,
                                      Level level) {
    if (v.is_integer()) return v.integer();
    if (v.is_text() && IntegerText(v.text())) return ToInt(v);
    Add(level, key,
        std::string("is ") + KindPhrase(v) +
            ", not an integer; the node reads " + std::to_string(ToInt(v)));
    return std::nullopt;
  }

  void Boolean(const Value& v, const std::string& key) {
    if (v.is_bool() || v.is_integer() || (v.is_text() && BoolText(v.text())))
      return;
    Add(Level::kWarning, key,
        std::string("is ") + KindPhrase(v) +
            ", not a truth value; the node reads " +
            (ToBool(v) ? "true" : "false"));
  }

  void Text(const Value& v, const std::string& key) {
    if (v.is_text() || v.is_integer() || v.is_real() || v.is_bool()) return;
    Add(Level::kError, key,
        std::string("is ") + KindPhrase(v) + ", not a text");
  }

  void UdpPort(const Document& root) {
    const Value& v = root.Get("udpPort");
    if (v.is_absent()) {
      Add(Level::kError, "udpPort",
          "missing: the node refuses to start without its UDP address",
          "udpPort: \":1234\" (all IPv4 addresses) or \"127.0.0.1:1234\"");
      return;
    }
    Text(v, "udpPort");
    const std::string text = ToText(v);
    if (text.find(':') == std::string::npos) {
      Add(Level::kError, "udpPort",
          "\"" + text + "\" has no colon: the node refuses a bare port",
          "udpPort: \":" + text + "\"");
      return;
    }
    if (Result<UdpAddress> local = ResolveUdp4(text); !local.ok()) {
      Add(Level::kError, "udpPort",
          "\"" + text + "\" cannot be resolved: " + local.status().message());
    }
  }

  void NextNode(const Document& root) {
    const Value& v = root.Get("nextNode");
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
    UnknownKeys(s, "nextNode", kNextNodeKeys, false);
    if (s.Has("stype")) Text(s.Get("stype"), "nextNode.stype");
    const Value& addr = s.Get("addr");
    const Value& port = s.Get("port");
    if (addr.is_absent() || port.is_absent()) {
      Add(Level::kWarning, addr.is_absent() ? "nextNode.addr" : "nextNode.port",
          "missing: nothing is sent to the next node");
    }
    if (!addr.is_absent()) {
      const std::string a = ToText(addr);
      in_addr v4{};
      in6_addr v6{};
      if (inet_pton(AF_INET, a.c_str(), &v4) != 1 &&
          inet_pton(AF_INET6, a.c_str(), &v6) != 1) {
        Add(Level::kError, "nextNode.addr",
            "\"" + a +
                "\" is not a numeric IP address: the node does not look "
                "names up and drops every send to the next node");
      }
    }
    if (!port.is_absent()) {
      if (auto p = Integer(port, "nextNode.port", Level::kError)) {
        if (*p < 1 || *p > 65535) {
          Add(Level::kError, "nextNode.port",
              std::to_string(*p) + " is not a UDP port (1 to 65535)");
        }
      }
    }
  }

  void PoolSize(const Document& root, const char* key) {
    const Value& v = root.Get(key);
    if (v.is_absent()) return;
    if (auto n = Integer(v, key, Level::kError)) {
      if (*n < 1) {
        Add(Level::kWarning, key,
            std::to_string(*n) + " is below 1: the node runs with 1");
      }
    }
  }

  void Logger(const Document& root) {
    const Value& v = root.Get("logger");
    if (v.is_absent()) return;
    if (!v.is_document()) {
      Add(Level::kError, "logger",
          std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    const Document& s = v.document();
    UnknownKeys(s, "logger", kLoggerKeys, true);
    for (const auto& [key, value] : s) {
      const std::string n = Normalized(key);
      const std::string full = "logger." + key;
      if (n == "filename") {
        Text(value, full);
      } else if (n == "maxsize" || n == "maxage" || n == "maxbackups") {
        Integer(value, full, Level::kWarning);
      } else if (n == "localtime" || n == "compress" || n == "console") {
        Boolean(value, full);
      }
    }
  }

  void Stores(const Document& root) {
    const Value& v = root.Get("mongodb");
    if (!v.is_document()) {
      Add(Level::kError, "mongodb",
          v.is_absent()
              ? "missing: the node refuses to start without its "
                "three store sections"
              : std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    UnknownKeys(v.document(), "mongodb", kStoreSections, false);
    for (const std::string& name : kStoreSections) {
      StoreSection(v.document().Get(name), "mongodb." + name);
    }
  }

  void StoreSection(const Value& v, const std::string& path) {
    if (!v.is_document()) {
      Add(Level::kError, path,
          v.is_absent()
              ? "missing: the node refuses to start without it"
              : std::string("is ") + KindPhrase(v) + ", not a section");
      return;
    }
    const Document& s = v.document();
    UnknownKeys(s, path, kStoreKeys, true);
    const Value* addr = nullptr;
    const Value* size = nullptr;
    const Value* user = nullptr;
    const Value* password = nullptr;
    for (const auto& [key, value] : s) {
      const std::string n = Normalized(key);
      const std::string full = path + "." + key;
      if (n == "mongodbaddr") {
        addr = &value;
        Text(value, full);
      } else if (n == "size") {
        size = &value;
      } else if (n == "username") {
        user = &value;
      } else if (n == "password") {
        password = &value;
      } else if (n == "direct") {
        Boolean(value, full);
      } else if (n == "dbname" || n == "replset") {
        Text(value, full);
      }
    }
    if (size == nullptr) {
      Add(Level::kError, path + ".Size",
          "missing: the node refuses to start without at least 1 slot");
    } else if (auto n = Integer(*size, path + ".Size", Level::kError)) {
      if (*n < 1) {
        Add(Level::kError, path + ".Size",
            std::to_string(*n) +
                " is below 1: the node refuses to start with it");
      }
    }
    const std::string seeds = addr ? ToText(*addr) : "";
    if (seeds.empty()) {
      Add(Level::kError, path + ".MongodbAddr",
          "missing or empty: the store has no seed to connect to");
    } else {
      StoreUriSettings settings;
      settings.addr = seeds;
      settings.size = 1;
      if (Result<UriPtr> uri = BuildStoreUri(settings); !uri.ok()) {
        Add(Level::kError, path + ".MongodbAddr",
            "\"" + seeds + "\" is not a seed list the client accepts: " +
                uri.status().message());
      }
    }
    const bool has_user = user && !ToText(*user).empty();
    const bool has_password = password && !ToText(*password).empty();
    if (has_user != has_password) {
      Add(Level::kError, path + (has_user ? ".Password" : ".UserName"),
          std::string("credentials come in pairs: ") +
              (has_user ? "UserName" : "Password") +
              " is set without its partner, so the node connects without "
              "any credentials");
    }
  }

  void Others(const Document& root) {
    for (const char* key : {"storeRetryLimit", "downstreamWaitWarn"}) {
      const Value& v = root.Get(key);
      if (v.is_absent()) continue;
      if (auto n = Integer(v, key, Level::kError)) {
        if (*n < 0) {
          Add(Level::kError, key, std::to_string(*n) + " seconds is negative");
        }
      }
    }
    if (root.Has("storeBatching")) {
      Boolean(root.Get("storeBatching"), "storeBatching");
    }
    const Value& allow = root.Get("udpAllow");
    if (!allow.is_absent()) {
      if (!allow.is_list() && !allow.is_text()) {
        Add(Level::kError, "udpAllow",
            std::string("is ") + KindPhrase(allow) +
                ", not a list of addresses and CIDR blocks");
      } else {
        for (const std::string& entry : ToTextList(allow)) {
          if (!AddressOrBlock(entry)) {
            Add(Level::kError, "udpAllow",
                "\"" + entry + "\" is neither an IP address nor a CIDR block");
          }
        }
      }
    }
    const Value& metrics = root.Get("metrics");
    if (!metrics.is_absent()) {
      if (!metrics.is_document()) {
        Add(Level::kError, "metrics",
            std::string("is ") + KindPhrase(metrics) + ", not a section");
      } else {
        UnknownKeys(metrics.document(), "metrics", {"addr"}, false);
        const std::string addr = ToText(metrics.document().Get("addr"));
        if (addr.find(':') == std::string::npos) {
          Add(Level::kError, "metrics.addr",
              "\"" + addr + "\" is not a host:port address");
        }
      }
    }
  }

  static bool AddressOrBlock(const std::string& entry) {
    std::string ip = entry;
    int max_bits = 0;
    std::size_t slash = entry.find('/');
    std::string bits;
    if (slash != std::string::npos) {
      ip = entry.substr(0, slash);
      bits = entry.substr(slash + 1);
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
      max_bits = 32;
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
      max_bits = 128;
    } else {
      return false;
    }
    if (slash == std::string::npos) return true;
    if (!IntegerText(bits) || bits[0] == '-' || bits[0] == '+') return false;
    return std::stoll(bits) <= max_bits;
  }

 private:
  const std::string& file_;
  const std::string& text_;
  Findings& findings_;
};

}  // namespace

void CheckConfigRoot(const Document& root, const std::string& file,
                     const std::string& text, Findings& findings) {
  ConfigChecker c(file, text, findings);
  c.UnknownKeys(root, "", kTopKeys, false);
  c.UdpPort(root);
  c.NextNode(root);
  c.PoolSize(root, "scoringPoolSize");
  c.PoolSize(root, "preferPoolSize");
  c.Logger(root);
  c.Stores(root);
  c.Others(root);
}

}  // namespace prefer::ctl
