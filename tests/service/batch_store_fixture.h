// Helpers for the tests of the site cache, the batch driver and the
// preference step, on the test-store fixture (mongodb/store_fixture.h): a
// database of their own with the node's three handles on it, identifiers
// chosen by the test, and the main configuration file next to the rule file.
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
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_fixture.h"
#include "platform/config.h"
#include "rule_file_helper.h"
#include "service/tables.h"
#include "testutil.h"

namespace prefer::testing {

// The extract store's two collections of extraction results.
inline constexpr const char* k19 = "result_20220219";
inline constexpr const char* k18 = "result_20220218";

// A database of its own on the test store (named from `prefix`) with a main,
// an extract and a site handle on it, dropped when this goes. Lent() hands
// them to a batch or a context, as the node hands its own.
class TestStores {
 public:
  explicit TestStores(std::string_view prefix)
      : db_(UniqueName(prefix)),
        main_(OpenTestHandle(db_)),
        extract_(OpenTestHandle(db_)),
        site_(OpenTestHandle(db_)) {}
  ~TestStores() { DropDatabase(*main_, db_); }
  TestStores(const TestStores&) = delete;
  TestStores& operator=(const TestStores&) = delete;

  BatchStores Lent() const {
    return {main_.get(), extract_.get(), site_.get()};
  }

  const std::string& db() const { return db_; }
  MongodbSim& main() const { return *main_; }
  MongodbSim& extract() const { return *extract_; }

  // Inserts a document of `fields` with `_id` `id` into `coll`.
  void Put(const std::string& coll, const ObjectId& id,
           const Document& fields) const {
    Document doc{{"_id", Value(id)}};
    for (const auto& [k, v] : fields) doc.Set(k, v);
    Insert(*main_, db_, coll, doc);
  }
  // The "bidding" record with that identifier; empty when there is none.
  Document Stored(const ObjectId& id) const {
    return ReadById(*main_, db_, "bidding", id);
  }

 private:
  std::string db_;
  std::unique_ptr<MongodbSim> main_, extract_, site_;
};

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
