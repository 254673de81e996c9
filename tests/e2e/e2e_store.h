// The test store as the end-to-end tests see it: seeding documents written in
// MongoDB extended JSON, and reading them back as raw BSON so that a test can
// check the exact BSON type of every stored field. Goes straight through
// libmongoc, not through the node's own store layer, so a conversion fault of
// the node cannot hide itself. Header only; one test thread per object.
#ifndef PREFER_TESTS_E2E_E2E_STORE_H_
#define PREFER_TESTS_E2E_E2E_STORE_H_

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace prefer::testing {

// 24 hexadecimal digits: the two-digit `prefix`, zeros, then `n` as eight
// digits. Texts of one prefix sort like their `n`, and a whole prefix is a
// range: PrefixFirst(p)..PrefixLast(p).
inline std::string Id(std::string_view prefix, std::uint32_t n) {
  char tail[9];
  std::snprintf(tail, sizeof(tail), "%08x", n);
  return std::string(prefix) + std::string(14, '0') + tail;
}
inline std::string PrefixFirst(std::string_view prefix) {
  return std::string(prefix) + std::string(22, '0');
}
inline std::string PrefixLast(std::string_view prefix) {
  return std::string(prefix) + std::string(22, 'f');
}

// Builds one document as canonical extended JSON, field by field, so the
// BSON type of every seeded value is explicit. Texts are written as given:
// callers pass no quotes or backslashes.
class Doc {
 public:
  explicit Doc(const std::string& id) { Raw("_id", Oid(id)); }
  Doc& Text(std::string_view k, std::string_view v) {
    return Raw(k, "\"" + std::string(v) + "\"");
  }
  Doc& I32(std::string_view k, std::int32_t v) {
    return Raw(k, "{\"$numberInt\":\"" + std::to_string(v) + "\"}");
  }
  Doc& I64(std::string_view k, std::int64_t v) {
    return Raw(k, "{\"$numberLong\":\"" + std::to_string(v) + "\"}");
  }
  Doc& Null(std::string_view k) { return Raw(k, "null"); }
  Doc& Raw(std::string_view k, std::string_view json) {
    if (!body_.empty()) body_ += ",";
    body_ += "\"" + std::string(k) + "\":" + std::string(json);
    return *this;
  }
  std::string Json() const { return "{" + body_ + "}"; }
  static std::string Oid(const std::string& hex) {
    return "{\"$oid\":\"" + hex + "\"}";
  }

 private:
  std::string body_;
};

// A document read back from the store. Field accessors look at top-level
// fields only.
class StoredDoc {
 public:
  explicit StoredDoc(const bson_t* doc) : doc_(bson_copy(doc)) {}
  StoredDoc(StoredDoc&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
  StoredDoc(const StoredDoc&) = delete;
  StoredDoc& operator=(const StoredDoc&) = delete;
  ~StoredDoc() {
    if (doc_) bson_destroy(doc_);
  }

  bool Has(const char* k) const { return Type(k) != BSON_TYPE_EOD; }
  // BSON_TYPE_EOD when the field is absent.
  bson_type_t Type(const char* k) const {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc_, k) ? bson_iter_type(&it)
                                             : BSON_TYPE_EOD;
  }
  std::int32_t Int32(const char* k) const {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc_, k) ? bson_iter_int32(&it) : 0;
  }
  std::int64_t Int64(const char* k) const {
    bson_iter_t it;
    return bson_iter_init_find(&it, doc_, k) ? bson_iter_int64(&it) : 0;
  }
  std::string Text(const char* k) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc_, k) || !BSON_ITER_HOLDS_UTF8(&it))
      return "";
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
  }
  // The hexadecimal text of an ObjectID field; empty when it holds none.
  std::string OidHex(const char* k) const {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc_, k) || !BSON_ITER_HOLDS_OID(&it))
      return "";
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    return hex;
  }
  // The hexadecimal texts of an array of ObjectIDs; nullopt when the field
  // is not an array or holds anything but ObjectIDs.
  std::optional<std::vector<std::string>> OidList(const char* k) const {
    bson_iter_t it, child;
    if (!bson_iter_init_find(&it, doc_, k) || !BSON_ITER_HOLDS_ARRAY(&it) ||
        !bson_iter_recurse(&it, &child))
      return std::nullopt;
    std::vector<std::string> out;
    while (bson_iter_next(&child)) {
      if (!BSON_ITER_HOLDS_OID(&child)) return std::nullopt;
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&child), hex);
      out.emplace_back(hex);
    }
    return out;
  }
  // The canonical extended JSON of the document without the fields named
  // in `without`.
  std::string ExtendedJsonWithout(
      const std::vector<const char*>& without) const {
    bson_t copy = BSON_INITIALIZER;
    bson_iter_t it;
    if (bson_iter_init(&it, doc_)) {
      while (bson_iter_next(&it)) {
        bool skip = false;
        for (const char* k : without) skip = skip || !std::strcmp(k, bson_iter_key(&it));
        if (!skip) bson_append_iter(&copy, nullptr, 0, &it);
      }
    }
    char* s = bson_as_canonical_extended_json(&copy, nullptr);
    std::string out(s ? s : "");
    bson_free(s);
    bson_destroy(&copy);
    return out;
  }
  std::string ExtendedJson() const {
    char* s = bson_as_canonical_extended_json(doc_, nullptr);
    std::string out(s ? s : "");
    bson_free(s);
    return out;
  }

 private:
  bson_t* doc_;
};

