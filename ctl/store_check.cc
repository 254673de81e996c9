// The three stores as the node will meet them: reachable within a short
// bound, the collections the node reads, and the indexes its group and
// readiness queries need. Only reads (ping, listCollections, listIndexes).
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "ctl/check.h"
#include "mongodb/command_counter.h"
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_error.h"
#include "mongodb/store_files.h"
#include "mongodb/store_uri.h"
#include "service/collections.h"

namespace prefer::ctl {
namespace {

struct Wanted {
  const char* db;  // nullptr: the section's DbName
  const char* collection;
  const char* index_field;  // nullptr: no index needed
};

struct StoreWants {
  const char* name;
  std::vector<Wanted> wanted;
};

const std::vector<StoreWants> kStores = {
    {"main",
     {{nullptr, kBiddingCollection, nullptr},
      {nullptr, kPreferLogCollection, nullptr},
      {nullptr, kProcessingIdsCollection, "lteid"}}},
    {"extract",
     {{nullptr, kExtractCollections[0], "repeat_id"},
      {nullptr, kExtractCollections[1], "repeat_id"}}},
    {"site",
     {{kSiteDb, kSiteCollection, nullptr},
      {kSiteDb, kLoginSiteCollection, nullptr},
      {kSpiderDb, kDelaySiteCollection, nullptr}}},
};

Result<std::vector<std::string>> CollectionNames(mongoc_client_t* client,
                                                 const std::string& db) {
  mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
  bson_error_t e;
  char** names = mongoc_database_get_collection_names_with_opts(d, nullptr, &e);
  mongoc_database_destroy(d);
  if (names == nullptr) return Status::Error(e.message);
  std::vector<std::string> out;
  for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

// Whether `coll` has an index whose first key is `field`.
Result<bool> HasIndex(mongoc_client_t* client, const std::string& db,
                      const char* coll, const char* field) {
  CollectionPtr c(mongoc_client_get_collection(client, db.c_str(), coll));
  CursorPtr cursor(mongoc_collection_find_indexes_with_opts(c.get(), nullptr));
  const bson_t* doc = nullptr;
  bool found = false;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it, key;
    if (bson_iter_init_find(&it, doc, "key") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
        bson_iter_recurse(&it, &key) && bson_iter_next(&key) &&
        std::string(bson_iter_key(&key)) == field) {
      found = true;
    }
  }
  bson_error_t e;
  if (mongoc_cursor_error(cursor.get(), &e)) return Status::Error(e.message);
  return found;
}

// What was learnt of one wanted collection.
struct CollectionFacts {
  std::string db;
  Status listed;  // listing the database's collections
  bool present = false;
  // Whether it has the wanted index; absent when no index is wanted or the
  // collection is missing.
  std::optional<Result<bool>> index;
};

// What was learnt of one store, in the order it was asked.
struct StoreFacts {
  // Why no client could be set up ("" when one was): nothing else was asked.
  std::string unusable;
  bool up = false;  // it answered the ping
  std::int64_t ping_ms = 0;
  std::string ping_error;
  // One per wanted collection; empty when the store did not answer.
  std::vector<CollectionFacts> collections;
};

// A client pool for `settings` whose connects and server choice give up
// after `timeout_ms`; a failure's text is the finding's message.
Result<PoolPtr> BoundedPool(const MongodbSim& settings, int timeout_ms) {
  StoreUriSettings s = settings.UriSettings();
  s.size = 1;
  Result<UriPtr> built = BuildStoreUri(s);
  if (!built.ok()) {
    return Status::Error("cannot connect: " +
                         settings.Redact(built.status().message()));
  }
  UriPtr uri = std::move(*built);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS,
                                 timeout_ms);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 timeout_ms);
  EnsureMongoInit();
  PoolPtr pool(mongoc_client_pool_new(uri.get()));
  if (!pool) {
    return Status::Error("cannot set up a client for " + settings.MongodbAddr);
  }
  if (CommandCountingEnabled()) InstallCommandCounting(pool.get());
  return pool;
}

