// reLoadConf over a real rule file across loads: what accumulates, what is
// replaced, what stays, how rule entries bind, and which faults end the batch
// or the process.
#include "service/rule_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "rule_file_helper.h"
#include "service/tables.h"

namespace prefer {
namespace {

using ::prefer::testing::LogCapture;
using ::prefer::testing::RuleFile;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class ReLoadConfTest : public ::testing::Test {
 protected:
  // Writes the rule file and loads it into the case's tables, keeping the
  // copy loaded, as a batch's context does.
  void Load(std::string_view yaml) {
    RuleFile::Get().Set(yaml);
    rules_ = ReloadRules(*tables_, &logged_);
  }
  // A context that scores by the case's tables, as a batch's does.
  BatchContext Context() const {
    return BatchContext{
        .rules = rules_, .tables = tables_, .rule_reads = &rule_reads_};
  }
  // The tables the loads of one case build on, as each batch's start builds
  // on the last one's: empty, as at the node's start.
  std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
  std::shared_ptr<const Document> rules_;
  mutable RuleReadEpisode rule_reads_;
  LoggedRuleVersion logged_;  // as the holder of a batch's tables keeps it
};

// A missing table and a missing key both give the shared empty list, which is static so that the
// returned reference stays valid. A list that is found is a reference into the table, so it must
// not be used after the next load. To tell an empty list from a missing key, ask the table itself
// with contains.
const std::vector<Rule>& RulesOf(const std::optional<RuleTable>& table,
                                 std::string_view key) {
  static const std::vector<Rule> kNone;
  if (!table) return kNone;
  auto it = table->find(key);
  return it == table->end() ? kNone : it->second;
}

TEST_F(ReLoadConfTest, NothingIsLoadedBeforeTheFirstBatch) {
  EXPECT_TRUE(tables_->competitorSite.empty());
  EXPECT_FALSE(tables_->gatherRules.has_value());
  EXPECT_FALSE(tables_->structRules.has_value());
  EXPECT_FALSE(tables_->govSiteYes.has_value());
  EXPECT_TRUE(tables_->allExistsFields.empty());
  EXPECT_TRUE(tables_->partExistsFields.empty());
}

TEST_F(ReLoadConfTest, SecondLoadGrowsSetsReplacesRuleTablesAndSubtypeScores) {
  Load(
      "站点画像:\n"
      "  竞品网站: {list: [a, b]}\n"
      "  政府采购网站:\n"
      "    yes: {中央: 20, 默认: 5}\n"
      "采集字段:\n"
      "  title: [{type: length, score: 1, min: 2}]\n"
      "  budget: [{type: equal, score: 2, value: 0}]\n"
      "结构化字段:\n"
      "  招标: [{type: exists, score: -1, value: [buyer]}]\n"
      "对比大模型:\n"
      "  allExistsAndSame: {fields: ['budget:ai_budget', 'buyer:ai_buyer']}\n"
      "  partExistsAndSame: {fields: ['winner:ai_winner']}\n");
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("a", "b"));
  ASSERT_TRUE(tables_->gatherRules.has_value());
  EXPECT_EQ(tables_->gatherRules->size(), 2u);
  ASSERT_TRUE(tables_->govSiteYes.has_value());
  EXPECT_EQ(tables_->govSiteYes->size(), 2u);

  Load(
      "站点画像:\n"
      "  竞品网站: {list: [c]}\n"
      "采集字段:\n"
      "  detail: [{type: length, score: 5, min: 200}]\n"
      "结构化字段: {}\n"
      "对比大模型:\n"
      "  allExistsAndSame: {fields: ['buyer:ai_buyer2', "
      "'agency:ai_agency']}\n");
  // Competitor names and field pairs only grow; a pair keeps its key and
  // takes the new value.
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(tables_->allExistsFields,
              ElementsAre(Pair("agency", "ai_agency"),
                          Pair("budget", "ai_budget"),
                          Pair("buyer", "ai_buyer2")));
  EXPECT_THAT(tables_->partExistsFields,
              ElementsAre(Pair("winner", "ai_winner")));
  // The gathered rules are replaced as a whole.
  ASSERT_TRUE(tables_->gatherRules.has_value());
  ASSERT_EQ(tables_->gatherRules->size(), 1u);
  EXPECT_EQ(RulesOf(tables_->gatherRules, "detail").at(0).Min, 200);
  // An empty structured section leaves the previous rules in force.
  ASSERT_TRUE(tables_->structRules.has_value());
  EXPECT_EQ(RulesOf(tables_->structRules, "招标").at(0).Score, -1);
  // No subtype section: no table, so no subtype (默认 neither) has an entry.
  EXPECT_FALSE(tables_->govSiteYes.has_value());

