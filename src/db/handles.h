// The three process-wide store handles: Mgo_Main (main store), Mgo_Extract
// (extraction results) and Mgo_Site (site profiles). OpenStoreHandles binds
// and opens them once, at start-up, before any other thread runs; afterwards
// any thread may use them. They live until the process ends.
#ifndef PREFER_DB_HANDLES_H_
#define PREFER_DB_HANDLES_H_

#include <string>

#include "common/status.h"
#include "mongodb/mongodb_sim.h"

namespace prefer {

extern MongodbSim* Mgo_Main;
extern MongodbSim* Mgo_Extract;
extern MongodbSim* Mgo_Site;

// For "mongodb.main", "mongodb.extract", "mongodb.site" in that order: reads
// the section from the main configuration, binds it onto a new handle, runs
// InitPool and logs "初始化mongodb main" (extract, site). A section that is
// missing or not a section, or a Size below 1, stops at that handle with a
// failure saying why start-up cannot go on (already written to the log): the
// caller ends the process with a non-zero status.
// A configuration that cannot be found or parsed fails with its reason, not
// logged here.
// REQUIRES: no other thread uses the handles.
Status OpenStoreHandles();

// The sections of the open handles whose DbName is empty, separated by
// commas ("mongodb.main, mongodb.site"); empty when every one names its
// database. Every operation on such a store fails.
std::string StoresWithoutDatabase();

}  // namespace prefer

#endif  // PREFER_DB_HANDLES_H_
