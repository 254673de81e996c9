// The range query and the range walk: the query's form for one record, a
// range and texts that are no identifiers; the walk on the real test store
// gives exactly the records of the range, in `_id` order, with the batch's
// fields only.
#include "service/range_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_store_fixture.h"
#include "common/json_form.h"
#include "common/object_id.h"
#include "service/tables.h"

namespace prefer {
namespace {

using ::prefer::testing::Hex;
using ::prefer::testing::Oid;

TEST(RangeQueryTest, Forms) {
  const std::string a = Hex(Oid(0xab, 1));  // letters, for the spellings
  const std::string b = Hex(Oid(0x65, 9));
  const std::string zero = "ObjectID(\"000000000000000000000000\")";
  const std::string oa = "ObjectID(\"" + a + "\")";
  const std::string ob = "ObjectID(\"" + b + "\")";
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string gtid, lteid, want;
  } cases[] = {
      {a, a, "map[_id:" + oa + "]"},
      {a, b, "map[_id:map[$gte:" + oa + " $lte:" + ob + "]]"},
      // Texts are compared as written: the same record in two spellings is
      // a range of one.
      {upper, a, "map[_id:map[$gte:" + oa + " $lte:" + oa + "]]"},
      {"xyz", b, "map[_id:map[$gte:" + zero + " $lte:" + ob + "]]"},
      {"", "", "map[_id:" + zero + "]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText(Value(RangeQuery(c.gtid, c.lteid))), c.want)
        << c.gtid << " " << c.lteid;
  }
}

class RangeWalkTest : public ::testing::Test {
 protected:
  // The identifiers and field names the walk over `query` gives, in order.
  std::vector<std::string> Walk(const Document& query,
                                std::vector<std::string>* fields = nullptr) {
    std::vector<std::string> ids;
    BatchContext ctx;
    ctx.stores = stores_.Lent();
    MgoIter iter = OpenRangeWalk(ctx, query);
    Document d;
    IterStep step;
    while ((step = iter.NextStep(d)) == IterStep::kDocument) {
      ids.push_back(BsonIdToSId(d.Get("_id")));
      if (fields && fields->empty()) {
        for (const auto& [k, v] : d) fields->push_back(k);
      }
    }
    EXPECT_EQ(step, IterStep::kEnd) << iter.status().message();
    return ids;
  }

  testing::TestStores stores_{"range_walk"};
};

TEST_F(RangeWalkTest, RecordsOfTheRangeInIdOrderWithTheBatchFields) {
  // Inserted out of order, with a field the batch does not read.
  for (std::uint32_t n : {7u, 2u, 9u, 1u, 5u, 3u}) {
    stores_.Put("bidding", Oid(0x65, n),
                Document{{"title", Value("t")},
                         {"detail", Value("d")},
                         {"pici", Value(std::int64_t{n})}});
  }
  std::vector<std::string> fields;
  EXPECT_EQ(Walk(RangeQuery(Hex(Oid(0x65, 2)), Hex(Oid(0x65, 7))), &fields),
            (std::vector<std::string>{Hex(Oid(0x65, 2)), Hex(Oid(0x65, 3)),
                                      Hex(Oid(0x65, 5)), Hex(Oid(0x65, 7))}));
  EXPECT_EQ(fields, (std::vector<std::string>{"_id", "detail", "pici"}));

  const std::string one = Hex(Oid(0x65, 9));
  EXPECT_EQ(Walk(RangeQuery(one, one)), std::vector<std::string>{one});
  // A range with no record in it, and one whose ends are reversed.
  EXPECT_TRUE(Walk(RangeQuery(Hex(Oid(0x66, 1)), Hex(Oid(0x66, 9)))).empty());
  EXPECT_TRUE(Walk(RangeQuery(Hex(Oid(0x65, 7)), Hex(Oid(0x65, 2)))).empty());
}

}  // namespace
}  // namespace prefer
