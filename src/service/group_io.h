// GroupIo: how the preference step of one record reads its duplicate group
// and sends its writes, one store command per step as the node was designed:
// the group and head lookups apart, each member completed and its score
// stored by a member task ("preferPoolSize" at once), the two demotions
// apart. The step itself (preferred.cc) is written against this interface.
// With "storeBatching" a batch does not process records one by one: it
// resolves a chunk at a time (range_chunk.h). One object per call: the
// calling thread and its member tasks use it while the caller holds the
// group's lock.
#ifndef PREFER_SERVICE_GROUP_IO_H_
#define PREFER_SERVICE_GROUP_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "service/batch_context.h"
#include "service/preference_steps.h"

namespace prefer {

// What sending the queued scores came to.
struct FlushedScores {
  bool own = true;      // the record's own score, when it was queued
  bool members = true;  // the members' scores
};

class GroupIo {
 public:
  virtual ~GroupIo() = default;

  // The group's extract documents (GatherGroup's order and failures).
  virtual Gathered Gather(const GroupRef& ref) = 0;
  // Readies the completion of `members`. Failed, with the store's text, when
  // a read made for it failed.
  virtual Status Prefetch(const std::vector<Document>& members) = 0;
  // Member `i` of the prefetched list, `m`, completed (CompleteMember: not
  // found when "bidding" has no such record, unavailable when it could not
  // be read).
  virtual Result<Document> Complete(std::size_t i, Document m) = 0;
  // How many members are completed and scored at once on member tasks; 0:
  // one after another on the calling thread.
  virtual std::size_t MemberTasks() = 0;
  // Stores `score` as `prefer_score` of the record with `_id` value `id`, or
  // queues it for FlushScores; `own` when it is the calling record's. False
  // when it was sent and not stored (the store logged why).
  virtual bool StoreScore(const Value& id, std::int64_t score,
                          bool own = false) = 0;
  // Sends what StoreScore queued; nothing when nothing is queued.
  virtual FlushedScores FlushScores() = 0;
  // Both demotions of `demote`. Failed when either was not stored; the
  // second is sent whatever became of the first.
  virtual Status Demote(const List& demote) = 0;
};

// The way `ctx` chose for its batch, on `ctx`'s stores; `ctx` must outlive
// the object.
std::unique_ptr<GroupIo> MakeGroupIo(const BatchContext& ctx);

}  // namespace prefer

#endif  // PREFER_SERVICE_GROUP_IO_H_
