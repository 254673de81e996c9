// Scoring over a real rule file: every check of the rule evaluator, the
// structured and gathered rule tables, the four site checks and the AI
// comparison, with the log lines each contribution writes. MakeScore's store
// update is tested in scoring_store_test.cc.
#include "service/scoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/log.h"
#include "scoring_fixture.h"
#include "service/rule_config.h"
#include "service/tables.h"

namespace prefer {
namespace {

using ::prefer::testing::FillSites;
using ::prefer::testing::L;
using ::prefer::testing::LogCapture;
using ::prefer::testing::Record;
using ::prefer::testing::RuleFile;
using ::prefer::testing::ScoringTest;
using ::testing::ElementsAreArray;

// The file has none of the sections the scorer reads in the other cases, and "nowhere" is in no
// site table, so neither rules nor site checks write a line.
TEST_F(ScoringTest, NothingAppliesScoresTheBase) {
  Load("other: 1\n");
  EXPECT_EQ(Score(Record({{"site", "nowhere"}, {"title", "x"}})), 100);
  EXPECT_TRUE(log_.Lines().empty());
}

// --- "equal": the comparison goes by the kind of the rule's value. ---

struct EqualCase {
  const char* yaml_value;  // as written in the rule file
  Value field;             // the record's f; absent = the field is missing
  bool match;
  const char* shown;  // the rule value in the log line
};

// Each row becomes a rule file with one rule on f worth 10 points: a match gives 110 and one line,
// a mismatch 100 and no line. The record's value is converted to the rule's kind, so 1.9 matches
// the integer 1 by truncation, whereas a text rule converts nothing and '1' does not match the
// integer 1.
TEST_F(ScoringTest, EqualComparesByTheKindOfTheRuleValue) {
  const EqualCase cases[] = {
      // truth value: ToBool of the record's value
      {"true", Value("yes"), true, "true"},
      {"true", Value(std::int32_t{0}), false, "true"},
      {"false", Value(), true, "false"},
      {"false", Value("off"), true, "false"},
      {"false", Value("0.0"), false, "false"},
      // integer: ToInt of the record's value
      {"1", Value("1"), true, "1"},
      {"1", Value(std::int32_t{1}), true, "1"},
      {"1", Value(1.9), true, "1"},
      {"1", Value(true), true, "1"},
      {"1", Value("2"), false, "1"},
      {"0", Value(), true, "0"},
      // real: ToFloat of the record's value
      {"1.5", Value("1.5"), true, "1.5"},
      {"1.5", Value(std::int64_t{1}), false, "1.5"},
      {"2.0", Value(std::int32_t{2}), true, "2"},
      {".nan", Value(".nan"), false, "NaN"},
      // null: only a missing or null value
      {"null", Value(), true, "<nil>"},
      {"null", Value(""), false, "<nil>"},
      {"null", Value(std::int32_t{0}), false, "<nil>"},
      // text: the same kind and the same bytes
      {"abc", Value("abc"), true, "abc"},
      {"abc", Value("ABC"), false, "abc"},
      {"'1'", Value(std::int64_t{1}), false, "1"},
      {"'1'", Value("1"), true, "1"},
      {"''", Value(), false, ""},
      // lists and documents: element by element by the same check
      {"[1, a]", Value(List{Value(std::int32_t{1}), Value("a")}), true,
       "[1 a]"},
      {"[1, a]", Value(List{Value(std::int32_t{1})}), false, "[1 a]"},
      {"[1, a]", Value("[1,\"a\"]"), false, "[1 a]"},
      {"{k: 1}", Value(Document{{"k", Value(std::int32_t{1})}}), true,
       "map[k:1]"},
      {"{k: 1}",
       Value(Document{{"k", Value(std::int32_t{1})}, {"j", Value("x")}}), false,
       "map[k:1]"},
      {"{k: 1}", Value(Document{{"k", Value(std::int32_t{2})}}), false,
       "map[k:1]"},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE(std::string("value ") + c.yaml_value + " vs " +
                 ToText(c.field));
    // `yaml_value` goes into the file unquoted, so YAML decides the kind of the rule's value: 1 is
    // read as an integer, '1' as text.
    Load(
        std::string("采集字段:\n  f:\n    - {type: equal, score: 10, value: ") +
        c.yaml_value + "}\n");
    Document record = Record({});
    // An absent value leaves f out of the record altogether, which is how the rows with `Value()`
    // test a missing field.
    if (!c.field.is_absent()) record.Set("f", c.field);
    EXPECT_EQ(Score(record), c.match ? 110 : 100);
    std::vector<std::string> want;
    // The log shows the parsed value, not its spelling in the file: 2.0 appears as 2 and null as
    // <nil>, which is why `shown` is kept apart from `yaml_value`.
    if (c.match) want.push_back(L(std::string("f 值等于 ") + c.shown + " 10"));
    EXPECT_THAT(log_.Lines(), ElementsAreArray(want));
  }
}

// The field equals the value of all three rules, so only their types keep them from counting. The
// scores differ, so a total of 110, 111 or 112 would tell which type was wrongly accepted.
TEST_F(ScoringTest, RuleTypeIsMatchedExactly) {
  Load(
      "采集字段:\n"
      "  f:\n"
      "    - {type: Equal, score: 10, value: a}\n"
      "    - {type: ' equal', score: 11, value: a}\n"
      "    - {type: regex, score: 12, value: a}\n");
  EXPECT_EQ(Score(Record({{"f", "a"}})), 100);
  EXPECT_TRUE(log_.Lines().empty());
}

// --- "exists" ---

TEST_F(ScoringTest, ExistsAddsTheScoreForEveryNameTheRecordDoesNotHold) {
  Load(
      "结构化字段:\n"
      "  其他:\n"
      "    - {type: exists, score: -4, value: [a, b, c, d]}\n");
  // b is null, c is missing; an empty text is a value.
  EXPECT_EQ(Score(Record({{"a", ""}, {"b", Value()}, {"d", std::int32_t{0}}})),
            92);
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray({L("b 字段不存在 -4"), L("c 字段不存在 -4")}));