// Asks the store what the node will need of it: the ping, then each wanted
// collection and its index. Only reads.
StoreFacts ProbeStore(const StoreWants& store, const MongodbSim& settings,
                      int timeout_ms) {
  StoreFacts facts;
  Result<PoolPtr> pool = BoundedPool(settings, timeout_ms);
  if (!pool.ok()) {
    facts.unusable = pool.status().message();
    return facts;
  }
  PooledClient client(pool->get());

  const auto start = std::chrono::steady_clock::now();
  ScopedBson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_error_t e;
  facts.up = mongoc_client_command_simple(client.get(), "admin", ping.get(),
                                          nullptr, nullptr, &e);
  facts.ping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (!facts.up) {
    facts.ping_error = e.message;
    return facts;
  }
  for (const Wanted& w : store.wanted) {
    CollectionFacts& c = facts.collections.emplace_back();
    c.db = w.db ? w.db : settings.DbName;
    Result<std::vector<std::string>> names =
        CollectionNames(client.get(), c.db);
    if (!names.ok()) {
      c.listed = names.status();
      continue;
    }
    for (const std::string& n : *names) {
      c.present = c.present || n == w.collection;
    }
    if (w.index_field == nullptr || !c.present) continue;
    c.index = HasIndex(client.get(), c.db, w.collection, w.index_field);
  }
  return facts;
}

// The findings of one store's facts, under the key of its section.
void ReportStore(const StoreWants& store, const MongodbSim& settings,
                 const StoreFacts& facts, Findings& findings) {
  const std::string key = std::string("mongodb.") + store.name;
  auto add = [&](Level level, std::string message, std::string fix = "") {
    findings.Add(
        {level, "store", "", key, 0, std::move(message), std::move(fix)});
  };
  if (!facts.unusable.empty()) {
    add(Level::kError, facts.unusable);
    return;
  }
  const std::string ms = std::to_string(facts.ping_ms);
  if (!facts.up) {
    const std::string error = settings.Redact(facts.ping_error);
    if (const std::string refusal = StoreRefusal(error, settings.Tls);
        !refusal.empty()) {
      add(Level::kError,
          settings.MongodbAddr + " refused the node: " + refusal);
    } else {
      add(Level::kError,
          settings.MongodbAddr + " unreachable after " + ms + " ms: " + error);
    }
    return;
  }
  add(Level::kInfo, settings.MongodbAddr + " reachable (" + ms + " ms)");
  for (std::size_t i = 0; i < facts.collections.size(); ++i) {
    const Wanted& w = store.wanted[i];
    const CollectionFacts& c = facts.collections[i];
    const std::string full = c.db + "." + w.collection;
    if (!c.listed.ok()) {
      add(Level::kError, "cannot list the collections of " + c.db + ": " +
                             settings.Redact(c.listed.message()));
      continue;
    }
    if (!c.present) {
      add(Level::kWarning,
          full + " does not exist: the node reads it as empty");
    } else {
      add(Level::kInfo, full + " present");
    }
    if (!c.index) continue;
    const std::string fix = "mongosh \"" + settings.MongodbAddr +
                            "\" --eval 'db.getSiblingDB(\"" + c.db + "\")." +
                            w.collection + ".createIndex({" + w.index_field +
                            ": 1})'";
    if (!c.index->ok()) {
      add(Level::kWarning, "cannot list the indexes of " + full + ": " +
                               settings.Redact(c.index->status().message()));
    } else if (!**c.index) {
      add(Level::kWarning,
          full + " has no index on " + w.index_field +
              ": every lookup by it scans the whole collection",
          fix);
    } else {
      add(Level::kInfo, full + " has an index on " + w.index_field);
    }
  }
}

void CheckOne(const StoreWants& store, const Document& section, int timeout_ms,
              Findings& findings) {
  MongodbSim settings;
  settings.Bind(section);
  // A file that cannot be used is CheckStoreFiles's finding.
  if (!LoadStoreFiles(settings, std::string("mongodb.") + store.name).ok()) {
    return;
  }
  ReportStore(store, settings, ProbeStore(store, settings, timeout_ms),
              findings);
}

}  // namespace

void CheckStoreFiles(const Document& root, Findings& findings) {
  const Value& mongodb = root.Get("mongodb");
  if (!mongodb.is_document()) return;  // reported by the configuration check
  for (const StoreWants& store : kStores) {
    const Value& section = mongodb.document().Get(store.name);
    if (!section.is_document()) continue;
    MongodbSim settings;
    settings.Bind(section.document());
    const std::string key = std::string("mongodb.") + store.name;
    if (const Status files = LoadStoreFiles(settings, key); !files.ok()) {
      findings.Add({Level::kError, "store", "", key, 0, files.message(),
                    "make the file readable by the node's user, or correct "
                    "the key"});
    }
  }
}

void CheckStores(const Document& root, int timeout_ms, Findings& findings) {
  const Value& mongodb = root.Get("mongodb");
  if (!mongodb.is_document()) return;  // reported by the configuration check
  for (const StoreWants& store : kStores) {
    const Value& section = mongodb.document().Get(store.name);
    if (!section.is_document()) continue;
    CheckOne(store, section.document(), timeout_ms, findings);
  }
}

}  // namespace prefer::ctl