  // Both sections removed: both tables stay.
  Load("站点画像:\n  竞品网站: {list: []}\n");
  EXPECT_EQ(RulesOf(tables_->gatherRules, "detail").size(), 1u);
  EXPECT_EQ(RulesOf(tables_->structRules, "招标").size(), 1u);
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("a", "b", "c"));
}

TEST_F(ReLoadConfTest, SubtypeScoresKeepTheirValuesForLaterReading) {
  Load(
      "站点画像:\n"
      "  政府采购网站:\n"
      "    yes: {中央: 20, 省级: '15', 市级: 1.5, 县级: null, 默认: 5}\n");
  ASSERT_TRUE(tables_->govSiteYes.has_value());
  EXPECT_EQ(tables_->govSiteYes->at("中央").kind(), Kind::kInt64);
  EXPECT_EQ(tables_->govSiteYes->at("省级").kind(), Kind::kText);
  EXPECT_EQ(tables_->govSiteYes->at("市级").kind(), Kind::kReal);
  EXPECT_EQ(tables_->govSiteYes->at("默认").integer(), 5);

  Load("站点画像:\n  政府采购网站:\n    yes: {}\n");
  EXPECT_FALSE(tables_->govSiteYes.has_value());
}

TEST_F(ReLoadConfTest, CompetitorListAsASingleText) {
  Load("站点画像:\n  竞品网站: {list: only-one}\n");
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("only-one"));
  Load("站点画像:\n  竞品网站: {list: ''}\n");
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("only-one"));
}

TEST_F(ReLoadConfTest, FieldPairsSplitAtEveryColon) {
  Load(
      "对比大模型:\n"
      "  partExistsAndSame:\n"
      "    fields: ['a:b:c', 'tail:', ':head', 'dup:first', 'dup:second', "
      "'x:']\n");
  EXPECT_THAT(tables_->partExistsFields,
              ElementsAre(Pair("", "head"), Pair("a", "b"),
                          Pair("dup", "second"), Pair("tail", ""),
                          Pair("x", "")));
}

TEST_F(ReLoadConfTest, PairWithoutColonAbandonsTheLoadAfterThePairsBeforeIt) {
  for (const char* bad : {"'nocolon'", "''"}) {
    SCOPED_TRACE(bad);
    tables_ = std::make_shared<Tables>();
    RuleFile::Get().Set(
        std::string("站点画像:\n  政府采购网站: {yes: {默认: 1}}\n"
                    "对比大模型:\n"
                    "  allExistsAndSame: {fields: ['a:1', ") +
        bad + ", 'b:2']}\n");
    EXPECT_THROW(reLoadConf(*tables_), RuleFileError);
    EXPECT_THAT(tables_->allExistsFields, ElementsAre(Pair("a", "1")));
    // The later steps did not run.
    EXPECT_FALSE(tables_->govSiteYes.has_value());
  }
}