  // With all four names held nothing is added. Score clears the log first, so the lines of the
  // call above do not show up in the check below.
  EXPECT_EQ(Score(Record({{"a", 1.0}, {"b", "x"}, {"c", "x"}, {"d", "x"}})),
            100);
  EXPECT_TRUE(log_.Lines().empty());
}

// A plain text is a single name, a text holding a JSON array is a list of names, and an empty list
// names nothing. The names come from the rule's value, so the field the rule is filed under plays
// no part.
TEST_F(ScoringTest, ExistsTakesItsNamesAsATextList) {
  Load(
      "采集字段:\n"
      "  ignored:\n"
      "    - {type: exists, score: 3, value: title}\n"
      "  ignored2:\n"
      "    - {type: exists, score: 5, value: '[\"budget\",\"buyer\"]'}\n"
      "  ignored3:\n"
      "    - {type: exists, score: 7, value: []}\n");
  // title and budget are missing and buyer is held, so 3 + 5 gives 108; the rule worth 7 has no
  // name to miss.
  EXPECT_EQ(Score(Record({{"buyer", "b"}})), 108);
  EXPECT_THAT(log_.Lines(), ElementsAreArray({L("title 字段不存在 3"),
                                              L("budget 字段不存在 5")}));
}

// --- "length" ---

struct LengthCase {
  // With a positive max both bounds are inclusive. With max at zero or below there is no upper
  // bound and min becomes exclusive: for min 2, "ab" matches with max 5 but not with max 0. A
  // negative min turns the rule off, whatever max is.
  std::int64_t min, max;
  Value field;
  bool match;
};

// Lengths are counted in characters of valid UTF-8, and bytes that form no valid character count
// one by one, so the cut-off sequence of two bytes has length 2 while the complete one of three
// bytes has length 1.
TEST_F(ScoringTest, LengthCountsCodePointsWithinItsBounds) {
  // In the overlong row the literal is split before "a" because a hex escape would otherwise take
  // that letter as a further digit.
  const LengthCase cases[] = {
      {2, 5, Value("ab"), true},
      {2, 5, Value("abcde"), true},
      {2, 5, Value("a"), false},
      {2, 5, Value("abcdef"), false},
      {2, 5, Value("中文标题"), true},       // 4 characters, 12 bytes
      {2, 5, Value("中文标题长度"), false},  // 6 characters
      {2, 0, Value("abc"), true},
      {2, 0, Value("ab"), false},
      {2, -3, Value("中文字"), true},
      {-1, 0, Value("abcdef"), false},
      {-1, 9, Value("abcdef"), false},
      {0, 0, Value(), false},
      {0, 3, Value(), true},                     // the empty text has 0
      {4, 5, Value(std::int32_t{12345}), true},  // measured as text
      {2, 2, Value("\xff\xfe"), true},           // each invalid byte is one
      {2, 2, Value("\xe4\xb8"), true},           // cut-off sequence: two bytes
      {1, 1, Value("\xe4\xb8\xad"), true},       // one whole character
      {3, 3,
       Value("\xc0\xaf"
             "a"),
       true},                               // overlong form: bytes count
      {3, 3, Value("\xed\xa0\x80"), true},  // surrogate: bytes count
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE("min " + std::to_string(c.min) + " max " +
                 std::to_string(c.max) + " text " + ToText(c.field));
    // The points are always 3 and only the bounds vary, so 103 against 100 shows directly whether
    // the bounds held.
    Load("采集字段:\n  f:\n    - {type: length, score: 3, min: " +
         std::to_string(c.min) + ", max: " + std::to_string(c.max) + "}\n");
    Document record = Record({});
    if (!c.field.is_absent()) record.Set("f", c.field);
    EXPECT_EQ(Score(record), c.match ? 103 : 100);
    std::vector<std::string> want;
    if (c.match) {
      // The upper bound appears in the line only when there is one; for max 0 or less the words
      // stop after min and the points follow.
      want.push_back(c.max <= 0
                         ? L("f 字符串长度大于 " + std::to_string(c.min) + " 3")
                         : L("f 字符串长度大于 " + std::to_string(c.min) +
                             " 小于 " + std::to_string(c.max) + " 3"));
    }
    EXPECT_THAT(log_.Lines(), ElementsAreArray(want));
  }
}

// --- structured rules ---

constexpr std::string_view kStructRules =
    "结构化字段:\n"
    "  招标:\n"
    "    - {type: exists, score: -1, value: [buyer]}\n"
    "    - {type: exists, score: -2, value: [budget]}\n"
    "  其他:\n"
    "    - {type: exists, score: -10, value: [winner]}\n"
    "  空列表: []\n"
    "  无列表:\n";

// The record lacks winner too, but the list under its own top type is used instead of 其他, so the
// total is 100 - 1 - 2 = 97 and not 87.
TEST_F(ScoringTest, StructuredRulesOfTheTopTypeAllCount) {
  Load(kStructRules);
  EXPECT_EQ(Score(Record({{"toptype", "招标"}})), 97);
  EXPECT_THAT(log_.Lines(), ElementsAreArray({L("buyer 字段不存在 -1"),
                                              L("budget 字段不存在 -2")}));
}

TEST_F(ScoringTest, StructuredRulesFallBackToOther) {
  Load(kStructRules);
  // Four ways to reach the fallback: a top type not in the file, no top type, a null one, and one
  // whose entry in the file has no value. None of these records holds winner, so each gets 100 -
  // 10.
  for (const Document& record :
       {Record({{"toptype", "预告"}}), Record({}),
        Record({{"toptype", Value()}}), Record({{"toptype", "无列表"}})}) {
    EXPECT_EQ(Score(record), 90);
    EXPECT_THAT(log_.Lines(), ElementsAreArray({L("winner 字段不存在 -10")}));
  }
}

// An empty list is still an entry that was found, so the rules of 其他 are not used in its place;
// with them the score would be 90. This differs from 无列表, whose null entry does fall back.
TEST_F(ScoringTest, AnEmptyStructuredListMeansNoRules) {
  Load(kStructRules);
  EXPECT_EQ(Score(Record({{"toptype", "空列表"}})), 100);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ScoringTest, StructuredRulesUnderTheEmptyTopTypeServeRecordsWithoutOne) {
  // `kStructRules` ends inside the 结构化字段 mapping, so the appended text needs the two-space indent
  // to become another top type there. A missing toptype is looked up as the empty name first, so
  // -20 applies instead of the -10 of 其他.
  Load(std::string(kStructRules) +
       "  '':\n"
       "    - {type: exists, score: -20, value: [winner]}\n");
  EXPECT_EQ(Score(Record({})), 80);
  EXPECT_THAT(log_.Lines(), ElementsAreArray({L("winner 字段不存在 -20")}));
}

// Structured rules have no field of their own, so "equal" and "length" look at a field with an
// empty name, which this record lacks. The missing value equals null, false and 0 but not the
// empty text, and its length of 0 fits 0 to 1 but is not greater than 0.
TEST_F(ScoringTest, StructuredRulesSeeAnEmptyFieldName) {
  Load(
      "结构化字段:\n"
      "  其他:\n"
      "    - {type: equal, score: 1, value: null}\n"
      "    - {type: equal, score: 2, value: false}\n"
      "    - {type: equal, score: 4, value: 0}\n"
      "    - {type: equal, score: 8, value: ''}\n"
      "    - {type: length, score: 16, min: 0, max: 1}\n"
      "    - {type: length, score: 32, min: 0, max: 0}\n");
  // The scores are powers of two, so the total names the rules that matched: 23 = 1 + 2 + 4 + 16,
  // without 8 and 32.
  EXPECT_EQ(Score(Record({})), 123);
  EXPECT_THAT(log_.Lines(), ElementsAreArray({
                                L(" 值等于 <nil> 1"),
                                L(" 值等于 false 2"),
                                L(" 值等于 0 4"),
                                L(" 字符串长度大于 0 小于 1 16"),
                            }));
}

// Sums saturate at the limits of the score: a huge bonus stays the largest
// score and a huge penalty the smallest, whatever else adds to them.
TEST_F(ScoringTest, HugeRuleScoresSaturateInsteadOfWrapping) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string rules;
    std::int64_t score;
  };
  // The expected values follow from adding rule after rule to a running score that starts at 100.
  // In the fourth case 100 - 9223372036854775807 is kMin + 101, and the further -200 would pass
  // the lower limit, so it stops at kMin. In the last case the first rule stops at kMax and the
  // penalty then counts in full, giving kMax - 1000.
  const Case cases[] = {
      {"    - {type: exists, score: 9223372036854775807, value: [a]}\n",
       kMax},
      {"    - {type: exists, score: 9223372036854775807, value: [a]}\n"
       "    - {type: exists, score: 9223372036854775807, value: [b]}\n",
       kMax},
      // The base of 100 still adds to the smallest points.
      {"    - {type: exists, score: -9223372036854775808, value: [a]}\n",
       kMin + 100},
      {"    - {type: exists, score: -9223372036854775807, value: [a]}\n"
       "    - {type: exists, score: -200, value: [b]}\n",
       kMin},
      // Saturated, then brought back by a penalty: a sum, not a latch.
      {"    - {type: exists, score: 9223372036854775807, value: [a]}\n"
       "    - {type: exists, score: -1000, value: [b]}\n",
       kMax - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    Load("结构化字段:\n  其他:\n" + c.rules);
    EXPECT_EQ(Score(Record({})), c.score);
  }
}

