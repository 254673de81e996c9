// Iteration (MgoSess / MgoIter) against the real test store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <tuple>

#include "common/object_id.h"
#include "mongodb/command_counter.h"
#include "mongodb/mongodb_sim.h"
#include "platform/log_capture.h"
#include "store_fixture.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenTestHandle;
using ::prefer::testing::StoreTest;
using ::testing::StartsWith;

// Fixture for the iteration tests: a grid whose contents can be worked out from k, and a reader
// that drains a session's query.
class MgoIterTest : public StoreTest {
 protected:
  // 260 documents: a in 0..2, b in 0..4, c in 0..259 (spread), inserted in
  // an order unrelated to any of them.
  void InsertGrid() {
    std::vector<Document> docs;
    for (int i = 0; i < 260; ++i) {
      // 97 shares no factor with 260, so k takes each value from 0 to 259 exactly once, in the
      // order 0, 97, 194, 31 and so on. The same holds for c, since 31 and 260 share none either.
      // For k = 97 the row is a = 1, b = 2, c = 147.
      const int k = (i * 97) % 260;
      docs.push_back({{"a", Value(std::int32_t{k % 3})},
                      {"b", Value(std::int32_t{(k / 3) % 5})},
                      {"c", Value(std::int32_t{(k * 31) % 260})},
                      {"k", Value(std::int32_t{k})}});
    }
    InsertRaw("grid", docs);
  }

  // Runs the query described by sess to its end, then asks once more to check that a finished
  // iterator stays finished. Next also returns false on a failure, so callers must check the
  // number of documents to know the read was complete. The session is left for the caller to
  // release.
  std::vector<Document> ReadAll(MgoSess& sess) {
    std::vector<Document> out;
    MgoIter it = sess.Iter();
    Document d;
    while (it.Next(d)) out.push_back(d);
    EXPECT_FALSE(it.Next(d));
    return out;
  }
};

TEST_F(MgoIterTest, SortEntriesWithSignsAndBareNames) {
  InsertGrid();
  MgoSess sess = handle_->GetMgoConn();
  sess.DB(db_).C("grid").Find(Document()).Sort("-a", "b", "+c");
  std::vector<Document> docs = ReadAll(sess);
  // Releasing the session also clears its handle pointer, which the next line checks.
  handle_->DestoryMongoConn(sess);
  EXPECT_EQ(sess.M, nullptr);
  ASSERT_EQ(docs.size(), 260u);
  // Negating a turns the descending sort into an ascending tuple, so a single comparison of
  // neighbours covers the three sort entries. No two keys tie, because c is unique.
  auto key = [](const Document& d) {
    return std::make_tuple(-d.Get("a").int32(), d.Get("b").int32(),
                           d.Get("c").int32());
  };
  for (std::size_t i = 1; i < docs.size(); ++i) {
    EXPECT_LE(key(docs[i - 1]), key(docs[i])) << "at " << i;
  }
  EXPECT_EQ(docs.front().Get("a").int32(), 2);
  EXPECT_EQ(docs.back().Get("a").int32(), 0);
}

TEST_F(MgoIterTest, FetchesInBatchesOfOneHundred) {
  InsertGrid();
  // Counting is switched on only while this handle is opened, and its commands are still counted
  // afterwards. The fixture's own handle stays out of the figures, and the reset drops whatever
  // was counted before the walk.
  EnableCommandCounting(true);
  auto counted = OpenTestHandle(db_, 1);
  EnableCommandCounting(false);
  ResetCommandCounts();
  MgoSess sess = counted->GetMgoConn();
  sess.DB(db_).C("grid").Sort("k");
  std::vector<Document> docs = ReadAll(sess);
  ASSERT_EQ(docs.size(), 260u);
  for (int i = 0; i < 260; ++i) EXPECT_EQ(docs[i].Get("k").int32(), i);
  // 260 documents in batches of 100: the query and two more fetches.
  EXPECT_EQ(CommandCount("find"), 1);
  // The batches hold 100, 100 and 60 documents. The short third one ends the cursor, so neither
  // reaching the end nor the extra Next in ReadAll may cost another fetch.
  EXPECT_EQ(CommandCount("getMore"), 2);
}

