// The site profile cache against the real test store: what each loader takes
// into its table, that the tables only accumulate across batches, and the end
// log lines with the sizes of the tables.
#include "service/site_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "batch_store_fixture.h"
#include "db/handles.h"
#include "service/tables.h"

namespace prefer {
namespace {

using ::prefer::testing::DropCollection;
using ::prefer::testing::Insert;
using ::prefer::testing::LinesStartingWith;
using ::prefer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class SiteCacheTest : public ::testing::Test {
 protected:
  // initSite as a batch's start calls it, on the site store `site` (the
  // case's own unless given), into the case's tables (empty at the case's
  // start).
  bool LoadSiteTables(MongodbSim* site = nullptr) {
    BatchContext ctx;
    ctx.stores.site = site != nullptr ? site : site_.get();
    return initSite(ctx, tables_);
  }
  void SetUp() override {
    site_ = testing::OpenTestHandle("site_cache_test");
    DropAll();
  }
  void TearDown() override { DropAll(); }
  void DropAll() {
    DropCollection(*site_, "editor", "site");
    DropCollection(*site_, "editor", "site_login");
    DropCollection(*site_, "spider", "spider_compete");
  }
  void AddSite(const Document& doc) { Insert(*site_, "editor", "site", doc); }
  void AddLogin(const Document& doc) {
    Insert(*site_, "editor", "site_login", doc);
  }
  void AddCompete(const Document& doc) {
    Insert(*site_, "spider", "spider_compete", doc);
  }

  // The three end lines, sorted by table (they come in any order).
  std::vector<std::string> EndLines() {
    auto lines = log_.Lines();
    std::vector<std::string> out;
    for (const char* head :
         {"site表数据初始化结束。。。 ", "site_login表数据初始化结束。。。 ",
          "spider_compete表数据初始化结束。。。 "}) {
      auto found = LinesStartingWith(lines, head);
      EXPECT_EQ(found.size(), 1u) << head;
      out.push_back(found.empty() ? "" : found.front());
    }
    return out;
  }

  SiteTables tables_;
  // The design's names of the tables, as the scorer reads them.
  const std::unordered_map<std::string, SiteInfo>& allSite = tables_.allSite;
  const std::unordered_set<std::string>& loginSite = tables_.loginSite;
  const std::unordered_set<std::string>& delaySite = tables_.delaySite;
  std::unique_ptr<MongodbSim> site_;
  LogCapture log_;
};

TEST_F(SiteCacheTest, EmptySiteStoreReportsZeroForEveryTable) {
  LoadSiteTables();
  EXPECT_EQ(log_.Lines().front(), "开始初始化网站数据。。。");
  EXPECT_THAT(EndLines(),
              ElementsAre("site表数据初始化结束。。。 0",
                          "site_login表数据初始化结束。。。 0",
                          "spider_compete表数据初始化结束。。。 0"));
  EXPECT_TRUE(allSite.empty());
  EXPECT_TRUE(loginSite.empty());
  EXPECT_TRUE(delaySite.empty());
}

TEST_F(SiteCacheTest, SiteTableTakesTheFourFieldsAsText) {
  AddSite({{"site", "a"},
           {"site_subtype", "中央"},
           {"site_toptype", "政府采购"},
           {"type_plate", "p"},
           {"other", "ignored"}});
  // A site document without `site` lands under the empty name; kinds other
  // than text go through the text form.
  AddSite({{"site_subtype", Value(std::int32_t{7})},
           {"site_toptype", Value(true)}});
  AddSite({{"site", Value(std::int64_t{42})}});
  LoadSiteTables();

  ASSERT_EQ(allSite.size(), 3u);
  const SiteInfo& a = allSite.at("a");
  EXPECT_EQ(a.Site, "a");
  EXPECT_EQ(a.Subtype, "中央");
  EXPECT_EQ(a.Toptype, "政府采购");
  EXPECT_EQ(a.TypePlate, "p");
  const SiteInfo& unnamed = allSite.at("");
  EXPECT_EQ(unnamed.Site, "");
  EXPECT_EQ(unnamed.Subtype, "7");
  EXPECT_EQ(unnamed.Toptype, "true");
  EXPECT_EQ(unnamed.TypePlate, "");
  EXPECT_EQ(allSite.at("42").Site, "42");
  EXPECT_EQ(EndLines()[0], "site表数据初始化结束。。。 3");
}

TEST_F(SiteCacheTest, TheSiteDocumentReadLastDecidesTheProfile) {
  // Natural order on a fresh collection is insertion order on the test store
  // and on MongoDB alike.
  AddSite({{"site", "dup"}, {"site_subtype", "first"}, {"site_toptype", "t1"}});
  AddSite({{"site", "dup"}, {"site_subtype", "second"}});
  LoadSiteTables();
  ASSERT_EQ(allSite.size(), 1u);
  EXPECT_EQ(allSite.at("dup").Subtype, "second");
  // The whole profile is replaced, not merged.
  EXPECT_EQ(allSite.at("dup").Toptype, "");
}

TEST_F(SiteCacheTest, LoginSitesIncludeTheEmptyNameOfADocumentWithoutSite) {
  AddLogin({{"site", "needs-login"}});
  AddLogin({{"site", "needs-login"}});
  AddLogin({{"name", "no site field"}});
  LoadSiteTables();
  EXPECT_THAT(loginSite, UnorderedElementsAre("needs-login", ""));
  EXPECT_EQ(EndLines()[1], "site_login表数据初始化结束。。。 2");
}

TEST_F(SiteCacheTest, OnlyCompeteTrueMakesADelayedSite) {
  AddCompete({{"site", "yes"}, {"compete", Value(true)}});
  AddCompete({{"site", "false"}, {"compete", Value(false)}});
  AddCompete({{"site", "absent"}});
  AddCompete({{"site", "text"}, {"compete", "true"}});
  AddCompete({{"site", "one"}, {"compete", Value(std::int32_t{1})}});
  AddCompete({{"site", "null"}, {"compete", Value()}});
  LoadSiteTables();
  EXPECT_THAT(delaySite, UnorderedElementsAre("yes"));
  EXPECT_EQ(EndLines()[2], "spider_compete表数据初始化结束。。。 1");
}

TEST_F(SiteCacheTest, TablesAccumulateAcrossBatches) {
  AddSite({{"site", "s1"}, {"site_subtype", "old"}});
  AddLogin({{"site", "l1"}});
  AddCompete({{"site", "d1"}, {"compete", Value(true)}});
  LoadSiteTables();

  // Between the batches the store forgets everything and gains new sites.
  DropAll();
  AddSite({{"site", "s2"}});
  AddSite({{"site", "s1"}, {"site_subtype", "new"}});
  AddLogin({{"site", "l2"}});
  AddCompete({{"site", "d1"}, {"compete", Value(false)}});
  log_.Clear();
  LoadSiteTables();

  EXPECT_EQ(allSite.size(), 2u);
  EXPECT_EQ(allSite.at("s1").Subtype, "new");
  EXPECT_THAT(loginSite, UnorderedElementsAre("l1", "l2"));
  EXPECT_THAT(delaySite, UnorderedElementsAre("d1"));
  EXPECT_THAT(EndLines(),
              ElementsAre("site表数据初始化结束。。。 2",
                          "site_login表数据初始化结束。。。 2",
                          "spider_compete表数据初始化结束。。。 1"));
}

TEST_F(SiteCacheTest, ManyDocumentsAreReadAcrossCursorBatches) {
  for (int i = 0; i < 250; ++i)
    AddLogin({{"site", "site-" + std::to_string(i)}});
  LoadSiteTables();
  EXPECT_EQ(loginSite.size(), 250u);
  EXPECT_EQ(EndLines()[1], "site_login表数据初始化结束。。。 250");
}

TEST_F(SiteCacheTest,
       AStoreThatCannotBeQueriedLeavesTheTablesAndLogsTheirSizes) {
  tables_.allSite["kept"] = SiteInfo{"kept", "", "", ""};
  tables_.loginSite.insert("kept");
  // A handle whose client cannot be set up: a direct connection to two hosts.
  MongodbSim broken;
  broken.MongodbAddr = "127.0.0.1:1,127.0.0.1:2";
  broken.Size = 2;
  broken.Direct = true;
  broken.InitPool();
  log_.Clear();
  LoadSiteTables(&broken);

  EXPECT_EQ(LinesStartingWith(log_.Lines(), "mgo find err").size(), 3u);
  EXPECT_THAT(EndLines(),
              ElementsAre("site表数据初始化结束。。。 1",
                          "site_login表数据初始化结束。。。 1",
                          "spider_compete表数据初始化结束。。。 0"));
}

}  // namespace
}  // namespace prefer
