// The set mode ("storeBatching": a range resolved a chunk at a time) against
// the real test store: the same fixture run through the batch driver in both
// modes leaves the same documents in "bidding", the same preference log
// records and the same log lines, each candidate's only once, with a few
// commands per chunk; a refused statement of a bulk write fails the records
// whose writes it and the statements after it carried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "batch_store_fixture.h"
#include "db/handles.h"
#include "mongodb/command_counter.h"
#include "service/batch_driver.h"
#include "service/range_resume.h"
#include "service/tables.h"
#include "test_rules.h"

namespace prefer {
namespace {

using ::prefer::testing::Hex;
using ::prefer::testing::Insert;
using ::prefer::testing::k18;
using ::prefer::testing::k19;
using ::prefer::testing::kTestRules;
using ::prefer::testing::LinesStartingWith;
using ::prefer::testing::LogCapture;
using ::prefer::testing::Oid;
using ::prefer::testing::ReadAll;
using ::prefer::testing::RuleFile;

constexpr const char* kBatching = "storeBatching: true\n";

Value I32(std::int32_t n) { return Value(n); }
Value I64(std::int64_t n) { return Value(n); }

// The extraction fields of a duplicate of `head` titled "x".
Document Dup(const ObjectId& head) {
  return Document{{"title", Value("x")},
                  {"repeat", I32(1)},
                  {"repeat_id", Value(Hex(head))}};
}

// One store database with its three handles, made the process-wide ones
// while a batch runs in it.
using StoreSet = testing::TestStores;

// A document in the canonical extended JSON form: every BSON type shows.
std::string Canonical(const Document& doc) {
  ScopedBson bson;
  AppendBsonDocument(bson.get(), doc);
  char* json = bson_as_canonical_extended_json(bson.get(), nullptr);
  std::string out(json);
  bson_free(json);
  return out;
}

class StoreBatchingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuleFile::Get().Set(kTestRules);
  }

  // A fresh database; its handles count their commands.
  StoreSet& NewSet() {
    EnableCommandCounting(true);
    StoreSet& s = sets_.emplace_back("store_batching_test");
    EnableCommandCounting(false);
    return s;
  }

  static void Put(StoreSet& s, const char* coll, const ObjectId& id,
                  const Document& fields) {
    s.Put(coll, id, fields);
  }

  // Runs the range in `s` with the given extra configuration and returns
  // the commands its store handles sent, by name.
  std::map<std::string, std::int64_t> Run(StoreSet& s, const ObjectId& first,
                                          const ObjectId& last,
                                          const std::string& extra,
                                          BatchOutcome* outcome = nullptr,
                                          const RangeResume* resume = nullptr) {
    testing::SetMainConfig(1, 1, extra);
    ResetCommandCounts();
    BatchOutcome o =
        IncDataById(Hex(first), Hex(last), s.Lent(), tables_, resume);
    if (outcome != nullptr) *outcome = o;
    return CommandCounts();
  }

  // The tables each batch of a case builds on: empty at the case's start.
  TablesHolder tables_;
  std::deque<StoreSet> sets_;  // NewSet hands out references into it
};

