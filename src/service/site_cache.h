// The site profile cache: initSite copies the site profiles of the site store
// ("editor"."site", "editor"."site_login" and the competing sites of
// "spider"."spider_compete") into the process-wide tables allSite, loginSite
// and delaySite of tables.h. The tables only accumulate. Call it only from the
// batch's own thread, while no worker of a batch runs.
#ifndef PREFER_SERVICE_SITE_CACHE_H_
#define PREFER_SERVICE_SITE_CACHE_H_

namespace prefer {

// Loads the three tables, each by a loader of its own, all three at once;
// returns when every loader has ended. A loader whose query or fetch fails
// keeps what it read ("site load failed:" is logged); the result is then
// false, so the batch can load again before it scores with tables that lack
// profiles.
bool initSite();

}  // namespace prefer

#endif  // PREFER_SERVICE_SITE_CACHE_H_