TEST_F(ReLoadConfTest, RuleEntriesBindTheirFieldsInAnyLetterCase) {
  Load(
      "采集字段:\n"
      "  f:\n"
      "    - {Type: equal, Score: 1, Min: 2, Max: 3, DataType: string, Value: "
      "v}\n"
      "    - {TYPE: equal, SCORE: 4, data_type: int, value: 1}\n"
      "    - {type: equal, score: 5, Data Type: x, value: '1'}\n"
      "    - {type: equal, score: '6', data-type: y, value: 1.5}\n"
      "    - {type: equal, value: true, other: ignored}\n"
      "    - {type: equal, score: 8, value: null}\n"
      "    - {type: equal, score: 9}\n"
      "    - {type: equal, score: abc, min: [1], value: [1, x], Value: {k: "
      "1}}\n");
  const std::vector<Rule>& rules = RulesOf(tables_->gatherRules, "f");
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[0].Type, "equal");
  EXPECT_EQ(rules[0].Score, 1);
  EXPECT_EQ(rules[0].Min, 2);
  EXPECT_EQ(rules[0].Max, 3);
  EXPECT_EQ(rules[0].DataType, "string");
  EXPECT_EQ(rules[0].Value.text(), "v");
  EXPECT_EQ(rules[1].Score, 4);
  EXPECT_EQ(rules[1].DataType, "int");
  EXPECT_EQ(rules[1].Value.kind(), Kind::kInt64);
  EXPECT_EQ(rules[1].Value.integer(), 1);
  EXPECT_EQ(rules[2].DataType, "x");
  EXPECT_EQ(rules[2].Value.kind(), Kind::kText);
  EXPECT_EQ(rules[2].Value.text(), "1");
  EXPECT_EQ(rules[3].Score, 6);
  EXPECT_EQ(rules[3].DataType, "y");
  EXPECT_EQ(rules[3].Value.kind(), Kind::kReal);
  EXPECT_EQ(rules[3].Value.real(), 1.5);
  EXPECT_EQ(rules[4].Score, 0);
  EXPECT_EQ(rules[4].Value.kind(), Kind::kBool);
  EXPECT_TRUE(rules[4].Value.boolean());
  EXPECT_TRUE(rules[5].Value.is_absent());
  EXPECT_EQ(rules[5].Score, 8);
  EXPECT_TRUE(rules[6].Value.is_absent());
  // Values that do not convert leave their zero value; the exact key wins.
  EXPECT_EQ(rules[7].Score, 0);
  EXPECT_EQ(rules[7].Min, 0);
  ASSERT_TRUE(rules[7].Value.is_document());
}

TEST_F(ReLoadConfTest, RuleListShapes) {
  Load(
      "结构化字段:\n"
      "  single: {type: exists, score: 1, value: [a]}\n"
      "  empty: []\n"
      "  none:\n"
      "  with_null: [null, {type: exists, score: 2}, ~]\n");
  ASSERT_TRUE(tables_->structRules.has_value());
  EXPECT_EQ(RulesOf(tables_->structRules, "single").size(), 1u);
  EXPECT_EQ(RulesOf(tables_->structRules, "single")[0].Score, 1);
  // An empty list is a list without rules; null is no list at all.
  EXPECT_TRUE(tables_->structRules->contains("empty"));
  EXPECT_TRUE(RulesOf(tables_->structRules, "empty").empty());
  EXPECT_FALSE(tables_->structRules->contains("none"));
  EXPECT_EQ(RulesOf(tables_->structRules, "with_null").size(), 1u);
  EXPECT_EQ(RulesOf(tables_->structRules, "with_null")[0].Score, 2);
}

TEST_F(ReLoadConfTest, RuleOrderIsTheFileOrder) {
  Load(
      "采集字段:\n"
      "  f:\n"
      "    - {type: a, score: 3}\n"
      "    - {type: b, score: 1}\n"
      "    - {type: c, score: 2}\n");
  const std::vector<Rule>& rules = RulesOf(tables_->gatherRules, "f");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Type, "a");
  EXPECT_EQ(rules[1].Type, "b");
  EXPECT_EQ(rules[2].Type, "c");
}

TEST_F(ReLoadConfTest, MissingRuleFileAbandonsTheLoad) {
  Load("站点画像:\n  竞品网站: {list: [kept]}\n");
  RuleFile::Get().Remove();
  try {
    reLoadConf(*tables_);
    ADD_FAILURE() << "reLoadConf returned normally";
  } catch (const ConfigError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("rule.yaml"));
    EXPECT_THAT(e.what(), ::testing::HasSubstr(RuleFile::Get().dir().string()));
  }
  EXPECT_THAT(tables_->competitorSite, UnorderedElementsAre("kept"));
}