// Every case of the preference step at once: groups of one marked and not,
// a head that wins by its fallback, a sibling that wins, a marked member that
// loses, a member missing from "bidding", a duplicate without a head, a head
// in both extract collections, a head that is no identifier, a member
// outside the range, members with extracttype 1.
void LoadFixture(StoreSet& s, ObjectId* first, ObjectId* last) {
  auto in = [](std::uint32_t n) { return Oid(0x51, n); };
  auto out = [](std::uint32_t n) { return Oid(0x5f, n); };
  auto bid = [&s](const ObjectId& id,
                  std::initializer_list<Document::Field> f = {}) {
    s.Put("bidding", id, Document(f));
  };
  auto ext = [&s](const char* coll, const ObjectId& id,
                  std::initializer_list<Document::Field> f) {
    s.Put(coll, id, Document(f));
  };
  // A duplicate of `head`.
  auto member = [&ext](const char* coll, const ObjectId& id, const char* title,
                       const ObjectId& head) {
    ext(coll, id,
        {{"title", title},
         {"repeat", I32(1)},
         {"repeat_id", Value(Hex(head))}});
  };

  // A group of one, not marked; one marked already.
  bid(in(1));
  ext(k19, in(1), {{"title", "x"}});
  bid(in(2), {{"isprefer", I32(1)}, {"extracttype", I32(1)}});
  ext(k19, in(2), {{"title", "good"}});
  // The head wins by its score while no member is marked.
  bid(in(3), {{"pici", I64(11)}});
  ext(k19, in(3), {{"title", "good"}});
  bid(in(4), {{"pici", I64(5)}});
  member(k19, in(4), "x", in(3));
  bid(in(5), {{"extracttype", I32(1)}, {"pici", I64(3)}});
  member(k19, in(5), "low", in(3));
  // A sibling outscores the head: marked with the head's pici.
  bid(in(6), {{"pici", I64(7)}});
  ext(k19, in(6), {{"title", "x"}});
  bid(in(7));
  member(k19, in(7), "best", in(6));
  bid(in(8), {{"extracttype", I32(1)}});
  member(k19, in(8), "x", in(6));
  // The marked head loses to a member.
  bid(in(9), {{"isprefer", I32(1)},
              {"extracttype", I32(1)},
              {"old_preferid", Value(Hex(out(9)))},
              {"pici", I64(9)},
              {"prefertime", I64(1)}});
  ext(k19, in(9), {{"title", "x"}});
  bid(in(10));
  member(k19, in(10), "best", in(9));
  // A member that "bidding" lacks, and one outside the range.
  bid(in(11));
  ext(k19, in(11), {{"title", "x"}});
  member(k19, out(11), "best", in(11));
  bid(out(12));
  member(k19, out(12), "good", in(11));
  // A duplicate without a head identifier: a group of one.
  bid(in(13));
  ext(k19, in(13), {{"title", "x"}, {"repeat", I32(1)}});
  // The head in both extract collections, a member in the older one only.
  bid(in(14));
  ext(k19, in(14), {{"title", "x"}});
  ext(k18, in(14), {{"title", "x"}});
  bid(in(15));
  member(k18, in(15), "good", in(14));
  bid(in(16));
  member(k19, in(16), "low", in(14));
  // A head that is no identifier text.
  bid(in(17));
  ext(k19, in(17), {{"title", "x"}, {"repeat", I32(1)}, {"repeat_id", "zz"}});
  *first = in(1);
  *last = in(17);
}

// Preference log records without their time: the fields as stored, the
// derived `_id` and the identifier list in its order included.
std::vector<std::string> LogRecords(StoreSet& s) {
  std::vector<std::string> out;
  for (Document d : ReadAll(s.main(), s.db(), "bidding_prefer_log")) {
    EXPECT_TRUE(d.Get("create_time").is_int64());
    d.Erase("create_time");
    out.push_back(Canonical(d));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "bidding" by identifier, each document without `prefertime` (a time),
// which is checked to be stored as a 64-bit integer where present.
std::map<std::string, std::string> BiddingState(StoreSet& s) {
  std::map<std::string, std::string> out;
  for (Document d : ReadAll(s.main(), s.db(), "bidding")) {
    if (d.Has("prefertime")) {
      EXPECT_TRUE(d.Get("prefertime").is_int64());
      d.Set("prefertime", Value("present"));
    }
    out[BsonIdToSId(d.Get("_id"))] = Canonical(d);
  }
  return out;
}

// The log lines of a batch but its summary (which holds a duration).
std::vector<std::string> SortedLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.rfind("batch summary", 0) != 0) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StoreBatchingTest, BothModesLeaveTheSameStateAtPoolSizesOneAndOne) {
  StoreSet& designed = NewSet();
  StoreSet& batched = NewSet();
  ObjectId first, last;
  LoadFixture(designed, &first, &last);
  LoadFixture(batched, &first, &last);

  std::map<std::string, std::int64_t> a, b;
  std::vector<std::string> lines_a, lines_b;
  {
    LogCapture log;
    a = Run(designed, first, last, "");
    lines_a = SortedLines(log);
  }
  {
    LogCapture log;
    b = Run(batched, first, last, kBatching);
    lines_b = SortedLines(log);
  }

  const auto state_a = BiddingState(designed);
  EXPECT_EQ(state_a.size(), 17u);
  EXPECT_EQ(state_a, BiddingState(batched));
  const auto logs_a = LogRecords(designed);
  EXPECT_EQ(logs_a.size(), 7u);
  EXPECT_EQ(logs_a, LogRecords(batched));
  // The same log lines: one per contribution and score, the member that
  // "bidding" lacks, the head that is no identifier; the designed mode
  // repeats a member's lines for every record of its group, the set mode
  // writes them once.
  EXPECT_EQ(std::set<std::string>(lines_a.begin(), lines_a.end()),
            std::set<std::string>(lines_b.begin(), lines_b.end()));
  EXPECT_LT(lines_b.size(), lines_a.size());
  EXPECT_FALSE(LinesStartingWith(lines_a, "bidding中没有找到").empty());
  EXPECT_FALSE(LinesStartingWith(lines_a, "_id error").empty());

  const std::int64_t total_a = a["find"] + a["update"] + a["insert"];
  const std::int64_t total_b = b["find"] + b["update"] + b["insert"];
  // One log record insert per change, against one insert for the chunk.
  EXPECT_EQ(a["insert"], 7);
  EXPECT_EQ(b["insert"], 1);
  // Groups of one gain little (no members to complete, score or demote);
  // CommandsPerRecordOfAGroupOfThree counts a larger group exactly.
  EXPECT_LT(total_b, total_a);
  std::printf("commands for %d records: designed %lld, batched %lld\n", 17,
              static_cast<long long>(total_a), static_cast<long long>(total_b));
}