// Load is left out on purpose, so the context must be given its tables by hand. The record carries
// a top type and a field f, which rules in the other cases would act on.
TEST_F(ScoringTest, NoRuleTablesContributeNothing) {
  FillSites(*tables_);  // and no rule file loaded
  ctx_.tables = tables_;
  EXPECT_EQ(Score(Record({{"toptype", "招标"}, {"f", "x"}})), 100);
}

// --- gathered rules ---

TEST_F(ScoringTest, TheFirstGatheredRuleThatGivesPointsDecidesTheField) {
  // For title the length rule fails, the -5 rule gives points and ends the search, so the +10 rule
  // with the same value is not reached. For budget the match worth 0 is logged but does not end
  // the search, so the exists rule after it is tried and logged too.
  Load(
      "采集字段:\n"
      "  title:\n"
      "    - {type: length, score: 7, min: 100, max: 0}\n"
      "    - {type: equal, score: -5, value: 标题}\n"
      "    - {type: equal, score: 10, value: 标题}\n"
      "  budget:\n"
      "    - {type: equal, score: 3, value: 9}\n"
      "    - {type: equal, score: 0, value: 10}\n"
      "    - {type: exists, score: 0, value: [nothing]}\n");
  EXPECT_EQ(Score(Record({{"title", "标题"}, {"budget", std::int32_t{10}}})),
            95);
  // budget comes before title although the file lists title first: the fields are not taken in
  // file order.
  EXPECT_THAT(log_.Lines(), ElementsAreArray({
                                L("budget 值等于 10 0"),
                                L("nothing 字段不存在 0"),
                                L("title 值等于 标题 -5"),
                            }));
}

