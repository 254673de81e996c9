#include "service/chunked/chunk_slices.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "common/status.h"
#include "mongodb/mongodb_sim.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/stop_request.h"
#include "service/batch_progress.h"
#include "service/chunked/range_chunk.h"
#include "service/collections.h"
#include "service/range_resume.h"
#include "service/range_walk.h"
#include "service/tables.h"

namespace prefer {
namespace {

// Where the chunk walk of `query` starts: after the resume point of the
// range's earlier run, when one was recorded and lies inside the range
// (logged), else at the range's beginning (nullopt).
std::optional<Value> ResumePoint(const Document& query,
                                 const RangeResume* resume) {
  if (resume == nullptr || resume->after.empty()) return std::nullopt;
  const Value& id = query.Get("_id");
  if (!id.is_document() || !id.document().Holds("$gte") ||
      !id.document().Holds("$lte")) {
    return std::nullopt;
  }
  const std::optional<ObjectId> after = ParseObjectId(resume->after);
  const std::string first = BsonIdToSId(id.document().Get("$gte"));
  if (!after || resume->after < first) {
    Log({"resume point", Value(resume->after),
         "is not inside the range: the range starts from its beginning"});
    return std::nullopt;
  }
  Log({"range resumes after its last finished chunk: records after",
       Value(resume->after), "are processed, the ones up to it were done "
       "before the restart"});
  return Value(*after);
}

class ChunkSlices final : public SliceStrategy {
 public:
  explicit ChunkSlices(const BatchContext& ctx)
      : ctx_(ctx), limits_(ChunkLimitsFromConfig()) {}

  std::optional<Value> StartAfter(const Document& query) override {
    std::optional<Value> last = ResumePoint(query, ctx_.resume);
    if (last) NoteBatchResumedAfter(BsonIdToSId(*last));
    return last;
  }

  void Open(const Document& query, const std::optional<Value>& last) override {
    query_ = &query;
    last_ = last;
  }

  // The next chunk: at most "chunkSize" records after the last one handed
  // out, cut at the byte bound; the rest is read again with the next chunk.
  Result<std::vector<Document>> Next() override {
    Result<std::vector<Document>> read =
        ReadRangeChunk(ctx_, *query_, last_, limits_.records);
    if (!read.ok()) return read.status();
    read->resize(ChunkPrefix(*read, limits_));
    if (!read->empty()) last_ = read->back().Get("_id");
    return read;
  }

  // The chunk's resume point is recorded before its records count as done:
  // a range shown done up to a chunk resumes after it.
  void Process(std::vector<Document> slice,
               const std::string& last_id) override {
    Resolve(std::move(slice), limits_, [&] { RecordResumePoint(last_id); });
  }

  // The resume point moves only while nothing before it waits for a retry:
  // a failed record of this chunk or of an earlier one holds it.
  void RecordResumePoint(const std::string& last_id) {
    const RangeResume* resume = ctx_.resume;
    if (!failed_.empty() || resume == nullptr || !resume->save_point) return;
    const Status s = resume->save_point(last_id);
    if (!s.ok() && !record_failed_) {
      Log({"journal: cannot record the chunk finished up to",
           Value(last_id + ":"), Value(s.message() + ";"),
           "a restart repeats the chunks after the last point recorded"});
    }
    record_failed_ = !s.ok();
  }

  std::vector<FailedRecord> TakeFailed() override {
    return std::exchange(failed_, {});
  }