// Duplicates that name their head in every form `repeat_id` can take: hex
// text in lower and upper case, text with spaces, an array, an ObjectId, a
// number (stored as an integer and as a real), a document, a second head
// whose array names the first head too. Loaded into `s`; the range is the
// 0x57 records.
void LoadGroupKeyFixture(StoreSet& s, ObjectId* first, ObjectId* last) {
  auto id = [](std::uint32_t n) { return Oid(0x57, n); };
  const ObjectId h = id(1), h2 = id(20);
  std::string upper = Hex(h);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto dup = [&s](const ObjectId& at, const char* title, Value rid) {
    s.Put("bidding", at, {});
    s.Put(k19, at,
          {{"title", Value(title)}, {"repeat", I32(1)}, {"repeat_id", rid}});
  };
  s.Put("bidding", h, {{"pici", I64(4)}});
  s.Put(k19, h, {{"title", "x"}});
  s.Put("bidding", h2, {});
  s.Put(k19, h2, {{"title", "x"}});
  dup(id(2), "good", Value(Hex(h)));
  dup(id(3), "best", Value(upper));
  dup(id(4), "x", Value(upper));
  dup(id(5), "good", Value(List{Value(Hex(h))}));
  dup(id(6), "best", Value(List{Value(Hex(h))}));
  dup(id(7), "good", Value(h));
  dup(id(8), "best", Value(h));
  dup(id(9), "good", Value(" " + Hex(h) + " "));
  dup(id(10), "best", Value(" " + Hex(h) + " "));
  dup(id(11), "good", I32(7));
  dup(id(12), "best", Value(7.0));
  dup(id(13), "good", Value(Document{{"k", I32(1)}}));
  dup(id(14), "best", Value(Document{{"k", I32(1)}}));
  dup(id(15), "low", Value(List{Value(Hex(h2)), Value(Hex(h))}));
  dup(id(16), "good", Value(List{}));
  *first = h;
  *last = h2;
}

// Every record of `s` and every record the store's equality match on its
// `repeat_id` finds: at most one of them preferred.
void ExpectOnePreferredPerGroup(StoreSet& s) {
  std::set<std::string> preferred;
  for (const Document& d : ReadAll(s.main(), s.db(), "bidding")) {
    if (ToInt(d.Get("isprefer")) == 1) {
      preferred.insert(BsonIdToSId(d.Get("_id")));
    }
  }
  for (const Document& e : ReadAll(s.main(), s.db(), k19)) {
    if (!e.Has("repeat_id")) continue;
    Result<std::vector<Document>> same = s.extract().Find(
        k19, Value(Document{{"repeat_id", e.Get("repeat_id")}}), Value(),
        Value(), false, -1, -1);
    ASSERT_TRUE(same.ok());
    std::set<std::string> group{BsonIdToSId(e.Get("_id"))};
    for (const Document& m : *same) group.insert(BsonIdToSId(m.Get("_id")));
    int marked = 0;
    for (const std::string& m : group) marked += preferred.count(m);
    EXPECT_LE(marked, 1) << "group of " << BsonIdToSId(e.Get("_id"));
  }
}