// The first rule finds both a and b missing and gives -4 as a whole, which is not zero, so the -50
// rule is not tried: 100 - 4 = 96.
TEST_F(ScoringTest, ExistsSumCountsAsOneGatheredResult) {
  Load(
      "采集字段:\n"
      "  f:\n"
      "    - {type: exists, score: -2, value: [a, b]}\n"
      "    - {type: exists, score: -50, value: [a]}\n");
  EXPECT_EQ(Score(Record({})), 96);
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray({L("a 字段不存在 -2"), L("b 字段不存在 -2")}));
}

// --- site profile ---

constexpr std::string_view kSiteRules =
    "站点画像:\n"
    "  竞品网站:\n"
    "    list: [everywhere, competitor-only]\n"
    "    score: -7\n"
    "  政府采购网站:\n"
    "    topType: 政府采购\n"
    "    yes:\n"
    "      中央: 30\n"
    "      省级: '12'\n"
    "      空值:\n"
    "      默认: 5\n"
    "    not:\n"
    "      score: -3\n"
    "  需登录网站:\n"
    "    score: -11\n"
    "  延时采集网站:\n"
    "    score: -13\n";

// An absent `site` stands for a record without the field.
struct SiteCase {
  Value site;
  std::int64_t want;
  std::vector<std::string> lines;  // after the identifier
};