  // Every pending record read again in one find; the ones "bidding" no
  // longer holds are done. After an exception, the records are resolved in
  // chunks of one, so that it fails only the records it hits.
  std::vector<FailedRecord> ProcessAgain(
      const std::vector<FailedRecord>& pending) override {
    List ids;
    bool isolate = false;
    for (const FailedRecord& f : pending) {
      ids.push_back(f.id);
      isolate |= f.why != AbandonReason::kStore;
    }
    Result<std::vector<Document>> found = ctx_.Main()->Find(
        kBiddingCollection,
        Value(Document{
            {"_id", Value(Document{{"$in", Value(std::move(ids))}})}}),
        Value(Document{{"_id", Value(std::int32_t{1})}}),
        Value(biddingSelectFields()), false, -1, -1,
        static_cast<std::int64_t>(pending.size()));
    if (!found.ok()) return pending;
    std::set<std::string> present;
    for (const Document& d : *found) present.insert(BsonIdToSId(d.Get("_id")));
    for (const FailedRecord& f : pending) {
      const std::string id = BsonIdToSId(f.id);
      if (!present.count(id)) NoteGoneFromBidding(id);
    }
    ChunkLimits limits = limits_;
    if (isolate) limits.records = 1;
    Resolve(std::move(*found), limits);
    return TakeFailed();
  }

 private:
  // Resolves `records` (in `_id` order) a chunk at a time, the failed ones
  // listed. Between chunks an orderly stop ends it: the records not handed
  // out are listed too. Each chunk takes its own records out of `records`
  // and no other.
  // `resolved` (when given) runs after each chunk's failures are listed,
  // before its outcomes are counted.
  void Resolve(std::vector<Document> records, const ChunkLimits& limits,
               const std::function<void()>& resolved = nullptr) {
    std::size_t at = 0;
    while (at < records.size()) {
      if (StopRequested()) {
        for (; at < records.size(); ++at) {
          failed_.push_back({records[at].Get("_id"), AbandonReason::kStore});
        }
        return;
      }
      const std::size_t n = ChunkPrefix(
          std::span<const Document>(records).subspan(at), limits);
      const auto first = records.begin() + static_cast<std::ptrdiff_t>(at);
      std::vector<Document> chunk(
          std::make_move_iterator(first),
          std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
      at += n;
      ResolveGuarded(std::move(chunk), limits, resolved);
    }
  }

  // One chunk, its outcomes counted. An exception that escapes it fails the
  // chunk's records, to be processed again; it never ends the batch.
  void ResolveGuarded(std::vector<Document> chunk, const ChunkLimits& limits,
                      const std::function<void()>& resolved) {
    std::vector<Value> ids;
    ids.reserve(chunk.size());
    for (const Document& d : chunk) ids.push_back(d.Get("_id"));
    std::optional<ChunkOutcome> out;
    AbandonReason why = AbandonReason::kException;
    const bool finished = RunGuarded([&] {
      try {
        out.emplace(ResolveChunk(ctx_, std::move(chunk), limits));
      } catch (...) {
        why = FailureOf(std::current_exception());
        throw;
      }
    });
    if (!finished) {
      for (const Value& id : ids) {
        const std::string text = BsonIdToSId(id);
        Log({Value(text), "处理出错，已跳过"});
        NoteFailed(text, "processing raised a failure");
        failed_.push_back({id, why});
      }
      return;
    }
    for (const ChunkRecord& rec : out->records) {
      if (rec.outcome != RecordOutcome::kFailed) continue;
      NoteFailed(BsonIdToSId(rec.id), rec.failure.message());
      failed_.push_back({rec.id, AbandonReason::kStore});
    }
    if (resolved) resolved();
    for (const ChunkRecord& rec : out->records) {
      if (rec.outcome != RecordOutcome::kFailed) {
        CountOutcome(rec.outcome, rec.score);
      }
    }
  }

  const BatchContext& ctx_;
  const ChunkLimits limits_;
  const Document* query_ = nullptr;
  std::optional<Value> last_;
  std::vector<FailedRecord> failed_;
  bool record_failed_ = false;  // the last resume point was not recorded
};

}  // namespace

std::unique_ptr<SliceStrategy> MakeChunkSlices(const BatchContext& ctx) {
  return std::make_unique<ChunkSlices>(ctx);
}

}  // namespace prefer
