#include "service/site_cache.h"

#include <atomic>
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
bool ForEachSiteDocument(const std::string& db, const std::string& coll,
                         Document filter, Document projection,
                         const std::function<void(const Document&)>& take) {
  MongodbSim* store = Mgo_Site;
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

bool LoadSites() {
  const bool ok = ForEachSiteDocument(
      kSiteDb, kSiteCollection, Document{},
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
  return ok;
}

bool LoadLoginSites() {
  const bool ok = ForEachSiteDocument(
      kSiteDb, kLoginSiteCollection, Document{}, Included({"site"}),
      [](const Document& doc) { loginSite.insert(ToText(doc.Get("site"))); });
  Log({"site_login表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(loginSite.size()))});
  return ok;
}

bool LoadDelaySites() {
  // Only the truth value true counts; false, absent or the text "true" do not.
  const bool ok = ForEachSiteDocument(
      kSpiderDb, kDelaySiteCollection, Document{{"compete", Value(true)}},
      Included({"site"}),
      [](const Document& doc) { delaySite.insert(ToText(doc.Get("site"))); });
  Log({"spider_compete表数据初始化结束。。。",
       Value(static_cast<std::int64_t>(delaySite.size()))});
  return ok;
}

}  // namespace

bool initSite() {
  Log({"开始初始化网站数据。。。"});
  // Each loader writes only its own table, so they need no lock. A failure
  // raised inside one is logged by the guard and ends only that loader.
  std::atomic<bool> all_ok{true};
  {
    std::vector<std::jthread> loaders;
    loaders.reserve(3);
    for (bool (*load)() : {&LoadSites, &LoadLoginSites, &LoadDelaySites}) {
      loaders.emplace_back([load, &all_ok] {
        bool ok = false;
        if (!RunGuarded([&] { ok = load(); }) || !ok) all_ok = false;
      });
    }
  }  // the jthreads join here, once all three have ended
  return all_ok;
}

}  // namespace prefer