// A site whose top type equals topType takes the score of its subtype under "yes", or the one of
// 默认 when the subtype is not listed or has a null score. A site with another top type takes the
// "not" score, and a site without a profile skips this check. The login, competitor and delay
// checks go by name alone, so "login-only" scores without having a profile.
TEST_F(ScoringTest, SiteChecks) {
  Load(kSiteRules);
  // A site document without a name is cached under the empty name.
  tables_->allSite[""] = {"", "", "企业", ""};
  // The quoted '12' is text in the file but still counts as 12 points. For "everywhere" all four
  // checks apply, 30 - 11 - 7 - 13 = -1, and its lines also fix the order of the checks.
  const SiteCase cases[] = {
      {Value("gov-central"), 130, {"中央 类网站 30"}},
      {Value("gov-province"), 112, {"省级 类网站 12"}},
      {Value("gov-county"), 105, {"地方政府网站 5"}},
      {Value("gov-nullentry"), 105, {"地方政府网站 5"}},
      {Value("company"), 97, {"非 政府采购 -3"}},
      {Value("login-only"), 89, {"需登录网站 -11"}},
      {Value("competitor-only"), 93, {"竞品网站 -7"}},
      {Value("delay-only"), 87, {"延时采集网站 -13"}},
      {Value("everywhere"),
       99,
       {"中央 类网站 30", "需登录网站 -11", "竞品网站 -7", "延时采集网站 -13"}},
      {Value("unknown"), 100, {}},
      // no site: the profile cached under the empty name
      {Value(), 97, {"非 政府采购 -3"}},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE("site " + ToText(c.site));
    Document record = Record({});
    if (!c.site.is_absent()) record.Set("site", c.site);
    EXPECT_EQ(Score(record), c.want);
    std::vector<std::string> want;
    for (const std::string& l : c.lines) want.push_back(L(l));
    EXPECT_THAT(log_.Lines(), ElementsAreArray(want));
  }
}

TEST_F(ScoringTest,
       WithoutSubtypeTableEveryGovernmentSiteGetsTheDefaultOfZero) {
  Load(
      "站点画像:\n"
      "  政府采购网站:\n"
      "    topType: 政府采购\n"
      "    not: {score: -3}\n");
  // The site has the configured top type, so the -3 for other sites does not apply. The default of
  // 0 changes nothing in the score but still writes a line.
  EXPECT_EQ(Score(Record({{"site", "gov-central"}})), 100);
  EXPECT_THAT(log_.Lines(), ElementsAreArray({L("地方政府网站 0")}));
}