TEST_F(ReLoadConfTest, UnparsableRuleFileAbandonsTheLoad) {
  Load("站点画像:\n  竞品网站: {list: [kept]}\n");
  RuleFile::Get().WriteAtomically("站点画像: [unclosed\n");
  RuleFile::WaitFor([] { return !ConfigFile::Named("rule.yaml").Root().ok(); });
  EXPECT_THROW(reLoadConf(*tables_), ConfigError);
}

TEST_F(ReLoadConfTest, PerRecordReadsFollowTheFileAndFallBackWhenItBreaks) {
  Load(
      "站点画像:\n"
      "  需登录网站: {score: -3}\n"
      "  政府采购网站: {topType: 政府采购}\n");
  const BatchContext ctx = Context();
  EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), -3);
  EXPECT_EQ(RuleReader(ctx).Text("站点画像.政府采购网站.topType"), "政府采购");
  EXPECT_EQ(RuleReader(ctx).Int("站点画像.竞品网站.score"), 0);
  EXPECT_EQ(RuleReader(ctx).Text("站点画像.竞品网站.score"), "");

  RuleFile::Get().Set("站点画像:\n  需登录网站: {score: '-9'}\n");
  EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), -9);

  // The file goes away mid-batch: the copy read at the batch's start stands
  // in, and the fallback is logged once, not per read.
  LogCapture log;
  RuleFile::Get().Remove();
  EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), -3);
  EXPECT_EQ(RuleReader(ctx).Text("站点画像.政府采购网站.topType"), "政府采购");
  EXPECT_EQ(log.Lines().size(), 1u);

  RuleFile::Get().Set("站点画像:\n  需登录网站: {score: 4}\n");
  EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), 4);
}

// The episode of an unreadable file is the file's, not a batch's: a batch
// whose reads found the file gone logs that once, and the batch that next
// reads it (here after a reload into new tables) logs its return, once.
TEST_F(ReLoadConfTest, AnUnreadableFileEpisodeSpansBatches) {
  Load("站点画像:\n  需登录网站: {score: -3}\n");
  const BatchContext first = Context();
  LogCapture log;
  RuleFile::Get().Remove();
  EXPECT_EQ(RuleReader(first).Int("站点画像.需登录网站.score"), -3);
  EXPECT_EQ(RuleReader(first).Int("站点画像.需登录网站.score"), -3);

  tables_ = std::make_shared<Tables>(*tables_);  // the next batch's start
  Load("站点画像:\n  需登录网站: {score: 6}\n");
  const BatchContext next = Context();
  EXPECT_EQ(RuleReader(next).Int("站点画像.需登录网站.score"), 6);
  EXPECT_EQ(RuleReader(next).Int("站点画像.需登录网站.score"), 6);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("rule.yaml read error"));
  EXPECT_EQ(lines[1],
            "rule.yaml can be read again; scoring with its current content");
}

// An empty rule file, one of comments only, and one whose top level is not a
// mapping cannot be told from a file caught half-written: each is unreadable,
// like a missing file. Per-record reads fall back on the batch's copy, with
// one line when that starts and one when it ends.
TEST_F(ReLoadConfTest, EmptyOrNonMappingRuleFilesAreUnreadable) {
  const char* const kUnreadable[] = {"", "  \n", "# only a comment\n",
                                     "- a\n- b\n", "just text\n"};
  for (const char* text : kUnreadable) {
    SCOPED_TRACE(std::string("rule.yaml: \"") + text + "\"");
    Load("站点画像:\n  需登录网站: {score: -3}\n");
    const BatchContext ctx = Context();
    LogCapture log;
    RuleFile::Get().WriteAtomically(text);
    RuleFile::WaitFor([] {
      const auto root = ConfigFile::Named("rule.yaml").Root();
      return !root.ok() || (*root)->empty();
    });
    EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), -3);
    EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), -3);
    EXPECT_THROW(reLoadConf(*tables_), ConfigError);
    RuleFile::Get().Set("站点画像:\n  需登录网站: {score: 5}\n");
    EXPECT_EQ(RuleReader(ctx).Int("站点画像.需登录网站.score"), 5);
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("rule.yaml read error"));
    EXPECT_THAT(log.Lines()[1],
                ::testing::HasSubstr("rule.yaml can be read again"));
  }
}

