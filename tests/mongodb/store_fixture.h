// The test-store fixture of every suite that works on the real test store:
// handles on it (each test on a database of its own, dropped when the test
// ends), and direct libmongoc helpers to set up and inspect data without the
// layer under test. StoreTest is the fixture of the store layer's own tests;
// the service suites build on the same helpers (batch_store_fixture.h).
// Header only; used by one test thread at a time.
#ifndef PREFER_TESTS_MONGODB_STORE_FIXTURE_H_
#define PREFER_TESTS_MONGODB_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/object_id.h"
#include "common/value.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"
#include "testutil.h"

namespace prefer::testing {

// A handle on the test store with database `db` and `size` slots, opened.
inline std::unique_ptr<MongodbSim> OpenTestHandle(const std::string& db,
                                                  std::int64_t size = 8) {
  auto h = std::make_unique<MongodbSim>();
  h->MongodbAddr = TestStoreAddr();
  h->DbName = db;
  h->Size = size;
  h->InitPool();
  return h;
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
    Result<Document> d = BsonToDocument(doc);
    EXPECT_TRUE(d.ok()) << d.status().message();
    out.push_back(d.ok() ? std::move(*d) : Document());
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

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = UniqueName("prefer_store");
    handle_ = OpenTestHandle(db_, 4);
    ASSERT_TRUE(handle_->HasClient());
    PooledClient client(handle_->pool());
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t err;
    const bool up = mongoc_client_command_simple(client.get(), "admin", ping,
                                                 nullptr, nullptr, &err);
    bson_destroy(ping);
    ASSERT_TRUE(up) << "the test store at " << TestStoreUri()
                    << " does not answer: " << err.message;
  }
  void TearDown() override {
    if (handle_ && handle_->HasClient()) DropDatabase(*handle_, db_);
  }

  // Inserts the documents with libmongoc directly, in one command.
  void InsertRaw(const std::string& coll, const std::vector<Document>& docs) {
    InsertMany(*handle_, db_, coll, docs);
  }

  // Every document of the collection in `_id` order, read directly.
  std::vector<Document> ReadRaw(const std::string& coll) {
    PooledClient client(handle_->pool());
    CollectionPtr c(
        mongoc_client_get_collection(client.get(), db_.c_str(), coll.c_str()));
    bson_t filter = BSON_INITIALIZER;
    bson_t* opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
    CursorPtr cursor(
        mongoc_collection_find_with_opts(c.get(), &filter, opts, nullptr));
    std::vector<Document> out;
    const bson_t* raw;
    while (mongoc_cursor_next(cursor.get(), &raw)) {
      Result<Document> d = BsonToDocument(raw);
      EXPECT_TRUE(d.ok());
      if (d.ok()) out.push_back(std::move(*d));
    }
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &err)) << err.message;
    bson_destroy(opts);
    bson_destroy(&filter);
    return out;
  }

  std::string db_;
  std::unique_ptr<MongodbSim> handle_;
};

// Polls `done` until it holds or `limit` passes.
template <class F>
bool Eventually(F done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace prefer::testing

#endif  // PREFER_TESTS_MONGODB_STORE_FIXTURE_H_