TEST_F(ScoringTest, MissingSiteScoresReadAsZero) {
  Load("other: 1\n");
  // Competitor names normally come from the list in the rule file, which this file lacks. The
  // insert has to follow Load, because Load replaces the tables.
  tables_->competitorSite.insert("everywhere");
  // No topType configured: only a site whose own top type is empty counts as
  // a government site.
  EXPECT_EQ(Score(Record({{"site", "everywhere"}})), 100);
  // The first line has two spaces in a row because the configured top type, printed between them,
  // is empty.
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray({L("非  0"), L("需登录网站 0"), L("竞品网站 0"),
                                L("延时采集网站 0")}));
}

// The scores of the site checks are read from the file when a record is scored, unlike the rule
// lists, which Load puts into the tables. An edit therefore counts from the next scoring on,
// without another Load.
TEST_F(ScoringTest, SiteScoresFollowEditsOfTheFileWithoutAReload) {
  Load(kSiteRules);
  EXPECT_EQ(Score(Record({{"site", "login-only"}})), 89);
  std::string edited(kSiteRules);
  // -11 occurs once in these rules, as the login score. Were it missing, find would return npos
  // and replace would throw instead of leaving the text unedited.
  edited.replace(edited.find("-11"), 3, "-20");
  RuleFile::Get().Set(edited);
  EXPECT_EQ(Score(Record({{"site", "login-only"}})), 80);
}

// Scoring must give a result of either the old or the new file while the file is replaced under
// it. The workers share one context and one record, and the main thread alternates between the two
// texts.
TEST_F(ScoringTest, ManyThreadsScoreWhileTheFileIsEdited) {
  Load(kSiteRules);
  std::string edited(kSiteRules);
  edited.replace(edited.find("-11"), 3, "-20");
  const Document record = Record({{"site", "login-only"}});
  // Only the scores matter here, so the log is left without targets before the workers start.
  SetLogTargets({});
  std::atomic<bool> stop{false};
  // The workers only count wrong scores; the check follows once, after they have been joined.
  std::atomic<int> bad{0};
  std::atomic<long> scored{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        // Scoring is called directly because Score would clear the fixture's log from four threads
        // at once.
        const std::int64_t s = Scoring(ctx_, record);
        // 100 - 11 = 89 and 100 - 20 = 80 are the only valid results; a 100, for example, would
        // mean that the login score was not found during a replacement.
        if (s != 89 && s != 80) bad.fetch_add(1);
        scored.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 10; ++i)
    RuleFile::Get().Set(i % 2 == 0 ? edited : std::string(kSiteRules));
  // Waits for more than 200 scorings in total, so that the case cannot pass with workers that have
  // hardly run.
  RuleFile::WaitFor([&] { return scored.load() > 200; });
  // The workers loop until this flag is set and hold references to locals of this test, so it has
  // to come before the joins, and the joins before the end of the test.
  stop.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
}

// --- AI comparison ---

constexpr std::string_view kAiRules =
    "对比大模型:\n"
    "  allExistsAndSame:\n"
    "    fields: ['budget:ai_budget', 'buyer:ai_buyer', 'winner:ai_winner']\n"
    "    score: -2\n"
    "  partExistsAndSame:\n"
    "    fields: ['projectname:ai_projectname', 'agency:ai_agency', "
    "'area:ai_area']\n"
    "    score: -1\n";

// `lines` leaves out the identifier, which the loop adds through L.
struct AiCase {
  const char* name;
  Document record;
  std::int64_t want;
  std::vector<std::string> lines;
};