// The designed mode at pool sizes 1/1 is the reference: at 8/4 and in the
// set mode the same marks and log records, for every form of group key, and
// no group with two preferred records.
TEST_F(StoreBatchingTest, EveryFormOfGroupKeyGivesOneAnswer) {
  struct Mode {
    const char* what;
    std::int64_t scoring, prefer;
    std::string extra;
  };
  const Mode modes[] = {{"designed 1/1", 1, 1, ""},
                        {"designed 8/4", 8, 4, ""},
                        {"set mode", 1, 1, kBatching},
                        {"set mode, chunks of 3", 1, 1,
                         kBatching + std::string("chunkSize: 3\n")}};
  std::map<std::string, std::string> reference_state;
  std::vector<std::string> reference_logs;
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.what);
    StoreSet& s = NewSet();
    ObjectId first, last;
    LoadGroupKeyFixture(s, &first, &last);
    testing::SetMainConfig(m.scoring, m.prefer, m.extra);
    EXPECT_TRUE(
        IncDataById(Hex(first), Hex(last), s.Lent(), tables_).complete());
    ExpectOnePreferredPerGroup(s);
    if (reference_logs.empty()) {
      reference_state = BiddingState(s);
      reference_logs = LogRecords(s);
      EXPECT_FALSE(reference_logs.empty());
      continue;
    }
    EXPECT_EQ(BiddingState(s), reference_state);
    EXPECT_EQ(LogRecords(s), reference_logs);
  }
}

// A group of three in the range, one chunk: the set mode sends the walk's
// find (and the one that finds the range's end), one extraction find, one
// group find per extract collection, no member completion (every member is
// a record of the chunk), one bulk write of the three scores, the marks
// find, one log insert and one bulk write of the mark (nothing to demote).
// The designed mode resolves the group once for each of its records.
TEST_F(StoreBatchingTest, CommandsOfAGroupOfThreeInOneChunk) {
  LogCapture log;
  std::vector<std::map<std::string, std::int64_t>> counts;
  for (const std::string& extra : {std::string(), std::string(kBatching)}) {
    StoreSet& s = NewSet();
    const ObjectId h = Oid(0x52, 1), d1 = Oid(0x52, 2), d2 = Oid(0x52, 3);
    Put(s, "bidding", h, {});
    Put(s, "bidding", d1, {});
    Put(s, "bidding", d2, {});
    Put(s, k19, h, {{"title", "x"}});
    Put(s, k19, d1, Dup(h));
    Put(s, k19, d2, Dup(h));
    counts.push_back(Run(s, h, d2, extra));
  }
  auto& designed = counts[0];
  auto& set = counts[1];
  EXPECT_EQ(set["update"], 2);
  EXPECT_EQ(set["insert"], 1);
  EXPECT_EQ(designed["insert"], 1);
  for (const auto& [name, n] : set) {
    std::printf("set mode %s: %lld\n", name.c_str(), static_cast<long long>(n));
  }
  // The site tables' reads at the batch's start are the same in both.
  EXPECT_EQ(designed["find"] - set["find"], 17);
  EXPECT_GT(designed["update"], 3 * set["update"]);
}

// Creates a unique index on prefer_score in `s`'s "bidding": a score equal
// to one stored already is then refused.
void UniqueScores(StoreSet& s) {
  PooledClient client(s.main().pool());
  bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("bidding"), "indexes", "[",
                         "{", "key", "{", "prefer_score", BCON_INT32(1), "}",
                         "name", BCON_UTF8("unique_score"), "unique",
                         BCON_BOOL(true), "}", "]");
  bson_error_t err;
  const bool ok = mongoc_client_command_simple(client.get(), s.db().c_str(),
                                               cmd, nullptr, nullptr, &err);
  bson_destroy(cmd);
  ASSERT_TRUE(ok) << err.message;
}