TEST_F(MgoIterTest, LimitSkipAndProjection) {
  InsertGrid();
  struct Case {
    std::int64_t limit, skip;
    int first, count;
  } cases[] = {{0, 0, 0, 260},   {10, 0, 0, 10},   {0, 250, 250, 10},
               {5, 100, 100, 5}, {-3, -3, 0, 260}, {0, 300, 0, 0}};
  for (const Case& c : cases) {
    MgoSess sess = handle_->GetMgoConn();
    // The server returns _id unless it is excluded by name, so both entries are needed for the
    // documents to come back with the single field k.
    sess.DB(db_).C("grid").Sort("+k").Select(Document{
        {"k", Value(std::int32_t{1})}, {"_id", Value(std::int32_t{0})}});
    sess.limit = c.limit;
    sess.skip = c.skip;
    std::vector<Document> docs = ReadAll(sess);
    ASSERT_EQ(docs.size(), static_cast<std::size_t>(c.count))
        << c.limit << "/" << c.skip;
    if (!docs.empty()) {
      EXPECT_EQ(docs[0].Get("k").int32(), c.first);
      EXPECT_EQ(docs[0].size(), 1u);
    }
  }
}

TEST_F(MgoIterTest, FilterAndEmptyResult) {
  InsertGrid();
  MgoSess sess = handle_->GetMgoConn();
  sess.DB(db_).C("grid").Find(
      Document{{"a", Value(std::int32_t{1})}, {"b", Value(std::int32_t{2})}});
  std::vector<Document> docs = ReadAll(sess);
  // Needed because the loop below would pass on an empty result. The filter matches k = 7, 22, 37
  // and so on up to 247, which is 17 documents.
  EXPECT_FALSE(docs.empty());
  for (const Document& d : docs) {
    EXPECT_EQ(d.Get("a").int32(), 1);
    EXPECT_EQ(d.Get("b").int32(), 2);
  }
  MgoSess none = handle_->GetMgoConn();
  none.DB(db_).C("grid").Find(Document{{"a", Value(std::int32_t{9})}});
  LogCapture log;
  MgoIter it = none.Iter();
  // When there is no next document the caller's place must stay as it was, and an ordinary empty
  // result must not be logged as a failure.
  Document place{{"kept", Value(true)}};
  EXPECT_FALSE(it.Next(place));
  EXPECT_TRUE(place.Has("kept"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MgoIterTest, NextReplacesWhatThePlaceHeld) {
  InsertRaw("c", {{{"x", Value(std::int32_t{1})}}});
  MgoSess sess = handle_->GetMgoConn();
  MgoIter it = sess.DB(db_).C("c").Iter();
  Document place{{"stale", Value(true)}};
  ASSERT_TRUE(it.Next(place));
  // The fetched document replaces the old one as a whole; merging into it would let fields of one
  // document leak into the next when a loop reuses its variable.
  EXPECT_FALSE(place.Has("stale"));
  EXPECT_EQ(place.Get("x").int32(), 1);
}

TEST_F(MgoIterTest, QueryThatCannotStartIsLogged) {
  InsertGrid();
  // Capturing begins before the query is described, so the single line expected below covers both
  // Iter and Next: the failure is reported once, not by each of them.
  LogCapture log;
  MgoSess sess = handle_->GetMgoConn();
  sess.DB(db_).C("grid").Find(
      Document{{"a", Value(Document{{"$noSuchOperator", Value(1)}})}});
  MgoIter it = sess.Iter();
  Document d;
  EXPECT_FALSE(it.Next(d));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(LogBody(log.lines()[0]), StartsWith("mgo find err "));
}

TEST_F(MgoIterTest, DescriptionWithoutHandleYieldsNothing) {
  LogCapture log;
  MgoSess sess = handle_->GetMgoConn();
  // Releasing the session first leaves a description with no handle. It can still be given a
  // database and collection and turned into an iterator; the failure shows as no documents and one
  // log line.
  handle_->DestoryMongoConn(sess);
  MgoIter it = sess.DB(db_).C("grid").Iter();
  Document d;
  EXPECT_FALSE(it.Next(d));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(LogBody(log.lines()[0]), StartsWith("mgo find err "));
}

// NextStep tells the end of a result from a failure: an empty result and an
// exhausted one end with kEnd; a query that cannot start, or a description
// without a handle, give kFailed with the error text, on every later call too.
TEST_F(MgoIterTest, NextStepTellsTheEndFromAFailure) {
  InsertGrid();
  struct Case {
    const char* name;
    Document filter;
    bool bound;
    std::size_t documents;
    IterStep last;
  };
  // The last three cases yield no documents alike, so Next alone could not tell them apart. Only
  // the final step and the status separate the empty result from the two failures.
  const Case cases[] = {
      {"whole result", Document(), true, 260, IterStep::kEnd},
      {"empty result", Document{{"a", Value(std::int32_t{9})}}, true, 0,
       IterStep::kEnd},
      {"query refused",
       Document{{"a", Value(Document{{"$noSuchOperator", Value(1)}})}}, true, 0,
       IterStep::kFailed},
      {"no handle", Document(), false, 0, IterStep::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    MgoSess sess = handle_->GetMgoConn();
    if (!c.bound) handle_->DestoryMongoConn(sess);
    MgoIter it = sess.DB(db_).C("grid").Find(c.filter).Iter();
    Document d;
    std::size_t n = 0;
    IterStep step;
    while ((step = it.NextStep(d)) == IterStep::kDocument) ++n;
    EXPECT_EQ(n, c.documents);
    EXPECT_EQ(step, c.last);
    EXPECT_EQ(it.status().ok(), c.last == IterStep::kEnd);
    EXPECT_EQ(it.status().message().empty(), c.last == IterStep::kEnd)
        << it.status().message();
    EXPECT_EQ(it.NextStep(d), c.last);
    EXPECT_FALSE(it.Next(d));
    // A case without a handle already released its session before iterating, so only the bound
    // ones are released here.
    if (c.bound) handle_->DestoryMongoConn(sess);
  }
}

// A store that does not answer: the reads fail as unavailable with the
// store's error text, and NextStep fails.
TEST_F(MgoIterTest, ReadsOfAStoreThatIsDownReportTheirFailure) {
  auto down = std::make_unique<MongodbSim>();
  down->MongodbAddr = "127.0.0.1:1";  // nothing listens on port 1
  down->DbName = db_;
  down->Size = 2;
  down->InitPool();
  // Opening the pool does not need a reachable server, so a client exists here and the failure
  // appears only when a read is tried.
  ASSERT_TRUE(down->HasClient());
  LogCapture log;

  // Both parts are required: the kind of failure, for callers that branch on it, and a text that
  // says what went wrong.
  auto unavailable = [](const Status& s) {
    return s.IsUnavailable() && !s.message().empty();
  };
  auto list = down->Find("c", Value(), Value(), Value(), false, -1, -1);
  EXPECT_TRUE(unavailable(list.status()));

  auto one = down->FindOneByField("c", Value(), Value());
  EXPECT_TRUE(unavailable(one.status()));

  // A well-formed identifier of 24 hex digits, so the failure can be put down to the store and not
  // to the text.
  auto byid = down->FindById("c", "6645a1b2c3d4e5f601234567", Value());
  EXPECT_TRUE(unavailable(byid.status()));

  // A read that found nothing on a store that answers is no failure.
  auto none = handle_->FindOneByField(
      "c", Value(Document{{"x", Value(std::int32_t{5})}}), Value());
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());

  // Getting the session and describing the query succeed even here; the iterator reports the
  // failure at its first step.
  MgoSess sess = down->GetMgoConn();
  MgoIter it = sess.DB(db_).C("c").Iter();
  Document d;
  EXPECT_EQ(it.NextStep(d), IterStep::kFailed);
  EXPECT_FALSE(it.status().message().empty());
  down->DestoryMongoConn(sess);
}

// A walk over a handle of one slot whose body updates every document through
// the same handle: the iteration holds no slot and no operation client, so
// the updates go through while it is open.
TEST_F(MgoIterTest, IterationRunsBesideOperationsOnTheSameHandle) {
  InsertGrid();
  auto single = OpenTestHandle(db_, 1);
  // Runs on its own thread so that the test can put a time limit on it: if the open iteration held
  // the only slot, the first update would wait for a slot that the walk itself would never give
  // back.
  auto walk = std::async(std::launch::async, [&] {
    MgoSess sess = single->GetMgoConn();
    MgoIter it = sess.DB(db_).C("grid").Sort("k").Iter();
    Document d;
    int updated = 0;
    while (it.Next(d)) {
      // The update adds a field but leaves k alone, so it cannot move a document within the sort
      // order being walked.
      if (single->UpdateById("grid", d.Get("_id"),
                             Value("{'$set':{'seen':true}}")))
        ++updated;
    }
    single->DestoryMongoConn(sess);
    return updated;
  });
  ASSERT_EQ(walk.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(walk.get(), 260);
  // Counted through the fixture's handle, which confirms from outside the walk that the updates
  // reached the store.
  EXPECT_EQ(handle_->Count("grid", Value("{'seen':true}")), 260);
}

}  // namespace
}  // namespace prefer
