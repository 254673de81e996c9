// How a "bidding" record is completed from its extraction result: one rule
// for the batch's own record and for a group member, so that a record is
// scored the same whichever call scores it.
#include "service/record_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "batch_store_fixture.h"
#include "common/json_form.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "service/preference_steps.h"
#include "service/tables.h"

namespace prefer {
namespace {

using ::prefer::testing::k19;
using ::prefer::testing::Oid;

struct FillCase {
  const char* what;
  std::optional<Value> in_record;      // nullopt: the field is absent
  std::optional<Value> in_extraction;  // nullopt: the field is absent
  std::optional<Value> want;           // nullopt: absent after the fill
};

TEST(FillFromExtractionTest, TheRecordsOwnValuesStandTheRestIsFilled) {
  const FillCase cases[] = {
      {"present in both", Value("own"), Value("ext"), Value("own")},
      {"present, extraction null", Value("own"), Value(), Value("own")},
      {"present, extraction lacks it", Value("own"), std::nullopt,
       Value("own")},
      {"an empty text is a value", Value(""), Value("ext"), Value("")},
      {"null in the record", Value(), Value("ext"), Value("ext")},
      {"missing from the record", std::nullopt, Value("ext"), Value("ext")},
      {"null in both", Value(), Value(), Value()},
      {"missing from both", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    Document record{{"_id", Value(Oid(1, 1))}};
    if (c.in_record) record.Set("detail", *c.in_record);
    Document extraction{{"_id", Value(Oid(1, 1))}, {"title", "t"}};
    if (c.in_extraction) extraction.Set("detail", *c.in_extraction);
    FillFromExtraction(record, extraction);
    EXPECT_EQ(LogText(record.Get("title")), "t");
    EXPECT_EQ(record.Has("detail"), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(record.Get("detail").kind(), c.want->kind());
      EXPECT_EQ(LogText(record.Get("detail")), LogText(*c.want));
    }
  }
}

// The batch's completion of its own record (MergeRecord) and the preference
// step's completion of the same record as a group member (CompleteMember)
// give the same document, field for field and in the same order.
TEST(FillFromExtractionTest, TheBatchAndTheGroupSeeTheSameRecord) {
  testing::TestStores stores("record_merge_test");
  BatchContext ctx;
  ctx.stores = stores.Lent();
  const ObjectId id = Oid(2, 1), head = Oid(2, 0);
  stores.Put("bidding", id,
             Document{{"detail", Value()},
                      {"procurementlist", "own list"},
                      {"pici", Value(std::int64_t{5})}});
  stores.Put(k19, id,
             Document{{"detail", "from-extract"},
                      {"procurementlist", "extract list"},
                      {"title", "t"},
                      {"repeat", Value(std::int32_t{1})},
                      {"repeat_id", ObjectIdHex(head)}});

  auto read =
      stores.main().FindOneByField("bidding",
                                   Value(Document{{"_id", Value(id)}}),
                                   Value(biddingSelectFields()));
  ASSERT_TRUE(read.ok());
  MergedRecord batch = MergeRecord(ctx, std::move(*read));
  ASSERT_EQ(batch.outcome, RecordOutcome::kScored) << batch.status.message();

  Gathered gathered = GatherGroup(ctx, GroupRefOf(Document{
      {"_id", Value(head)},
  }));
  ASSERT_TRUE(gathered.status.ok());
  ASSERT_EQ(gathered.docs.size(), 1u);
  Result<Document> member =
      CompleteMember(ctx, std::move(gathered.docs.front()));
  ASSERT_TRUE(member.ok()) << member.status().message();

  EXPECT_EQ(LogText(Value(*member)), LogText(Value(batch.record)));
  EXPECT_EQ(LogText(member->Get("detail")), "from-extract");
  EXPECT_EQ(LogText(member->Get("procurementlist")), "own list");
}

}  // namespace
}  // namespace prefer