TEST_F(ScoringTest, AiComparison) {
  Load(kAiRules);
  // The kinds differ from the record's on purpose: the integer 100 meets "100" and 100.0, and the
  // text "1" meets the integer 1. There is no ai_area, so the area pair is never complete.
  const Value ai(Document{{"ai_budget", std::int64_t{100}},
                          {"ai_buyer", "甲单位"},
                          {"ai_winner", "乙公司"},
                          {"ai_projectname", "项目"},
                          {"ai_agency", "1"}});
  // The all-exists group counts only if its three pairs are complete: in the rows with a missing
  // winner or ai_winner, the differing budget and buyer cost nothing. The part-exists group judges
  // pair by pair. In the ext_ai_record row its budget and buyer replace the record's and match,
  // its null winner leaves the record's own in place, and only its projectname differs, for 100 -
  // 1.
  const AiCase cases[] = {
      {"no ai_zhipu: nothing compared",
       Record({{"budget", "1"}, {"buyer", "x"}, {"winner", "y"}}),
       100,
       {}},
      {"ai_zhipu null: nothing compared",
       Record({{"budget", "1"},
               {"buyer", "x"},
               {"winner", "y"},
               {"ai_zhipu", Value()}}),
       100,
       {}},
      {"all pairs present, two differ",
       Record({{"budget", "100"},
               {"buyer", "丙单位"},
               {"winner", "丁公司"},
               {"ai_zhipu", ai}}),
       96,
       {"对比大模型，字段都存在， ai_buyer 的值不一致 -2",
        "对比大模型，字段都存在， ai_winner 的值不一致 -2"}},
      {"one all-exists pair without record value disables the comparison",
       Record({{"budget", "7"},
               {"buyer", "丙单位"},
               {"winner", Value()},
               {"ai_zhipu", ai}}),
       100,
       {}},
      {"one all-exists pair without AI value disables the comparison",
       Record({{"budget", "7"},
               {"buyer", "丙单位"},
               {"winner", "丁公司"},
               {"ai_zhipu", Document{{"ai_budget", 1.0}, {"ai_buyer", "x"}}}}),
       100,
       {}},
      {"part-exists compares present pairs only; 1 and \"1\" do not differ",
       Record({{"projectname", "别的项目"},
               {"agency", std::int32_t{1}},
               {"area", "北京"},
               {"ai_zhipu", ai}}),
       99,
       {"对比大模型，部分字段存在， ai_projectname 的值不一致 -1"}},
      {"ext_ai_record wins over the record's own value",
       Record({{"budget", "1"},
               {"buyer", "丙单位"},
               {"winner", "乙公司"},
               {"projectname", "项目"},
               {"ext_ai_record", Document{{"budget", std::int32_t{100}},
                                          {"buyer", "甲单位"},
                                          {"projectname", "别的项目"},
                                          {"winner", Value()}}},
               {"ai_zhipu", ai}}),
       99,
       {"对比大模型，部分字段存在， ai_projectname 的值不一致 -1"}},
      {"ext_ai_record that is not a document is ignored",
       Record(
           {{"projectname", "项目"}, {"ext_ai_record", "x"}, {"ai_zhipu", ai}}),
       100,
       {}},
      {"ai_zhipu that is not a document: no pair is present",
       Record({{"budget", "1"},
               {"buyer", "x"},
               {"winner", "y"},
               {"projectname", "p"},
               {"ai_zhipu", "text"}}),
       100,
       {}},
      {"real and text forms compared as text",
       Record({{"budget", 100.0},
               {"buyer", "甲单位"},
               {"winner", "乙公司"},
               {"ai_zhipu", ai}}),
       100,
       {}},
  };
  for (const AiCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One Load serves the whole table, since the rules stay the same and Score clears the log
    // before each record.
    EXPECT_EQ(Score(c.record), c.want);
    std::vector<std::string> want;
    for (const std::string& l : c.lines) want.push_back(L(l));
    EXPECT_THAT(log_.Lines(), ElementsAreArray(want));
  }
}

// Only the all-exists comparison is off. The part-exists pairs are still compared, and "1" against
// "2" costs 1 point.
TEST_F(ScoringTest, WithoutAllExistsPairsTheComparisonIsOff) {
  Load(
      "对比大模型:\n"
      "  partExistsAndSame:\n"
      "    fields: ['budget:ai_budget']\n"
      "    score: -1\n");
  EXPECT_EQ(Score(Record(
                {{"budget", "1"}, {"ai_zhipu", Document{{"ai_budget", "2"}}}})),
            99);
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray(
                  {L("对比大模型，部分字段存在， ai_budget 的值不一致 -1")}));
}

// --- everything together, in the order of the steps ---

