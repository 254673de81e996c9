// The site profile cache: initSite copies the site profiles of the site store
// ("editor"."site", "editor"."site_login" and the competing sites of
// "spider"."spider_compete") of a batch context's site store into the site
// tables allSite, loginSite and delaySite (tables.h) that a batch's start
// builds. The tables only accumulate. Nothing else may use the tables while
// it runs.
#ifndef PREFER_SERVICE_SITE_CACHE_H_
#define PREFER_SERVICE_SITE_CACHE_H_

#include "service/batch_context.h"
#include "service/tables.h"

namespace prefer {

// Loads the three tables of `tables` from `ctx`'s site store, each by a
// loader of its own, all three at once; returns when every loader has ended.
// The loaders write the tables on threads of their own while the caller
// waits for them. A loader whose query or fetch fails keeps what it
// read ("site load failed:" is logged); the result is then false, so the
// batch can load again before it scores with tables that lack profiles.
bool initSite(const BatchContext& ctx, SiteTables& tables);

}  // namespace prefer

#endif  // PREFER_SERVICE_SITE_CACHE_H_
