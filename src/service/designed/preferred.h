// Duplicate-group preference: after a record has been scored, Preferred
// gathers its duplicate group from the extract store, completes and scores
// every other member, marks the best-scoring record as preferred in
// "bidding", demotes the members that were preferred before and logs every
// change of the preferred record in "bidding_prefer_log".
//
// Many calls may run at once (one per batch worker); each owns its state and
// its member pool. Calls for the same group run one after another under the
// group's lock in GroupLocks(ctx), from the gathering to the last demotion: two
// calls that each read "no previous preferred" and each mark their own
// winner would otherwise leave a group with none or two preferred records.
// Each later call sees the earlier call's mark through its previous-preferred
// lookup, so the group's log records form a chain.
//
// The outcome belongs to the group, not to the call: every member is
// completed from its extraction as the batch completes its own record, the
// candidates are weighed by their data alone (score, then identifier), and
// the fallbacks for a group with nothing marked yet come from the group's
// head. Every call for a group reaches the same preferred record, whichever
// member calls and in whatever order the calls come, and a group processed
// again over unchanged data writes nothing new.
//
// Why the group locks cannot deadlock: a thread holds at most one group lock
// and takes it before anything else of the call; while it holds the lock it
// waits only for its own lookup and member tasks, which run on the leaf pool,
// never take a group lock and never wait for a batch worker. A batch worker
// waiting for a group lock blocks only itself; the holder needs no batch
// worker to finish.
#ifndef PREFER_SERVICE_DESIGNED_PREFERRED_H_
#define PREFER_SERVICE_DESIGNED_PREFERRED_H_

#include <cstdint>

#include "common/status.h"
#include "common/value.h"
#include "platform/keyed_mutex.h"
#include "service/batch_context.h"

namespace prefer {

// The locks of duplicate groups, by group key (the head's identifier text
// for a duplicate, the record's own otherwise): the node's, lent through
// `ctx`, or the process's own for a context without them.
KeyedMutex& GroupLocks(const BatchContext& ctx);

// Holds the lock of `record`'s group until the guard goes.
[[nodiscard]] KeyedMutex::Guard LockGroup(const BatchContext& ctx,
                                          const Document& record);

// Resolves the duplicate group of `record` (a merged bidding record; only
// `_id`, `repeat` and `repeat_id` are read) whose score `score` has just been
// stored, with the designed store commands: the group and head lookups
// apart, each member completed and its score stored by a member task
// ("preferPoolSize" of the main configuration, read on every call; below 1
// it runs with 1), the previous-preferred lookup, the log record, the mark
// and the two demotions apart. All outcomes are stored or logged. Takes the
// group's lock for the whole call.
// Failed when a store read or write failed. A failed group or head lookup,
// member completion or previous-preferred lookup ends the call before any
// log record, mark or demotion (a decision on part of the group could leave
// it with two preferred records); a failed log record or mark ends it before
// the demotions; a failed member score or demotion is reported after the
// remaining writes. Calling again later is safe: a call decides from the
// state it reads, and a change whose log record was written before the
// failure finds it there and writes no second one.
Status Preferred(const BatchContext& ctx, const Document& record,
                 std::int64_t score);

// Preferred for a caller that already holds the group's lock (`group`: the
// batch worker holds it across its own score too, so that no other call of
// the group stores a score between that score and this decision).
// REQUIRES: `group` is LockGroup(ctx, record).
Status PreferredLocked(const BatchContext& ctx, const Document& record,
                       std::int64_t score, const KeyedMutex::Guard& group);

}  // namespace prefer

#endif  // PREFER_SERVICE_DESIGNED_PREFERRED_H_