TEST_F(ScoringTest, ContributionsAreLoggedInStepOrder) {
  // The pieces are whole top-level sections, so they can be joined into one file. The site and AI
  // sections come first in it, yet the structured and gathered rules are logged first, so the
  // order is that of the scoring steps and not of the file.
  Load(std::string(kSiteRules) + std::string(kAiRules) +
       "结构化字段:\n"
       "  其他:\n"
       "    - {type: exists, score: -1, value: [winner]}\n"
       "采集字段:\n"
       "  title:\n"
       "    - {type: length, score: 2, min: 1, max: 0}\n");
  Document record = Record({{"title", "标题"},
                            {"site", "company"},
                            {"projectname", "p"},
                            {"ai_zhipu", Document{{"ai_projectname", "q"}}}});
  // winner is missing (-1), the title has 2 characters, more than 1 (+2), company is no government
  // site (-3) and the project names differ (-1), which makes 97. The all-exists pairs are
  // incomplete and add nothing.
  EXPECT_EQ(Score(record), 100 - 1 + 2 - 3 - 1);
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray({
                  L("winner 字段不存在 -1"),
                  L("title 字符串长度大于 1 2"),
                  L("非 政府采购 -3"),
                  L("对比大模型，部分字段存在， ai_projectname 的值不一致 -1"),
              }));

  // The same contributions as data: the words and points of those lines,
  // in their order, adding up to the score.
  log_.Clear();
  const ScoreDetail detail = ScoreWithContributions(ctx_, record);
  EXPECT_EQ(detail.score, 100 - 1 + 2 - 3 - 1);
  std::vector<std::string> as_lines;
  // Starts at the base of 100, which is not listed as a contribution.
  std::int64_t sum = 100;
  for (const ScoreContribution& c : detail.contributions) {
    as_lines.push_back(L(LogWords(c.what) + " " + std::to_string(c.points)));
    sum += c.points;
  }
  // ScoreWithContributions writes the log as well, so the lines rebuilt from its data can be
  // compared with those it has just logged.
  EXPECT_EQ(as_lines, log_.Lines());
  EXPECT_EQ(sum, detail.score);
}

// Rule tables are a value: tables loaded from another rule file score by
// that file, beside the first, which stay as they were.
TEST_F(ScoringTest, EachRuleTablesValueScoresByItsOwnFile) {
  Load("结构化字段:\n  其他:\n    - {type: exists, score: -1, value: [x]}\n" +
       std::string(kSiteRules));
  const std::filesystem::path other = RuleFile::Get().dir() / "other.yaml";
  {
    // The inner block closes the stream, so the text is fully written before the file is loaded.
    std::ofstream f(other);
    f << "结构化字段:\n  其他:\n    - {type: exists, score: -7, value: [x]}\n"
         "站点画像:\n  需登录网站: {score: 3}\n";
  }
  // Ties the name to the path just written; it has to precede the lookup by that name below.
  ConfigFile::PinPath("other.yaml", other);
  auto tables = std::make_shared<Tables>();
  FillSites(*tables);
  // The second context carries its own rules and tables, so nothing in it refers to `ctx_` or
  // `tables_`.
  const BatchContext other_ctx{
      .rules = *LoadRuleFile(ConfigFile::Named("other.yaml"), *tables),
      .tables = tables};
  const Document record = Record({{"site", "login-only"}});
  EXPECT_EQ(Scoring(other_ctx, record), 100 - 7 + 3);
  // Scored after the other context on the same record, and still by the first file: -1 and -11,
  // not -7 and +3.
  EXPECT_EQ(Scoring(ctx_, record), 100 - 1 - 11);
  // Fatal on failure, because the next line dereferences the optional.
  ASSERT_TRUE(tables_->structRules.has_value());
  EXPECT_EQ(tables_->structRules->at("其他").at(0).Score, -1);
  EXPECT_EQ(tables->structRules->at("其他").at(0).Score, -7);
}

TEST_F(ScoringTest, RecordWithTextIdentifierLogsTheTextAsIs) {
  Load("结构化字段:\n  其他:\n    - {type: exists, score: -1, value: [x]}\n");
  // Built without Record, which would set the fixed object identifier; for the same reason the
  // expected line is spelled out instead of using L.
  Document record{{"_id", "some-id"}};
  EXPECT_EQ(Score(record), 99);
  EXPECT_THAT(log_.Lines(),
              ElementsAreArray({std::string("some-id x 字段不存在 -1")}));
}

}  // namespace
}  // namespace prefer