TEST_F(ReLoadConfTest, TheShippedSampleRuleFileLoads) {
  const std::string sample = ::prefer::testing::ReadFile(
      ::prefer::testing::SourceDir() / "data/sample/rule.yaml");
  ASSERT_FALSE(sample.empty());
  Load(sample);
  EXPECT_FALSE(tables_->competitorSite.empty());
  ASSERT_TRUE(tables_->gatherRules.has_value());
  EXPECT_FALSE(tables_->gatherRules->empty());
  ASSERT_TRUE(tables_->structRules.has_value());
  EXPECT_TRUE(tables_->structRules->contains("其他"));
  ASSERT_TRUE(tables_->govSiteYes.has_value());
  EXPECT_TRUE(tables_->govSiteYes->contains("默认"));
  EXPECT_FALSE(tables_->allExistsFields.empty());
}

// A section that cannot be turned into rules ends the process with the
// fatal log line.
struct FatalCase {
  const char* yaml;
  // EXPECT_EXIT looks for this as a regular expression in the child's stderr, so a part of the
  // fatal line is enough.
  const char* line;
};

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, so the suffix matters.
class ReLoadConfDeathTest : public ReLoadConfTest {};

TEST_F(ReLoadConfDeathTest, UnconvertibleRuleSectionsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase cases[] = {
      {"采集字段: text\n",
       "采集字段 scan error 采集字段 is a text, not a mapping"},
      {"采集字段: [1, 2]\n", "采集字段 scan error"},
      {"采集字段:\n  title: 5\n",
       "采集字段 scan error 采集字段.title is an integer"},
      {"采集字段:\n  title: [{type: equal}, text]\n",
       "采集字段 scan error 采集字段.title: entry 1 is a text, not a mapping"},
      {"结构化字段:\n  招标: [[1]]\n", "结构化字段 scan error"},
      {"结构化字段: 7\n", "结构化字段 scan error"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    RuleFile::Get().Set(c.yaml);
    EXPECT_EXIT(reLoadConf(*tables_), ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace prefer

namespace prefer {
namespace {

// Loading is linear in the file's size: a 100,000-entry mapping of site
// subtypes, and a 100,000-name competitor list, each load in a small fraction
// of the time a quadratic step took (tens of seconds). The bound is loose on
// purpose (a loaded machine, sanitizers); the figures printed are the measure.
TEST_F(ReLoadConfTest, AHundredThousandEntriesLoadInWellUnderASecond) {
  constexpr int kEntries = 100000;
  std::string yes = "站点画像:\n  政府采购网站:\n    topType: 政府采购\n    yes:\n";
  for (int i = 0; i < kEntries; ++i)
    yes += "      sub" + std::to_string(i) + ": " + std::to_string(i % 7) + "\n";
  std::string list = "站点画像:\n  竞品网站:\n    list:\n";
  for (int i = 0; i < kEntries; ++i)
    list += "      - site" + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    const std::string& yaml;
  };
  for (const Case c : {Case{"政府采购网站.yes mapping", yes},
                       Case{"竞品网站.list list", list}}) {
    SCOPED_TRACE(c.what);
    tables_ = std::make_shared<Tables>();
    RuleFile::Get().Set(c.yaml);
    // Timed from the parse on: the file as a batch finds it after an edit.
    ConfigFile::Named("rule.yaml").Drop();
    const auto start = std::chrono::steady_clock::now();
    rules_ = ReloadRules(*tables_);
    const double seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    std::printf("%s of %d entries: loaded in %.3f s\n", c.what, kEntries,
                seconds);
    EXPECT_LT(seconds, 10.0);
  }
  // The last load kept the competitors; the mapping before it loaded whole.
  EXPECT_EQ(tables_->competitorSite.size(), static_cast<std::size_t>(kEntries));
  Load(yes);
  ASSERT_TRUE(tables_->govSiteYes.has_value());
  EXPECT_EQ(tables_->govSiteYes->size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(ToInt(tables_->govSiteYes->at("sub99999")), 99999 % 7);
}

// Values a batch reads otherwise than written, one per kind: each found
// with its key path, the file loaded as it is.
TEST(RuleMisreadingsTest, EachKindIsFoundWithItsKeyPath) {
  struct Case {
    const char* text;
    const char* key;
    const char* says;
  } cases[] = {
      {"采集字段:\n  t: [{type: equal, value: a, score: 1}]\n采集字段: {}\n",
       "采集字段", "written 2 times"},
      {"采集字段: {}\n", "采集字段", "empty mapping"},
      {"采集字段:\n", "采集字段", "is null"},
      {"站点画像:\n", "站点画像", "is null"},
      {"采集字段:\n  t:\n    - {type: equal, Type: length, score: 1}\n",
       "采集字段.t.0.type", "reads \"Type\""},
      {"采集字段:\n  t:\n    - {type: equal, value: a}\n", "采集字段.t.0",
       "no score"},
      {"采集字段:\n  t:\n    - null\n", "采集字段.t.0", "skips it"},
      {"采集字段:\n  t:\n    - {type: equal, value: {a: 1}, score: 1}\n",
       "采集字段.t.0.value", "is a mapping"},
      {"采集字段:\n  t:\n    - {type: exists, value: 7, score: 1}\n",
       "采集字段.t.0.value", "looks for \"7\""},
      {"站点画像:\n  竞品网站:\n    list: [1]\n    score: 1\n",
       "站点画像.竞品网站.list.0", "site name \"1\""},
      {"站点画像:\n  政府采购网站:\n    topType: 5\n",
       "站点画像.政府采购网站.topType", "the text \"5\""},
      {"站点画像:\n  需登陆网站:\n    score: 1\n", "站点画像.需登陆网站",
       "did you mean \"需登录网站\""},
      {"对比大模型:\n  allExistsAndSame:\n    fields: [\"a:b:c\"]\n    "
       "score: 1\n",
       "对比大模型.allExistsAndSame.fields.0", "more than one colon"},
      {"对比大模型:\n  allExistsAndSame:\n    fields: [\"a:\"]\n    score: "
       "1\n",
       "对比大模型.allExistsAndSame.fields.0", "empty side"},
      {"对比大模型:\n  allExistsAndSame:\n    fields: a:b\n    score: 1\n",
       "对比大模型.allExistsAndSame.fields", "not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RuleFile::Get().Set(c.text);
    Result<std::shared_ptr<const Document>> root =
        ConfigFile::Named("rule.yaml").Root();
    ASSERT_TRUE(root.ok()) << root.status().message();
    bool found = false;
    std::string all;
    for (const RuleMisreading& m : FindRuleMisreadings(**root, c.text)) {
      all += m.key + ": " + m.message + "\n";
      found = found || (m.key == c.key &&
                        m.message.find(c.says) != std::string::npos);
    }
    EXPECT_TRUE(found) << all;
  }
  // The sample file reads as written.
  RuleFile::Get().Set(
      "采集字段:\n  t:\n    - {type: equal, value: a, score: 1}\n");
  EXPECT_TRUE(FindRuleMisreadings(**ConfigFile::Named("rule.yaml").Root(),
                                  "")
                  .empty());
}

// The node logs each misreading at the first batch that reads a version of
// the file, and not again for the same version.
TEST_F(ReLoadConfTest, MisreadingsAreLoggedOncePerVersion) {
  LogCapture log;
  auto count = [&] {
    int n = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("rule.yaml: 采集字段.t.0: has no score") !=
          std::string::npos)
        ++n;
    }
    return n;
  };
  Load("采集字段:\n  t:\n    - {type: equal, value: a}\n");
  EXPECT_EQ(count(), 1);
  rules_ = ReloadRules(*tables_, &logged_);  // the same version
  EXPECT_EQ(count(), 1);
  Load("采集字段:\n  t:\n    - {type: equal, value: b}\n");
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace prefer
