#include "service/site_cache.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/value.h"
#include "db/handles.h"
#include "mongodb/mgo_sess.h"
#include "mongodb/mongodb_sim.h"
#include "platform/guard.h"
#include "platform/log.h"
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
// or the store raises.
void ForEachSiteDocument(const std::string& db, const std::string& coll,
                         Document filter, Document projection,
                         const std::function<void(const Document&)>& take) {
  MongodbSim* store = Mgo_Site;
  if (store == nullptr) return;
  ScopedMgoSess sess(*store);
  sess->DB(db).C(coll).Find(std::move(filter)).Select(std::move(projection));
  MgoIter iter = sess->Iter();
  Document doc;
  while (iter.Next(doc)) take(doc);
}

void LoadSites() {
  ForEachSiteDocument(
      "editor", "site", Document{},
      Included({"site", "site_subtype", "site_toptype", "type_plate"}),
      [](const Document& doc) {
        SiteInfo info{ToText(doc.Get("site")), ToText(doc.Get("site_subtype")),
                      ToText(doc.Get("site_toptype")),
                      ToText(doc.Get("type_plate"))};
        std::string name = info.Site;
        allSite.insert_or_assign(std::move(name), std::move(info));
      });
  Log({"site表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(allSite.size()))});
}

void LoadLoginSites() {
  ForEachSiteDocument(
      "editor", "site_login", Document{}, Included({"site"}),
      [](const Document& doc) { loginSite.insert(ToText(doc.Get("site"))); });
  Log({"site_login表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(loginSite.size()))});
}

void LoadDelaySites() {
  // Only the truth value true counts; false, absent or the text "true" do not.
  ForEachSiteDocument(
      "spider", "spider_compete", Document{{"compete", Value(true)}},
      Included({"site"}),
      [](const Document& doc) { delaySite.insert(ToText(doc.Get("site"))); });
  Log({"spider_compete表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(delaySite.size()))});
}

}  // namespace

void initSite() {
  Log({"开始初始化网站数据。。。"});
  // Each loader writes only its own table, so they need no lock. A failure
  // raised inside one is logged by the guard and ends only that loader.
  std::vector<std::jthread> loaders;
  loaders.reserve(3);
  for (void (*load)() : {&LoadSites, &LoadLoginSites, &LoadDelaySites}) {
    loaders.emplace_back([load] { RunGuarded(load); });
  }
}  // the jthreads join here: initSite returns once all three have ended

}  // namespace prefer
