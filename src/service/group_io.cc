/*
 * Provides two ways to carry out the store steps of one duplicate group and picks one by the
 * batch's store_batching. One sends its commands step by step, so a score's result is known at
 * once. The other reads the members together in Prefetch, queues scores in StoreScore and writes
 * them in FlushScores; scores still queued when it is destroyed are not written. HandleRecord
 * makes a new object for each record it takes this far, so buffers are not shared between groups.
 */
#include "service/group_io.h"

#include <optional>
#include <string>
#include <utility>

#include "db/handles.h"
#include "mongodb/mongodb_sim.h"
#include "platform/mutex.h"
#include "service/batch_progress.h"
#include "service/collections.h"
#include "service/pool_size.h"
#include "service/scoring.h"

namespace prefer {
namespace {

// One store command per step.
class ImmediateIo final : public GroupIo {
 public:
  Gathered Gather(const GroupRef& ref) override { return GatherGroup(ref); }
  Status Prefetch(const std::vector<Document>&) override {
    return Status::Ok();
  }
  Result<Document> Complete(std::size_t, Document m) override {
    return CompleteMember(std::move(m));
  }
  std::size_t MemberTasks() override {
    return static_cast<std::size_t>(PoolSizeAtLeastOne("preferPoolSize"));
  }
  // The qualifier is needed: inside the class the plain name finds this method, which hides the
  // free function.
  bool StoreScore(const Value& id, std::int64_t score, bool) override {
    return prefer::StoreScore(id, score);
  }
  FlushedScores FlushScores() override { return {}; }
  // The two updates are separate commands: the second is sent even when the first failed, so one
  // may be stored without the other.
  Status Demote(const List& demote) override {
    Status result;
    auto [preferred_filter, preferred_update] =
        DemotePreferred(demote, NowSeconds());
    if (!Mgo_Main->Update(kBiddingCollection,
                          Value(std::move(preferred_filter)),
                          Value(std::move(preferred_update)), false, true)) {
      result.Update(Status::Error("demotion not stored"));
    }
    CountDemotions(2);
    auto [type_filter, type_update] = DemoteExtractType(demote);
    if (!Mgo_Main->Update(kBiddingCollection, Value(std::move(type_filter)),
                          Value(std::move(type_update)), false, true)) {
      result.Update(Status::Error("extracttype demotion not stored"));
    }
    return result;
  }
};

// Fewer round trips: combined reads, queued scores, one bulk write each for
// the scores and the demotions. Used by the calling thread alone (it has no
// member tasks).
class BulkIo final : public GroupIo {
 public:
  Gathered Gather(const GroupRef& ref) override {
    return GatherGroupCombined(ref);
  }
  Status Prefetch(const std::vector<Document>& members) override {
    auto completed = CompleteMembers(members);
    if (!completed.ok()) return completed.status();
    // Complete() takes its documents from here, so Prefetch must have succeeded first; with the
    // vector still empty, at(i) throws std::out_of_range.
    completed_ = std::move(*completed);
    return Status::Ok();
  }
  // `i` is the member's position in the list given to Prefetch. The document is moved out, so an
  // index can be taken only once.
  Result<Document> Complete(std::size_t i, Document) override {
    std::optional<Document>& found = completed_.at(i);
    if (!found) return Status::NotFound("bidding has no such record");
    return std::move(*found);
  }
  // Zero keeps the members on the calling thread, which completed_ relies on: no lock guards it.
  std::size_t MemberTasks() override { return 0; }
  // True means queued, not stored; a failed write shows only in the result of FlushScores.
  bool StoreScore(const Value& id, std::int64_t score, bool own) override {
    MutexLock hold(&mu_);
    scores_.push_back(BulkUpdate::ById(id, Value(ScoreUpdate(score))));
    (own ? own_queued_ : members_queued_) = true;
    return true;
  }
  FlushedScores FlushScores() override {
    MutexLock hold(&mu_);
    FlushedScores flushed;
    if (scores_.empty()) return flushed;
    const bool ok = Mgo_Main->BulkWrite(kBiddingCollection, scores_);
    // One result covers the whole bulk write, so a failure is charged to each kind that was
    // queued: with only the own score queued, a failed write gives own = false and members = true.
    flushed.own = ok || !own_queued_;
    flushed.members = ok || !members_queued_;
    // Cleared after a failed write too, so a later flush does not send these scores again.
    scores_.clear();
    own_queued_ = members_queued_ = false;
    return flushed;
  }
  Status Demote(const List& demote) override {
    // Returns before anything is built, so an empty list sends no update and counts no demotion.
    if (demote.empty()) return Status::Ok();
    auto [preferred_filter, preferred_update] =
        DemotePreferred(demote, NowSeconds());
    auto [type_filter, type_update] = DemoteExtractType(demote);
    std::vector<BulkUpdate> demotions{
        BulkUpdate::Many(Value(std::move(preferred_filter)),
                         Value(std::move(preferred_update))),
        BulkUpdate::Many(Value(std::move(type_filter)),
                         Value(std::move(type_update)))};
    CountDemotions(2);
    if (!Mgo_Main->BulkWrite(kBiddingCollection, demotions)) {
      return Status::Error("demotions not stored");
    }
    return Status::Ok();
  }

 private:
  std::vector<std::optional<Document>> completed_;
  Mutex mu_;
  std::vector<BulkUpdate> scores_ GUARDED_BY(mu_);
  bool own_queued_ GUARDED_BY(mu_) = false;
  bool members_queued_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<GroupIo> MakeGroupIo(const BatchContext& ctx) {
  if (ctx.store_batching) return std::make_unique<BulkIo>();
  return std::make_unique<ImmediateIo>();
}

}  // namespace prefer
