// The store layer against libmongoc used directly, on the test store
// (PREFER_TEST_STORE_URI): FindOneByField and UpdateById through MongodbSim
// beside the same calls made on a pooled client by hand, interleaved in one
// run. Prints the median time of each and the layer's overhead ratio (goal:
// at most 1.05).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/object_id.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongodb_sim.h"

namespace prefer {
namespace {

// Record lookups take the index modulo this count, so the 1000 iterations registered below visit
// each of the 500 records twice.
constexpr int kDocs = 500;

std::string StoreAddr() {
  const char* uri = std::getenv("PREFER_TEST_STORE_URI");
  // A variable set to empty text counts as unset, so both cases fall back to the local address.
  std::string addr = uri && *uri ? uri : "mongodb://127.0.0.1:27117";
  const std::string scheme = "mongodb://";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. An address given without the scheme passes unchanged.
  if (addr.rfind(scheme, 0) == 0) addr = addr.substr(scheme.size());
  // Without a slash, find returns npos and substr keeps the whole text.
  return addr.substr(0, addr.find('/'));
}

// A record of roughly the size the node reads.
Document Record(int i) {
  Document d;
  d.Set("title",
        Value("某某单位关于采购办公设备的公开招标公告 " + std::to_string(i)));
  d.Set("projectname", Value("办公设备采购项目"));
  d.Set("projectcode", Value("ZB-2024-" + std::to_string(i)));
  d.Set("buyer", Value("某某市财政局"));
  d.Set("agency", Value("某某招标代理有限公司"));
  d.Set("area", Value("北京"));
  d.Set("city", Value("北京市"));
  d.Set("budget", Value(1250000.0));
  d.Set("bidamount", Value(1180000.0));
  d.Set("toptype", Value("招标"));
  d.Set("site", Value("中国政府采购网"));
  d.Set("publishtime", Value(std::int64_t{1714550400} + i));
  d.Set("repeat", Value(std::int32_t{0}));
  d.Set("prefer_score", Value(std::int32_t{i % 100}));
  d.Set("detail", Value(std::string(2000, 'x')));
  return d;
}

// Owns the scratch database of one run. The process id in its name keeps runs at the same time on
// one machine apart, and the destructor drops the database with all its records.
struct Fixture {
  std::string db;
  std::unique_ptr<MongodbSim> handle;
  std::vector<ObjectId> ids;

