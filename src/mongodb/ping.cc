// MongodbSim::Ping: whether a store answers at all, for readiness checks,
// and why it refused the node when it did.
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_error.h"

namespace prefer {

bool MongodbSim::Ping() { return PingStatus().ok(); }

Status MongodbSim::PingStatus() {
  if (!pool_) return Status::Error("the store handle has no client");
  PooledClient client = OperationClient();
  ScopedBson command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_error_t err;
  const bool ok = mongoc_client_command_simple(client.get(), "admin",
                                               command.get(), nullptr, nullptr,
                                               &err);
  std::string text = ok ? "" : Redact(StoreErrorText(err));
  std::string refusal = ok ? "" : StoreRefusal(text, Tls);
  {
    MutexLock lock(&refusal_mu_);
    last_refusal_ = std::move(refusal);
  }
  if (ok) return Status::Ok();
  return Status::Unavailable(std::move(text));
}

std::string MongodbSim::LastRefusal() const {
  MutexLock lock(&refusal_mu_);
  return last_refusal_;
}

}  // namespace prefer
