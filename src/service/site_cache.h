// The site profile cache: initSite copies the site profiles of the site store
// ("editor"."site", "editor"."site_login" and the competing sites of
// "spider"."spider_compete") of a batch context's site store into the
// process-wide tables allSite, loginSite and delaySite of tables.h. The
// tables only accumulate. Call it only under the table writer's role: from
// the batch's own thread, while no worker of a batch runs.
#ifndef PREFER_SERVICE_SITE_CACHE_H_
#define PREFER_SERVICE_SITE_CACHE_H_

#include "service/batch_context.h"
#include "service/tables.h"

namespace prefer {

// Loads the three tables from `ctx`'s site store, each by a loader of its
// own, all three at once; returns when every loader has ended. The loaders
// write the tables on threads of their own while the caller, holding the
// role, waits for them. A loader whose query or fetch fails keeps what it
// read ("site load failed:" is logged); the result is then false, so the
// batch can load again before it scores with tables that lack profiles.
bool initSite(const BatchContext& ctx) REQUIRES(tableWriter);

}  // namespace prefer

#endif  // PREFER_SERVICE_SITE_CACHE_H_