// One database of the test store, dropped when the object goes.
class E2eStore {
 public:
  explicit E2eStore(std::string db) : db_(std::move(db)) {
    mongoc_init();
    mongoc_log_set_handler(nullptr, nullptr);  // the store lacks endSessions
    client_ = mongoc_client_new(TestStoreUri().c_str());
  }
  ~E2eStore() {
    mongoc_database_t* d = mongoc_client_get_database(client_, db_.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
    mongoc_client_destroy(client_);
  }
  E2eStore(const E2eStore&) = delete;
  E2eStore& operator=(const E2eStore&) = delete;

  // Inserts every document (extended JSON) in one bulk write.
  void Insert(const char* coll, const std::vector<std::string>& docs) {
    if (docs.empty()) return;
    mongoc_collection_t* c = Collection(coll);
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
    bson_error_t error;
    for (const std::string& json : docs) {
      bson_t* doc =
          bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                             static_cast<ssize_t>(json.size()), &error);
      ASSERT_NE(doc, nullptr) << json << ": " << error.message;
      mongoc_bulk_operation_insert(bulk, doc);
      bson_destroy(doc);
    }
    const bool ok = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(c);
    ASSERT_TRUE(ok) << coll << ": " << error.message;
  }

  // The documents of `coll` that match `filter` (extended JSON).
  std::vector<StoredDoc> Find(const char* coll,
                              const std::string& filter = "{}") {
    std::vector<StoredDoc> out;
    bson_error_t error;
    bson_t* f =
        bson_new_from_json(reinterpret_cast<const std::uint8_t*>(filter.data()),
                           static_cast<ssize_t>(filter.size()), &error);
    EXPECT_NE(f, nullptr) << filter << ": " << error.message;
    if (f == nullptr) return out;
    mongoc_collection_t* c = Collection(coll);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(c, f, nullptr, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) out.emplace_back(doc);
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(c);
    bson_destroy(f);
    return out;
  }

  // The document of `coll` whose `_id` is the ObjectID `hex`.
  std::optional<StoredDoc> ById(const char* coll, const std::string& hex) {
    std::vector<StoredDoc> found =
        Find(coll, "{\"_id\":" + Doc::Oid(hex) + "}");
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }

  // Removes collection `coll` with all its documents.
  void Drop(const char* coll) {
    mongoc_collection_t* c = Collection(coll);
    mongoc_collection_drop(c, nullptr);  // a missing collection is no fault
    mongoc_collection_destroy(c);
  }

  // The downstream stage's mark that the range ending at `lteid` is indexed.
  void MarkReady(const std::string& lteid) {
    Insert("bidding_processing_ids",
           {"{\"lteid\":\"" + lteid +
            "\",\"dataprocess\":{\"$numberInt\":\"9\"}}"});
  }

 private:
  mongoc_collection_t* Collection(const char* coll) {
    return mongoc_client_get_collection(client_, db_.c_str(), coll);
  }

  std::string db_;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_E2E_E2E_STORE_H_
