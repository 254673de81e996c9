// Store handles on the real test store for the store tests: each fixture
// gets a database of its own, dropped when the test ends. Also a few direct
// libmongoc helpers to set up and inspect data without the layer under test.
#ifndef PREFER_TESTS_MONGODB_STORE_FIXTURE_H_
#define PREFER_TESTS_MONGODB_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/value.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongodb_sim.h"
#include "testutil.h"

namespace prefer::testing {

// A handle on the test store with database `db` and `size` slots, opened.
inline std::unique_ptr<MongodbSim> OpenTestHandle(const std::string& db,
                                                  std::int64_t size) {
  auto h = std::make_unique<MongodbSim>();
  h->MongodbAddr = TestStoreAddr();
  h->DbName = db;
  h->Size = size;
  h->InitPool();
  return h;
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
    if (handle_ && handle_->HasClient()) {
      PooledClient client(handle_->pool());
      mongoc_database_t* db =
          mongoc_client_get_database(client.get(), db_.c_str());
      mongoc_database_drop(db, nullptr);
      mongoc_database_destroy(db);
    }
  }

  // Inserts the documents with libmongoc directly, in one command.
  void InsertRaw(const std::string& coll, const std::vector<Document>& docs) {
    PooledClient client(handle_->pool());
    CollectionPtr c(
        mongoc_client_get_collection(client.get(), db_.c_str(), coll.c_str()));
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
    for (const Document& d : docs) {
      ScopedBson b;
      AppendBsonDocument(b.get(), d);
      mongoc_bulk_operation_insert(bulk, b.get());
    }
    bson_error_t err;
    const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &err) != 0;
    mongoc_bulk_operation_destroy(bulk);
    ASSERT_TRUE(ok) << err.message;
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