// The scores of a chunk go in ordered bulk writes; here the server refuses
// the second score (a unique index on prefer_score that the members' equal
// scores break). The refused update and the one after it are logged as
// failed UpdateByIds, and the record, whose group needs them, fails as when
// its score cannot be stored: nothing is marked, logged or demoted.
TEST_F(StoreBatchingTest, ARefusedBulkWriteIsTheFailureOfEachUpdateItCarried) {
  StoreSet& s = NewSet();
  const ObjectId h = Oid(0x53, 1), m1 = Oid(0x53, 2), m2 = Oid(0x53, 3);
  Put(s, "bidding", h, {{"prefer_score", I32(-1)}, {"extracttype", I32(1)}});
  Put(s, "bidding", m1, {{"prefer_score", I32(-2)}, {"extracttype", I32(1)}});
  Put(s, "bidding", m2, {{"prefer_score", I32(-3)}});
  Put(s, k19, h, {{"title", "x"}});
  Put(s, k19, m1, Dup(h));
  Put(s, k19, m2, Dup(h));
  UniqueScores(s);

  LogCapture log;
  BatchOutcome outcome;
  Run(s, h, h, kBatching + std::string("storeRetryLimit: 0\n"), &outcome);

  EXPECT_FALSE(outcome.complete());
  EXPECT_EQ(outcome.failed, 1);
  const auto failures = LinesStartingWith(log.Lines(), "UpdateByIdError ");
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.size() % 2, 0u)
      << "one line per score update not applied, each attempt";
  EXPECT_FALSE(
      LinesStartingWith(log.Lines(),
                        Hex(h) + " store error, record to be processed again: "
                                 "prefer_score not stored")
          .empty());
  for (const Document& d : ReadAll(s.main(), s.db(), "bidding")) {
    EXPECT_FALSE(d.Has("isprefer")) << Canonical(d);
    EXPECT_EQ(ToInt(d.Get("extracttype")), d.Has("extracttype") ? 1 : 0)
        << "no demotion: " << Canonical(d);
  }
  EXPECT_TRUE(ReadAll(s.main(), s.db(), "bidding_prefer_log").empty());
}


// A chunk whose read fails writes nothing: the extract store is down (a
// loopback port nobody listens on), so the first read of every attempt
// fails, and the range ends without a score, mark or log record stored.
TEST_F(StoreBatchingTest, AFailedReadFailsItsChunkBeforeAnyWrite) {
  StoreSet& s = NewSet();
  const ObjectId h = Oid(0x54, 1), d1 = Oid(0x54, 2), d2 = Oid(0x54, 3);
  Put(s, "bidding", h, {});
  Put(s, "bidding", d1, {});
  Put(s, "bidding", d2, {});
  Put(s, k19, h, {{"title", "x"}});
  Put(s, k19, d1, Dup(h));
  Put(s, k19, d2, Dup(h));
  MongodbSim down;
  down.MongodbAddr = "127.0.0.1:9";
  down.DbName = s.db();
  down.Size = 1;
  down.InitPool();

  LogCapture log;
  testing::SetMainConfig(1, 1, kBatching + std::string("storeRetryLimit: 0\n"));
  BatchStores stores = s.Lent();
  stores.extract = &down;
  const BatchOutcome outcome = IncDataById(Hex(h), Hex(d2), stores, tables_);

  EXPECT_FALSE(outcome.complete());
  EXPECT_EQ(outcome.records, 3);
  EXPECT_EQ(outcome.failed, 3);
  EXPECT_FALSE(LinesStartingWith(log.Lines(), Hex(h) +
                                                  " store error, record to be "
                                                  "processed again: "
                                                  "result_20220219: ")
                   .empty());
  for (const Document& d : ReadAll(s.main(), s.db(), "bidding")) {
    EXPECT_EQ(d.size(), 1u) << "nothing written: " << Canonical(d);
  }
  EXPECT_TRUE(ReadAll(s.main(), s.db(), "bidding_prefer_log").empty());
}

