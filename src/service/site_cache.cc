#include "service/site_cache.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/value.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongodb_sim.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "service/collections.h"
#include "service/tables.h"

namespace prefer {
namespace {

Document Included(std::initializer_list<const char*> names) {
  Document projection;
  for (const char* name : names) projection.Set(name, Value(std::int32_t{1}));
  return projection;
}

// Hands `take` every document of db.coll that matches `filter`, read with
// `projection`. The iteration is released on every way out, also when `take`
// or the store raises. False, logged, when the query or a fetch failed: the
// table then lacks what was not read.
bool ForEachSiteDocument(MongodbSim* store, const std::string& db,
                         const std::string& coll, Document filter,
                         Document projection,
                         const std::function<void(const Document&)>& take) {
  if (store == nullptr) return true;
  ScopedMgoSess sess(*store);
  sess->DB(db).C(coll).Find(std::move(filter)).Select(std::move(projection));
  MgoIter iter = sess->Iter();
  Document doc;
  IterStep step;
  while ((step = iter.NextStep(doc)) == IterStep::kDocument) take(doc);
  if (step == IterStep::kEnd) return true;
  Log({"site load failed:", db + "." + coll, Value(iter.status().message())});
  return false;
}

// Each loader fills its own table of `tables`, from `store`.
bool LoadSites(MongodbSim* store, SiteTables& tables) {
  auto& sites = tables.allSite;
  const bool ok = ForEachSiteDocument(
      store, kSiteDb, kSiteCollection, Document{},
      Included({"site", "site_subtype", "site_toptype", "type_plate"}),
      [&sites](const Document& doc) {
        SiteInfo info{ToText(doc.Get("site")), ToText(doc.Get("site_subtype")),
                      ToText(doc.Get("site_toptype")),
                      ToText(doc.Get("type_plate"))};
        std::string name = info.Site;
        sites.insert_or_assign(std::move(name), std::move(info));
      });
  Log({"site表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(sites.size()))});
  return ok;
}

bool LoadLoginSites(MongodbSim* store, SiteTables& tables) {
  auto& sites = tables.loginSite;
  const bool ok = ForEachSiteDocument(
      store, kSiteDb, kLoginSiteCollection, Document{}, Included({"site"}),
      [&sites](const Document& doc) { sites.insert(ToText(doc.Get("site"))); });
  Log({"site_login表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(sites.size()))});
  return ok;
}

bool LoadDelaySites(MongodbSim* store, SiteTables& tables) {
  auto& sites = tables.delaySite;
  // Only the truth value true counts; false, absent or the text "true" do not.
  const bool ok = ForEachSiteDocument(
      store, kSpiderDb, kDelaySiteCollection,
      Document{{"compete", Value(true)}}, Included({"site"}),
      [&sites](const Document& doc) { sites.insert(ToText(doc.Get("site"))); });
  Log({"spider_compete表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(sites.size()))});
  return ok;
}

}  // namespace

bool initSite(const BatchContext& ctx, SiteTables& tables) {
  Log({"开始初始化网站数据。。。"});
  // The caller lends the tables to the loaders until they have joined. Each
  // loader writes only its own table, so they need no lock. A failure raised
  // inside one is logged by the guard and ends only that loader.
  MongodbSim* const store = ctx.Site();
  std::atomic<bool> all_ok{true};
  {
    std::vector<std::jthread> loaders;
    loaders.reserve(3);
    for (bool (*load)(MongodbSim*, SiteTables&) :
         {&LoadSites, &LoadLoginSites, &LoadDelaySites}) {
      loaders.emplace_back([load, store, &tables, &all_ok] {
        bool ok = false;
        if (!RunGuarded([&] { ok = load(store, tables); }) || !ok) {
          all_ok = false;
        }
      });
    }
  }  // the jthreads join here, once all three have ended
  return all_ok;
}

}  // namespace prefer
