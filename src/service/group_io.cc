/*
 * Passes each preference step straight to the store or to a shared helper, so nothing is held back
 * between calls. Failures therefore surface in the call that caused them, not at a later flush.
 * The one field is a reference that is never reassigned, so member tasks share the object without
 * a lock here.
 */
#include "service/group_io.h"

#include <optional>
#include <string>
#include <utility>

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
  explicit ImmediateIo(const BatchContext& ctx) : ctx_(ctx) {}

  Gathered Gather(const GroupRef& ref) override {
    return GatherGroup(ctx_, ref);
  }
  // Nothing to ready: each Complete does its own read of "bidding".
  Status Prefetch(const std::vector<Document>&) override {
    return Status::Ok();
  }
  Result<Document> Complete(std::size_t, Document m) override {
    return CompleteMember(ctx_, std::move(m));
  }
  std::size_t MemberTasks() override {
    return static_cast<std::size_t>(PoolSizeAtLeastOne("preferPoolSize"));
  }
  bool StoreScore(const Value& id, std::int64_t score, bool) override {
    // Qualified because the member of the same name hides the namespace function.
    return prefer::StoreScore(ctx_, id, score);
  }
  // The defaults, both true, fit an empty queue; a failed score was already reported by
  // StoreScore.
  FlushedScores FlushScores() override { return {}; }
  Status Demote(const List& demote) override {
    Status result;
    auto [preferred_filter, preferred_update] =
        DemotePreferred(demote, NowSeconds());
    if (!ctx_.Main()->Update(kBiddingCollection,
                             Value(std::move(preferred_filter)),
                             Value(std::move(preferred_update)), false, true)) {
      result.Update(Status::Error("demotion not stored"));
    }
    CountDemotions(2);
    // Sent second because the first update also sets extracttype to -1 on the records it matches;
    // this one then matches just those still at 1, such as a member with extracttype 1 but
    // isprefer -1.
    auto [type_filter, type_update] = DemoteExtractType(demote);
    if (!ctx_.Main()->Update(kBiddingCollection, Value(std::move(type_filter)),
                             Value(std::move(type_update)), false, true)) {
      result.Update(Status::Error("extracttype demotion not stored"));
    }
    return result;
  }

 private:
  const BatchContext& ctx_;
};

}  // namespace

std::unique_ptr<GroupIo> MakeGroupIo(const BatchContext& ctx) {
  return std::make_unique<ImmediateIo>(ctx);
}

}  // namespace prefer