// Records that fail are read again by identifier and each processed again:
// a retry with more failed records than a chunk holds resolves every one of
// them in its own chunk, none as an empty record. Four records of equal data
// under a unique index on prefer_score: the first score is stored, the other
// three are refused in the walk and again in the retry, which splits them
// into chunks of one record.
TEST_F(StoreBatchingTest, ARetryLargerThanAChunkProcessesEveryFailedRecord) {
  StoreSet& s = NewSet();
  std::vector<ObjectId> ids;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    ids.push_back(Oid(0x56, i));
    Put(s, "bidding", ids.back(), {{"prefer_score", I32(-i)}});
    Put(s, k19, ids.back(), {{"title", "same"}});
  }
  UniqueScores(s);

  LogCapture log;
  BatchOutcome outcome;
  Run(s, ids.front(), ids.back(),
      kBatching + std::string("chunkSize: 1\nstoreRetryLimit: 0\n"),
      &outcome);

  EXPECT_FALSE(outcome.complete());
  EXPECT_EQ(outcome.records, 4);
  EXPECT_EQ(outcome.failed, 3);
  EXPECT_EQ(LinesStartingWith(log.Lines(),
                              "processing again records that failed: 3")
                .size(),
            1u);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_EQ(LinesStartingWith(log.Lines(),
                                Hex(ids[i]) +
                                    " store error, record to be processed "
                                    "again: prefer_score not stored")
                  .size(),
              2u)
        << "refused in the walk and in the retry: " << Hex(ids[i]);
  }
  EXPECT_TRUE(LinesStartingWith(log.Lines(), "抽取表中没有找到数据").empty());
  EXPECT_TRUE(
      LinesStartingWith(log.Lines(), " store error, record to be processed")
          .empty())
      << "no record without an identifier";
}

// The resume point moves past a chunk only while no record before it waits
// to be processed again. Chunks of one record: the second record's score is
// refused (equal to the first's under a unique index), the third succeeds;
// the point stays after the first. Resumed from there, the batch reads only
// the records after it; a point outside the range is not taken.
TEST_F(StoreBatchingTest, TheResumePointNeverPassesARecordThatFailed) {
  StoreSet& s = NewSet();
  const ObjectId r1 = Oid(0x55, 1), r2 = Oid(0x55, 2), r3 = Oid(0x55, 3);
  Put(s, "bidding", r1, {{"prefer_score", I32(-11)}});
  Put(s, "bidding", r2, {{"prefer_score", I32(-12)}});
  Put(s, "bidding", r3, {{"prefer_score", I32(-13)}});
  Put(s, k19, r1, {{"title", "good"}});
  Put(s, k19, r2, {{"title", "good"}});
  Put(s, k19, r3, {{"title", "best"}});
  UniqueScores(s);
  const std::string config =
      kBatching + std::string("chunkSize: 1\nstoreRetryLimit: 0\n");
  std::vector<std::string> points;
  auto record = [&points](const std::string& after) {
    points.push_back(after);
    return Status::Ok();
  };
  BatchOutcome outcome;
  {
    const RangeResume resume{"", record};
    Run(s, r1, r3, config, &outcome, &resume);
  }
  EXPECT_FALSE(outcome.complete());
  EXPECT_EQ(outcome.failed, 1);
  EXPECT_THAT(points, ::testing::ElementsAre(Hex(r1)));

  struct Case {
    const char* what;
    std::string after;
    std::int64_t read;  // records the batch reads
    const char* line;   // the log line that says where it starts
  };
  const Case cases[] = {
      {"after the first record", Hex(r1), 2,
       "range resumes after its last finished chunk: records after "},
      {"a point before the range", Hex(Oid(0x54, 9)), 3,
       "resume point "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    points.clear();
    LogCapture log;
    {
      const RangeResume resume{c.after, record};
      Run(s, r1, r3, config, &outcome, &resume);
    }
    EXPECT_EQ(outcome.records, c.read);
    EXPECT_EQ(LinesStartingWith(log.Lines(), c.line + c.after).size(), 1u);
    // The second record still fails: the point stays where it was.
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(points.size(), c.read == 3 ? 1u : 0u);
  }
  for (const Document& d : ReadAll(s.main(), s.db(), "bidding")) {
    if (BsonIdToSId(d.Get("_id")) == Hex(r3)) {
      EXPECT_EQ(ToInt(d.Get("prefer_score")), 150);
    }
  }
}

}  // namespace
}  // namespace prefer
