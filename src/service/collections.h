// The names of the store collections (and the site profiles' databases) the
// service reads and writes, as the stores hold them. Constants only.
#ifndef PREFER_SERVICE_COLLECTIONS_H_
#define PREFER_SERVICE_COLLECTIONS_H_

namespace prefer {

// Main store: the tender notices, and the log of changes of a group's
// preferred record.
inline constexpr const char kBiddingCollection[] = "bidding";
inline constexpr const char kPreferLogCollection[] = "bidding_prefer_log";
// Main store: the downstream stage's records of the ranges it has indexed
// (the readiness record a batch waits for).
inline constexpr const char kProcessingIdsCollection[] =
    "bidding_processing_ids";

// Extract store: the two collections of extraction results, in the order
// a record's extraction result is looked up (the first that has one wins).
inline constexpr const char* const kExtractCollections[] = {"result_20220219",
                                                            "result_20220218"};

// Site store: site profiles and login sites (database "editor"), sites of
// delayed collection (database "spider").
inline constexpr const char kSiteDb[] = "editor";
inline constexpr const char kSiteCollection[] = "site";
inline constexpr const char kLoginSiteCollection[] = "site_login";
inline constexpr const char kSpiderDb[] = "spider";
inline constexpr const char kDelaySiteCollection[] = "spider_compete";

}  // namespace prefer

#endif  // PREFER_SERVICE_COLLECTIONS_H_
