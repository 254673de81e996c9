// Helpers for the tests of the site cache, the batch driver and the
// preference step: store handles on the real test store (each test on a
// database of its own), direct inserts with chosen identifiers, reads of
// whole collections, and the main configuration file next to the rule file.
// Header only; used by one test thread at a time.
#ifndef PREFER_TESTS_SERVICE_BATCH_STORE_FIXTURE_H_
#define PREFER_TESTS_SERVICE_BATCH_STORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "common/value.h"
#include "db/handles.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"
#include "platform/config.h"
#include "rule_file_helper.h"
#include "service/tables.h"
#include "testutil.h"

namespace prefer::testing {

// A handle on the test store addressing database `db`.
inline std::unique_ptr<MongodbSim> OpenTestHandle(const std::string& db,
                                                  std::int64_t size = 8) {
  auto handle = std::make_unique<MongodbSim>();
  handle->MongodbAddr = TestStoreAddr();
  handle->Size = size;
  handle->DbName = db;
  handle->InitPool();
  return handle;
}

// Inserts `doc` as it is (its own `_id` kept) into db.coll.
inline void Insert(MongodbSim& handle, const std::string& db,
                   const std::string& coll, const Document& doc) {
  PooledClient client(handle.pool());
  CollectionPtr c(
      mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  ScopedBson bson;
  AppendBsonDocument(bson.get(), doc);
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), bson.get(), nullptr,
                                           nullptr, &error))
      << error.message;
}

// Inserts all of `docs` in one bulk write.
inline void InsertMany(MongodbSim& handle, const std::string& db,
                       const std::string& coll,
                       const std::vector<Document>& docs) {
  PooledClient client(handle.pool());
  CollectionPtr c(
      mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
  for (const Document& doc : docs) {
    ScopedBson bson;
    AppendBsonDocument(bson.get(), doc);
    mongoc_bulk_operation_insert(bulk, bson.get());
  }
  bson_error_t error;
  const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
  mongoc_bulk_operation_destroy(bulk);
  ASSERT_TRUE(ok) << error.message;
}

inline void DropCollection(MongodbSim& handle, const std::string& db,
                           const std::string& coll) {
  PooledClient client(handle.pool());
  CollectionPtr c(
      mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t error;
  mongoc_collection_drop(c.get(), &error);  // a missing collection is fine
}

inline void DropDatabase(MongodbSim& handle, const std::string& db) {
  PooledClient client(handle.pool());
  mongoc_database_t* d = mongoc_client_get_database(client.get(), db.c_str());
  bson_error_t error;
  mongoc_database_drop(d, &error);
  mongoc_database_destroy(d);
}

// Every document of db.coll, in natural order.
inline std::vector<Document> ReadAll(MongodbSim& handle, const std::string& db,
                                     const std::string& coll) {
  std::vector<Document> out;
  PooledClient client(handle.pool());
  CollectionPtr c(
      mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  ScopedBson filter;
  CursorPtr cursor(mongoc_collection_find_with_opts(c.get(), filter.get(),
                                                    nullptr, nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    Document d;
    std::string error;
    EXPECT_TRUE(BsonToDocument(doc, &d, &error)) << error;
    out.push_back(std::move(d));
  }
  return out;
}

// The document of db.coll with that identifier; empty when there is none.
inline Document ReadById(MongodbSim& handle, const std::string& db,
                         const std::string& coll, const ObjectId& id) {
  for (Document& d : ReadAll(handle, db, coll)) {
    const Value& v = d.Get("_id");
    if (v.is_object_id() && v.object_id() == id) return std::move(d);
  }
  return Document();
}

// An identifier whose text is `prefix` (hexadecimal) padded with zeros and
// ending in `n`, so tests control the byte order of identifier texts.
inline ObjectId Oid(std::uint32_t prefix, std::uint32_t n) {
  ObjectId id;
  for (int i = 0; i < 4; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(prefix >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i)
    id.bytes[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return id;
}
inline std::string Hex(const ObjectId& id) { return ObjectIdHex(id); }

// The main configuration "config.yaml" beside the rule file (the one search
// directory of the test process), with `extra` (YAML lines) appended. Waits
// until the loader serves the edit.
inline void SetMainConfig(std::int64_t scoring_pool, std::int64_t prefer_pool,
                          const std::string& extra = "") {
  static long version = 0;
  const long v = ++version;
  RuleFile& rules = RuleFile::Get();
  const std::string text =
      "config_test_version: " + std::to_string(v) +
      "\nscoringPoolSize: " + std::to_string(scoring_pool) +
      "\npreferPoolSize: " + std::to_string(prefer_pool) + "\n" + extra;
  TempDir scratch;
  const std::filesystem::path tmp = rules.dir() / ".config.yaml.tmp";
  std::filesystem::copy_file(scratch.Write("c.yaml", text), tmp,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(tmp, rules.dir() / "config.yaml");
  RuleFile::WaitFor([&] { return ConfigInt("config_test_version") == v; });
}

// Log lines that start with `head` (the line without its time prefix).
inline std::vector<std::string> LinesStartingWith(
    const std::vector<std::string>& lines, std::string_view head) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind(head, 0) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace prefer::testing

#endif  // PREFER_TESTS_SERVICE_BATCH_STORE_FIXTURE_H_
