// MongodbSim::Ping: whether a store answers at all, for readiness checks.
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"

namespace prefer {

bool MongodbSim::Ping() {
  if (!pool_) return false;  // a handle without a client
  PooledClient client = OperationClient();
  ScopedBson command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  bson_error_t err;
  return mongoc_client_command_simple(client.get(), "admin", command.get(),
                                      nullptr, nullptr, &err);
}

}  // namespace prefer