  Fixture() {
    db = "prefer_store_bench_" + std::to_string(::getpid());
    handle = std::make_unique<MongodbSim>();
    // The address, name and size have to be in place before InitPool, which builds the pool from
    // the handle's fields.
    handle->MongodbAddr = StoreAddr();
    handle->DbName = db;
    handle->Size = 4;
    handle->InitPool();
    for (int i = 0; i < kDocs; ++i) {
      Document d = Record(i);
      // Save gives the record an identifier of its own.
      const std::string id = handle->Save("records", d);
      ids.push_back(StringTOBsonId(id));
      // An empty id is the sign of a failed save. Stopping here means no benchmark is timed
      // against a store that cannot be written.
      if (id.empty()) {
        std::fprintf(stderr, "cannot write to the test store at %s\n",
                     handle->MongodbAddr.c_str());
        std::exit(1);
      }
    }
  }
  ~Fixture() {
    // The destructor's body runs before the members are destroyed, so the pool behind `handle` is
    // still there for the drop; the client is a local and goes back before the pool ends.
    PooledClient client(handle->pool());
    mongoc_database_t* d = mongoc_client_get_database(client.get(), db.c_str());
    mongoc_database_drop(d, nullptr);
    mongoc_database_destroy(d);
  }
};

Fixture& TheFixture() {
  // Built on the first call and shared by both benchmarks. main makes that first call itself,
  // which keeps the 500 inserts out of the measured runs.
  static Fixture f;
  return f;
}

// One call of each side, on the record `i`.
void FindOneLayer(Fixture& f, std::size_t i, benchmark::State& state) {
  // Building the filter is part of the timed call, as it is in FindOneDirect. An empty document
  // counts as a failure too, since every id asked for was saved by the fixture.
  auto doc = f.handle->FindOneByField(
      "records", Value(Document{{"_id", Value(f.ids[i % f.ids.size()])}}),
      Value());
  if (!doc.ok() || doc->empty()) state.SkipWithError("lookup failed");
  benchmark::DoNotOptimize(doc);
}

// The same lookup by hand: take a client, build the filter and options as BSON, read one document.
// The client, collection and cursor are released on return, inside the timed span.
void FindOneDirect(Fixture& f, std::size_t i, benchmark::State& state) {
  PooledClient client(f.handle->pool());
  CollectionPtr coll(
      mongoc_client_get_collection(client.get(), f.db.c_str(), "records"));
  bson_t filter = BSON_INITIALIZER;
  bson_oid_t oid;
  // An ObjectId is 12 raw bytes, copied as they are with no detour through the hex text.
  std::memcpy(oid.bytes, f.ids[i % f.ids.size()].bytes.data(), 12);
  BSON_APPEND_OID(&filter, "_id", &oid);
  bson_t opts = BSON_INITIALIZER;
  // One document in a single batch lets the server close the cursor with its first reply, so no
  // further round trip is needed.
  BSON_APPEND_INT64(&opts, "limit", 1);
  BSON_APPEND_BOOL(&opts, "singleBatch", true);
  CursorPtr cursor(
      mongoc_collection_find_with_opts(coll.get(), &filter, &opts, nullptr));
  const bson_t* raw = nullptr;
  // mongoc_cursor_next gives false both for an error and for no match; either is a failed lookup
  // here. On success `raw` points into memory the cursor owns, so it must not be used after the
  // cursor is gone.
  if (!mongoc_cursor_next(cursor.get(), &raw))
    state.SkipWithError("lookup failed");
  benchmark::DoNotOptimize(raw);
  bson_destroy(&opts);
  bson_destroy(&filter);
}

void UpdateLayer(Fixture& f, std::size_t i, benchmark::State& state) {
  // Both sides of a pair write the same `i` to the same record, so whichever runs second sets a
  // value already there. Paired's alternating order gives each side that position in half of the
  // pairs.
  Document set{{"prefer_score", Value(static_cast<std::int32_t>(i))}};
  if (!f.handle->UpdateById("records", Value(f.ids[i % f.ids.size()]),
                            Value(Document{{"$set", Value(set)}}))) {
    state.SkipWithError("update failed");
  }
}

void UpdateDirect(Fixture& f, std::size_t i, benchmark::State& state) {
  PooledClient client(f.handle->pool());
  CollectionPtr coll(
      mongoc_client_get_collection(client.get(), f.db.c_str(), "records"));
  bson_t filter = BSON_INITIALIZER;
  bson_oid_t oid;
  std::memcpy(oid.bytes, f.ids[i % f.ids.size()].bytes.data(), 12);
  BSON_APPEND_OID(&filter, "_id", &oid);
  bson_t update = BSON_INITIALIZER, set;
  // `set` writes into the buffer of `update`, so the subdocument must be closed by
  // bson_append_document_end before `update` is used, and `set` needs no destroy of its own.
  BSON_APPEND_DOCUMENT_BEGIN(&update, "$set", &set);
  BSON_APPEND_INT32(&set, "prefer_score", static_cast<std::int32_t>(i));
  bson_append_document_end(&update, &set);
  bson_error_t err;
  // False means the command failed; an update that matches no record still returns true.
  if (!mongoc_collection_update_one(coll.get(), &filter, &update, nullptr,
                                    nullptr, &err)) {
    state.SkipWithError("update failed");
  }
  bson_destroy(&update);
  bson_destroy(&filter);
}

// Takes a copy because it sorts. For an even count it picks the upper of the two middle values:
// {4, 1, 3, 2} gives v[2] = 3. No samples give 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double layer_us = 0, direct_us = 0;
};
// Carries the medians from Paired to main, which prints them after the run. The benchmark's name
// is the key, so a repeated run replaces the earlier entry.
std::map<std::string, Pair>& Results() {
  static std::map<std::string, Pair> results;
  return results;
}

// Each iteration makes one call through the layer and one directly, in
// alternating order, so a drift of the store's speed touches both sides
// alike; the ratio is that of the medians of the single calls.
template <class LayerFn, class DirectFn>
void Paired(benchmark::State& state, const char* name, LayerFn layer,
            DirectFn direct) {
  Fixture& f = TheFixture();
  std::vector<double> layer_us, direct_us;
  std::size_t i = 0;
  // Captures `i` by reference, so both calls of an iteration see the same record; it is advanced
  // after the second. The push_back happens after the clock is read and is not timed.
  auto timed = [&](auto fn, std::vector<double>& out) {
    auto start = std::chrono::steady_clock::now();
    fn(f, i, state);
    out.push_back(std::chrono::duration<double, std::micro>(
                      std::chrono::steady_clock::now() - start)
                      .count());
  };
  for (auto _ : state) {
    if (i % 2 == 0) {
      timed(layer, layer_us);
      timed(direct, direct_us);
    } else {
      timed(direct, direct_us);
      timed(layer, layer_us);
    }
    ++i;
  }
  Pair p{Median(layer_us), Median(direct_us)};
  Results()[name] = p;
  state.counters["layer_us"] = p.layer_us;
  state.counters["direct_us"] = p.direct_us;
  // A zero median (no samples) gives ratio 0 instead of a division by zero. Medians of 210 and 200
  // microseconds give 1.05, just at the goal.
  state.counters["ratio"] = p.direct_us > 0 ? p.layer_us / p.direct_us : 0;
}

void BM_FindOneByField(benchmark::State& state) {
  Paired(state, "FindOneByField", FindOneLayer, FindOneDirect);
}
void BM_UpdateById(benchmark::State& state) {
  Paired(state, "UpdateById", UpdateLayer, UpdateDirect);
}

// A fixed, even count gives each side 500 first turns. Real time is used because the calls mostly
// wait for the store, which CPU time would not show. The reported time covers a pair of calls; the
// counters hold the separate medians.
BENCHMARK(BM_FindOneByField)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateById)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace prefer

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv, so whatever is left over is unknown and
  // ends the run before the store is touched.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  prefer::TheFixture();
  benchmark::RunSpecifiedBenchmarks();
  // Holds an entry just for the benchmarks that ran, so a filter on the command line shortens this
  // list as well.
  for (const auto& [op, p] : prefer::Results()) {
    std::printf(
        "%-15s median layer %9.1f us  direct %9.1f us  overhead ratio %.3f "
        "(goal <= 1.05)\n",
        op.c_str(), p.layer_us, p.direct_us,
        p.direct_us > 0 ? p.layer_us / p.direct_us : 0);
  }
  benchmark::Shutdown();
  return 0;
}
