#include "mongodb/mongodb_sim.h"

#include <array>
#include <stdexcept>

#include "common/coercions.h"
#include "mongodb/command_counter.h"
#include "mongodb/store_error.h"
#include "platform/log.h"
#include "platform/section_binding.h"

namespace prefer {
namespace {

constexpr std::array<std::string_view, 13> kSettingNames = {
    "MongodbAddr", "Size",       "DbName",
    "UserName",    "Password",   "ReplSet",
    "Direct",      "Tls",        "TlsCaFile",
    "TlsCertificateKeyFile",     "AuthSource",
    "AuthMechanism",             "PasswordFile"};

// Iterations run beside the operations on a pool of their own, so an open
// iteration never takes one of the `Size` clients that the operations'
// slots count on (a batch walk on a handle of Size 1 whose workers update
// the same store would otherwise wait on itself).
constexpr std::int32_t kIterationPoolSize = 100;

Result<PoolPtr> NewPool(const mongoc_uri_t* uri, bool count_commands) {
  bson_error_t err;
  PoolPtr pool(mongoc_client_pool_new_with_error(uri, &err));
  if (!pool) return Status::Error(StoreErrorText(err));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  if (count_commands) InstallCommandCounting(pool.get());
  return pool;
}

}  // namespace

MongodbSim::~MongodbSim() = default;

void MongodbSim::Bind(const Document& section) {
  std::vector<const Value*> bound = BindSection(section, kSettingNames);
  if (bound[0]) MongodbAddr = ToText(*bound[0]);
  if (bound[1]) Size = ToInt(*bound[1]);
  if (bound[2]) DbName = ToText(*bound[2]);
  if (bound[3]) UserName = ToText(*bound[3]);
  if (bound[4]) Password = ToText(*bound[4]);
  if (bound[5]) ReplSet = ToText(*bound[5]);
  if (bound[6]) Direct = ToBool(*bound[6]);
  if (bound[7]) Tls = ToBool(*bound[7]);
  if (bound[8]) TlsCaFile = ToText(*bound[8]);
  if (bound[9]) TlsCertificateKeyFile = ToText(*bound[9]);
  if (bound[10]) AuthSource = ToText(*bound[10]);
  if (bound[11]) AuthMechanism = ToText(*bound[11]);
  if (bound[12]) PasswordFile = ToText(*bound[12]);
}

StoreUriSettings MongodbSim::UriSettings() const {
  return {.addr = MongodbAddr,
          .size = Size,
          .user = UserName,
          .password = Password,
          .repl_set = ReplSet,
          .direct = Direct,
          .tls = Tls,
          .tls_ca_file = TlsCaFile,
          .tls_cert_key_file = TlsCertificateKeyFile,
          .auth_source = AuthSource,
          .auth_mechanism = AuthMechanism};
}

std::span<const std::string_view> MongodbSim::SettingNames() {
  return kSettingNames;
}

void MongodbSim::InitPool() {
  EnsureMongoInit();
  slots_.Reset(Size);
  {
    MutexLock lock(&iter_pool_mu_);
    iter_pool_.reset();
  }
  pool_.reset();
  uri_.reset();

  Result<UriPtr> uri = BuildStoreUri(UriSettings());
  if (!uri.ok()) {
    Log({"mgo init error:", Redact(uri.status().message())});
    return;
  }
  count_commands_ = CommandCountingEnabled();
  Result<PoolPtr> pool = NewPool(uri->get(), count_commands_);
  if (!pool.ok()) {
    Log({"mgo init error:", Redact(pool.status().message())});
    return;
  }
  uri_ = std::move(*uri);
  pool_ = std::move(*pool);
}

void MongodbSim::Open() { slots_.Acquire(); }

void MongodbSim::Close() { slots_.Release(); }

MgoSess MongodbSim::GetMgoConn() {
  MgoSess sess;
  sess.M = this;
  return sess;
}

void MongodbSim::DestoryMongoConn(MgoSess& sess) { sess.M = nullptr; }

Result<PooledClient> MongodbSim::IterationClient() {
  mongoc_client_pool_t* pool = nullptr;
  {
    MutexLock lock(&iter_pool_mu_);
    if (!pool_ || !uri_) {
      return Status::Error("the store handle has no client");
    }
    if (!iter_pool_) {
      // Copied because the pool size is changed below, and uri_ must keep its own.
      UriPtr uri(mongoc_uri_copy(uri_.get()));
      mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                     kIterationPoolSize);
      Result<PoolPtr> made = NewPool(uri.get(), count_commands_);
      if (!made.ok()) return Status::Error(Redact(made.status().message()));
      iter_pool_ = std::move(*made);
    }
    pool = iter_pool_.get();
  }
  // Outside the lock: popping waits while every client is out.
  return PooledClient(pool);
}

PooledClient MongodbSim::OperationClient() {
  if (!pool_) throw std::runtime_error("the store handle has no client");
  return PooledClient(pool_.get());
}

CollectionPtr MongodbSim::Collection(const PooledClient& client,
                                     std::string_view c) const {
  // libmongoc needs a NUL-terminated name, which a string_view does not promise.
  std::string name(c);
  return CollectionPtr(
      mongoc_client_get_collection(client.get(), DbName.c_str(), name.c_str()));
}

std::string MongodbSim::Redact(std::string text) const {
  // An empty password would match at every position, and the loop would not end.
  if (Password.empty()) return text;
  static constexpr std::string_view kHidden = "******";
  // The search goes on after the inserted mask, so a password made of asterisks is not found again
  // inside it. With password "ab", "ab:ab" becomes "******:ab"; the search from 6 then finds 7 and
  // gives "******:******".
  for (std::size_t pos = text.find(Password); pos != std::string::npos;
       pos = text.find(Password, pos + kHidden.size())) {
    text.replace(pos, Password.size(), kHidden);
  }
  return text;
}

}  // namespace prefer
