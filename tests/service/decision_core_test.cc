// The decision steps both store modes and prefer-ctl share, over what was
// read: who a record is to its group for every form of `repeat_id`, which
// stored values a group's equality match finds, who is a member, the
// previous preferred record, and the plan with the documents it writes.
// Pure functions: no store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "service/preference_steps.h"

namespace prefer {
namespace {

using ::testing::ElementsAre;

const char* kHead = "5f0000000000000000000001";
const char* kHeadUpper = "5F0000000000000000000001";
const char* kSelf = "5f00000000000000000000aa";
const char* kMixed = "Ab00000000000000000000cD";
const char* kMixedLower = "ab00000000000000000000cd";

ObjectId Id(const char* hex) { return *ParseObjectId(hex); }

std::vector<std::string> Texts(const List& ids) {
  std::vector<std::string> out;
  for (const Value& v : ids) out.push_back(BsonIdToSId(v));
  return out;
}

Document Dup(Value rid) {
  return Document{{"_id", Value(Id(kSelf))},
                  {"repeat", Value(std::int32_t{1})},
                  {"repeat_id", std::move(rid)}};
}

TEST(GroupRefTest, EveryFormOfRepeatIdNamesItsGroup) {
  struct Case {
    const char* what;
    Document record;
    std::string rid, key;
    Value match;
  };
  const Case cases[] = {
      {"no duplicate: its own group",
       Document{{"_id", Value(Id(kSelf))}, {"repeat_id", Value(kHead)}},
       kHead, kSelf, Value(kSelf)},
      {"lower-case hex text", Dup(Value(kHead)), kHead, kHead, Value(kHead)},
      {"upper-case hex text: the same head, matched as stored",
       Dup(Value(kHeadUpper)), kHead, kHead, Value(kHeadUpper)},
      {"an ObjectId: its head, matched as an ObjectId", Dup(Value(Id(kHead))),
       kHead, kHead, Value(Id(kHead))},
      {"an array: its first element",
       Dup(Value(List{Value(kHead), Value("other")})), kHead, kHead,
       Value(kHead)},
      {"an empty array: no head", Dup(Value(List{})), "", "", Value()},
      {"text with spaces: kept as it is", Dup(Value(" x ")), " x ", " x ",
       Value(" x ")},
      {"a number", Dup(Value(std::int32_t{7})), "7", "7",
       Value(std::int32_t{7})},
      {"a document", Dup(Value(Document{{"k", Value(std::int32_t{1})}})),
       ToText(Value(Document{{"k", Value(std::int32_t{1})}})),
       ToText(Value(Document{{"k", Value(std::int32_t{1})}})),
       Value(Document{{"k", Value(std::int32_t{1})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GroupRef ref = GroupRefOf(c.record);
    // The lookup matches every form of an identifier, else the value alone.
    for (const Value& v : ref.match_values) {
      EXPECT_EQ(MatchKeysOf(v).front(), ref.match_key);
    }
    EXPECT_EQ(ref.match_values.size(),
              ref.match_key.rfind("\x01o", 0) == 0 ? 3u : 1u);
    EXPECT_EQ(ref.id, kSelf);
    EXPECT_EQ(ref.rid, c.rid);
    EXPECT_EQ(ref.key, c.key);
    EXPECT_EQ(ToText(ref.match), ToText(c.match));
    EXPECT_EQ(ref.match.kind(), c.match.kind());
    EXPECT_EQ(ref.match_key, MatchKeysOf(c.match).front());
  }
}

// A stored `repeat_id` is found by a group's lookup exactly when one of its
// match keys is the group's: an identifier in any of its three forms (lower-
// and upper-case hex text, the ObjectId), numbers by value, an array by
// itself and by each element, other text by its exact letters.
TEST(GroupRefTest, MatchKeysFollowTheGroupLookups) {
  struct Case {
    const char* what;
    Value stored, group;
    bool found;
  };
  const Case cases[] = {
      {"same text", Value(kHead), Value(kHead), true},
      {"upper-case hex against lower-case", Value(kHeadUpper), Value(kHead),
       true},
      {"hex text against its ObjectId", Value(kHead), Value(Id(kHead)), true},
      {"upper-case hex against its ObjectId", Value(kHeadUpper),
       Value(Id(kHead)), true},
      {"mixed-case hex: only its very text", Value(kMixed), Value(kMixedLower),
       false},
      {"mixed-case hex against itself", Value(kMixed), Value(kMixed), true},
      {"ObjectId against the same", Value(Id(kHead)), Value(Id(kHead)), true},
      {"an array holding the text", Value(List{Value("a"), Value(kHead)}),
       Value(kHead), true},
      {"an array against itself", Value(List{Value(kHead)}),
       Value(List{Value(kHead)}), true},
      {"an integer and a real of one value", Value(7.0),
       Value(std::int64_t{7}), true},
      {"a number and its text", Value(std::int32_t{7}), Value("7"), false},
      {"different reals", Value(7.5), Value(7.25), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string group = MatchKeysOf(c.group).front();
    const std::vector<std::string> keys = MatchKeysOf(c.stored);
    const bool found =
        std::find(keys.begin(), keys.end(), group) != keys.end();
    EXPECT_EQ(found, c.found);
  }
}

TEST(DecisionTest, MembersAreEveryOtherGatheredRecordOnceInOrder) {
  GroupRef ref;
  ref.id = "b";
  EXPECT_THAT(OtherMemberIndices(ref, {"a", "b", "c", "a", "d", "c"}),
              ElementsAre(0u, 2u, 4u));
  EXPECT_TRUE(OtherMemberIndices(ref, {"b", "b"}).empty());
}

Document Marked(const char* id, std::int64_t score, std::int64_t pici,
                std::int64_t prefertime,
                Value isprefer = Value(std::int32_t{1})) {
  return Document{{"_id", Value(Id(id))},
                  {"isprefer", std::move(isprefer)},
                  {"prefer_score", Value(score)},
                  {"pici", Value(pici)},
                  {"prefertime", Value(prefertime)}};
}

TEST(DecisionTest, ThePreviousPreferredIsTheHighestScoreThenTheLowestId) {
  struct Case {
    const char* what;
    std::vector<Document> docs;
    std::string id;
  };
  const char* a = "5f0000000000000000000002";
  const char* b = "5f0000000000000000000003";
  const Case cases[] = {
      {"none marked", {}, ""},
      {"the higher score", {Marked(a, 1, 0, 0), Marked(b, 2, 0, 0)}, b},
      {"equal scores: the lower identifier",
       {Marked(b, 2, 0, 0), Marked(a, 2, 0, 0)}, a},
      {"isprefer 1.0 counts, -1 does not",
       {Marked(a, 9, 0, 0, Value(-1)), Marked(b, 1, 0, 0, Value(1.0))}, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChoosePreviousPreferred(c.docs).id, c.id);
  }
}

// The plan: with nothing marked the best is marked in the head's place; a
// marked record stays unless another is best; the pici falls back from the
// previous preferred to the head's to the smallest; the log record's `_id`
// is derived from the change, so the same change gives the same `_id`.
TEST(DecisionTest, ThePlanFollowsTheOutcomeAndThePreviousPreferred) {
  const char* head = kHead;
  const char* m1 = "5f0000000000000000000002";
  const char* m2 = "5f0000000000000000000003";
  GroupRef ref;
  ref.id = m1;
  ref.rid = head;
  ref.duplicate = true;
  ref.key = head;
  GroupOutcome outcome(ref, Document{{"pici", Value(std::int64_t{9})}}, 10);
  outcome.Offer(
      Document{{"_id", Value(Id(head))}, {"pici", Value(std::int64_t{4})}},
      head, 30);
  outcome.Offer(Document{{"_id", Value(Id(m2))}}, m2, 50);
  EXPECT_EQ(outcome.best_id, m2);
  EXPECT_THAT(Texts(outcome.ids), ElementsAre(head, m1, m2));

  struct Case {
    const char* what;
    PreviousPreferred previous;
    bool change;
    std::string old_preferid;
    std::int64_t pici;
  };
  const Case cases[] = {
      {"nothing marked: the best replaces the head", {}, true, head, 4},
      {"the best is marked already", {m2, 3, 100}, false, m2, 3},
      {"another is marked", {m1, 0, 100}, true, m1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PreferencePlan plan = PlanPreference(outcome, c.previous);
    EXPECT_EQ(plan.change, c.change);
    EXPECT_EQ(plan.best_id, m2);
    EXPECT_EQ(plan.old_preferid, c.old_preferid);
    EXPECT_EQ(plan.pici, c.pici);
    EXPECT_THAT(Texts(plan.demote), ElementsAre(head, m1));
    EXPECT_EQ(plan.log_id, PlanPreference(outcome, c.previous).log_id);
    const Document log = LogRecord(plan, 123);
    EXPECT_EQ(log.Get("_id").object_id(), plan.log_id);
    EXPECT_EQ(ToText(log.Get("preferid")), m2);
    const Document mark = MarkUpdate(plan, 123);
    EXPECT_EQ(ToInt(mark.Get("$set").document().Get("isprefer")), 1);
  }
  // A different previous mark time is a different change.
  EXPECT_NE(PlanPreference(outcome, {m1, 0, 100}).log_id,
            PlanPreference(outcome, {m1, 0, 101}).log_id);
}

}  // namespace
}  // namespace prefer
