// The three store handles: main store, extraction results and site
// profiles. Whoever opens them holds them in a StoreHandles for as long as
// the process runs (the node's Node, prefer-ctl's environment);
// OpenStoreHandles opens them once, at start-up, before any other thread
// runs, and afterwards any thread may use them. A batch is handed the ones
// it uses, by their owner, as BatchStores (service/batch_context.h). The
// design's process-wide names Mgo_Main, Mgo_Extract and Mgo_Site are thin
// references to the handles last opened; nothing outside db/ and node/ reads
// them.
#ifndef PREFER_DB_HANDLES_H_
#define PREFER_DB_HANDLES_H_

#include <memory>
#include <string>

#include "common/status.h"
#include "mongodb/mongodb_sim.h"

namespace prefer {

struct StoreHandles {
  std::unique_ptr<MongodbSim> main;
  std::unique_ptr<MongodbSim> extract;
  std::unique_ptr<MongodbSim> site;
};

// The three handles a batch reads and writes, lent by their owner (a
// StoreHandles, or a test's own), which outlives every batch that uses them.
// nullptr: no such store (a tool's or a test's context that scores in
// memory only); every store operation of the batch then fails.
struct BatchStores {
  MongodbSim* main = nullptr;
  MongodbSim* extract = nullptr;
  MongodbSim* site = nullptr;
};

// The handles `handles` holds, lent as they are.
inline BatchStores Lend(const StoreHandles& handles) {
  return {handles.main.get(), handles.extract.get(), handles.site.get()};
}

extern MongodbSim* Mgo_Main;
extern MongodbSim* Mgo_Extract;
extern MongodbSim* Mgo_Site;

// For "mongodb.main", "mongodb.extract", "mongodb.site" in that order: reads
// the section from the main configuration, binds it onto a new handle, runs
// InitPool, puts it into `into` (replacing the one there), points the
// design's name at it and logs "初始化mongodb main" (extract, site). A section that is
// missing or not a section, or a Size below 1, stops at that handle with a
// failure saying why start-up cannot go on (already written to the log): the
// caller ends the process with a non-zero status.
// A configuration that cannot be found or parsed fails with its reason, not
// logged here.
// REQUIRES: no other thread uses the handles; `into` lives until the
// process ends (or the handles are opened again).
Status OpenStoreHandles(StoreHandles& into);

// The sections of `stores` whose DbName is empty, separated by commas
// ("mongodb.main, mongodb.site"); empty when every one names its database
// (a missing handle is not counted). Every operation on such a store fails.
std::string StoresWithoutDatabase(const BatchStores& stores);

}  // namespace prefer

#endif  // PREFER_DB_HANDLES_H_
