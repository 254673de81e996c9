#include "service/chunked/range_chunk.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongodb_sim.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/stop_request.h"
#include "service/batch_metrics.h"
#include "service/batch_progress.h"
#include "service/chunked/chunk_reads.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/scoring.h"

namespace prefer {
namespace {

Value Int32(std::int32_t n) { return Value(n); }

std::size_t DivideUp(std::size_t n, std::size_t d) {
  return d == 0 ? n : (n + d - 1) / d;
}

using Marks = CandidateMarks;

// One group resolution's writes, filled when deciding.
struct ResolutionWrites {
  std::optional<std::size_t> log;  // index of its log record
  std::size_t statements_begin = 0, statements_end = 0;
  bool change = false;
  std::int64_t demotions = 0;
};

class Chunk {
 public:
  Chunk(const BatchContext& ctx, std::vector<Document> records,
        const ChunkLimits& limits)
      : ctx_(ctx), limits_(limits) {
    out_.records.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      out_.records[i].id = records[i].Get("_id");
    }
    reads_.emplace(ctx_, std::move(records));
  }

  ChunkOutcome Run() {
    Status read = reads_->ReadExtractions();
    if (read.ok()) read = ScoreRecords();
    if (read.ok()) read = ScoreMemberCandidates();
    out_.commands = reads_->commands();
    if (!read.ok()) return FailUndone(read);
    if (!StoreScores()) return std::move(out_);
    read = ReadMarks();
    if (!read.ok()) return FailUndone(read);
    Decide();
    if (StopRequested()) {
      return FailUndone(Status::Error("stopped before the chunk's marks"));
    }
    WriteChanges();
    return std::move(out_);
  }

 private:
  // The chunk's own records scored (or skipped), then their groups read.
  Status ScoreRecords() {
    std::vector<std::size_t> resolving;
    for (std::size_t i = 0; i < reads_->size(); ++i) {
      const MergedRecord& merged = reads_->merged(i);
      ChunkRecord& rec = out_.records[i];
      if (merged.outcome != RecordOutcome::kScored) {
        Log({Value(merged.skip), Value(BsonIdToSId(rec.id))});
        rec.outcome = merged.outcome;
        continue;
      }
      const std::size_t own = reads_->RecordCandidate(i);
      // The record's candidate is its merged copy.
      const std::int64_t score = ScoreInMemory(ctx_, reads_->Candidate(own));
      SetScore(own, score);
      rec.score = score;
      // Stored alone: no group is resolved for it.
      rec.outcome =
          score == -1 ? RecordOutcome::kScoredOnly : RecordOutcome::kScored;
      if (score != -1) resolving.push_back(i);
    }
    return reads_->ReadGroups(resolving);
  }

  // Every member candidate scored once; a member "bidding" lacks reported
  // once.
  Status ScoreMemberCandidates() {
    std::unordered_set<std::string> reported;
    for (const GroupResolution& r : reads_->resolutions()) {
      for (const ChunkMember& m : r.members) {
        if (m.candidate == kNoCandidate) {
          if (reported.insert(m.id).second) {
            Log({"bidding中没有找到", Value(m.id)});
          }
          continue;
        }
        if (m.candidate < scored_.size() && scored_[m.candidate]) continue;
        SetScore(m.candidate,
                 ScoreInMemory(ctx_, reads_->Candidate(m.candidate)));
      }
    }
    return Status::Ok();
  }

  void SetScore(std::size_t candidate, std::int64_t score) {
    if (scores_.size() <= candidate) {
      scores_.resize(reads_->candidate_count());
      scored_.resize(reads_->candidate_count());
    }
    scores_[candidate] = score;
    scored_[candidate] = true;
  }

  // All scores. False when a score was not stored: the records whose score
  // it was, and every record whose group needs them, are failed.
  bool StoreScores() {
    // One update per candidate, in candidate order: update n is candidate
    // n's.
    std::vector<BulkUpdate> scores;
    scores.reserve(reads_->candidate_count());
    for (std::size_t n = 0; n < reads_->candidate_count(); ++n) {
      scores.push_back(BulkUpdate::ById(reads_->Candidate(n).Get("_id"),
                                        Value(ScoreUpdate(scores_.at(n)))));
    }
    out_.commands += static_cast<std::int64_t>(
        DivideUp(scores.size(), limits_.bulk_statements));
    const std::size_t applied = ctx_.Main()->BulkWriteInOrder(
        kBiddingCollection, scores, limits_.bulk_statements);
    if (applied == scores.size()) return true;
    const Status failed = Status::Error("prefer_score not stored");
    for (std::size_t i = 0; i < out_.records.size(); ++i) {
      ChunkRecord& rec = out_.records[i];
      if (rec.outcome == RecordOutcome::kScoredOnly &&
          reads_->RecordCandidate(i) < applied) {
        continue;
      }
      if (rec.outcome == RecordOutcome::kScored ||
          rec.outcome == RecordOutcome::kScoredOnly) {
        rec.outcome = RecordOutcome::kFailed;
        rec.failure = failed;
      }
    }
    return false;
  }

  // The marks of every candidate, as stored now (the scores just written
  // included).
  Status ReadMarks() {
    List ids;
    const std::size_t n = reads_->candidate_count();
    ids.reserve(n);
    marks_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Document& c = reads_->Candidate(k);
      // A record's two copies are one record: listed once.
      auto [at, first] = marks_.try_emplace(IdKeyOf(c.Get("_id")));
      at->second.score = scores_.at(k);
      at->second.pici = ToInt(c.Get("pici"));
      if (first) ids.push_back(c.Get("_id"));
    }
    if (reads_->resolutions().empty()) return Status::Ok();
    const std::int64_t before = reads_->commands();
    Result<std::vector<Document>> docs = reads_->ReadMarked(ids);
    out_.commands += reads_->commands() - before;
    if (!docs.ok()) {
      return Status::Error("previous preferred lookup: " +
                           docs.status().message());
    }
    for (const Document& d : *docs) {
      Marks& m = marks_[IdKeyOf(d.Get("_id"))];
      m.preferred = StoredAsOne(d.Get("isprefer"));
      m.typed = StoredAsOne(d.Get("extracttype"));
      m.prefertime = ToInt(d.Get("prefertime"));
      m.pici = ToInt(d.Get("pici"));
      m.score = ToInt(d.Get("prefer_score"));
    }
    return Status::Ok();
  }

  // The marked records among `ids` as the marks stand now, for the
  // previous-preferred choice.
  std::vector<Document> MarkedAmong(const List& ids) {
    std::vector<Document> marked;
    for (const Value& v : ids) {
      const Marks& m = marks_[IdKeyOf(v)];
      if (!m.preferred) continue;
      marked.push_back(Document{{"_id", v},
                                {"isprefer", Int32(1)},
                                {"prefer_score", Value(m.score)},
                                {"pici", Value(m.pici)},
                                {"prefertime", Value(m.prefertime)}});
    }
    return marked;
  }

  // The decisions, in the order of the records whose groups they resolve,
  // each against the marks the earlier ones left.
  void Decide() {
    now_ = NowSeconds();
    const std::vector<GroupResolution>& resolved = reads_->resolutions();
    writes_.resize(resolved.size());
    for (std::size_t k = 0; k < resolved.size(); ++k) {
      const GroupResolution& r = resolved[k];
      ResolutionWrites& w = writes_[k];
      GroupOutcome outcome(r.ref, marks_[IdKeyOfText(r.ref.id)].pici,
                           scores_.at(r.own));
      for (const ChunkMember& m : r.members) {
        if (m.candidate == kNoCandidate) continue;  // not in "bidding"
        const Value& id = reads_->Candidate(m.candidate).Get("_id");
        outcome.Offer(id, m.id, scores_.at(m.candidate), marks_[m.key].pici);
      }
      const PreferencePlan plan =
          PlanPreference(outcome, ChoosePreviousPreferred(MarkedAmong(outcome.ids)));
      w.statements_begin = statements_.size();
      if (plan.change) {
        w.change = true;
        w.log = logs_.size();
        logs_.push_back(LogRecord(plan, now_));
        statements_.push_back(
            BulkUpdate::ById(Value(plan.best_id), Value(MarkUpdate(plan, now_))));
      }
      // The marks the plan leaves; a demotion is sent only when it changes
      // a record.
      const PlanEffect effect = ApplyPlan(
          plan, now_, [this](const std::string& id) -> Marks& {
            return marks_[IdKeyOfText(id)];
          });
      if (effect.demoted_preferred) {
        auto [filter, update] = DemotePreferred(plan.demote, now_);
        statements_.push_back(
            BulkUpdate::Many(Value(std::move(filter)), Value(std::move(update))));
        ++w.demotions;
      }
      if (effect.demoted_typed) {
        auto [filter, update] = DemoteExtractType(plan.demote);
        statements_.push_back(
            BulkUpdate::Many(Value(std::move(filter)), Value(std::move(update))));
        ++w.demotions;
      }
      w.statements_end = statements_.size();
    }
  }

  // The log records, then the marks and demotions of the decisions up to
  // the first whose log record is not stored.
  void WriteChanges() {
    std::vector<bool> logged;
    if (!logs_.empty()) {
      out_.commands += static_cast<std::int64_t>(
          DivideUp(logs_.size(), limits_.bulk_statements));
      logged = ctx_.Main()->SaveEachOnce(kPreferLogCollection, logs_,
                                         limits_.bulk_statements);
    }
    std::size_t cut = 0;
    while (cut < writes_.size() &&
           (!writes_[cut].log || logged[*writes_[cut].log])) {
      ++cut;
    }
    const std::size_t sent = cut == writes_.size()
                                 ? statements_.size()
                                 : writes_[cut].statements_begin;
    // The statements after the cut are not sent: the rest go as they are.
    std::vector<BulkUpdate> writes = std::move(statements_);
    writes.erase(writes.begin() + static_cast<std::ptrdiff_t>(sent),
                 writes.end());
    out_.commands += static_cast<std::int64_t>(
        DivideUp(writes.size(), limits_.bulk_statements));
    const std::size_t applied = ctx_.Main()->BulkWriteInOrder(
        kBiddingCollection, writes, limits_.bulk_statements);
    const std::vector<GroupResolution>& resolved = reads_->resolutions();
    for (std::size_t k = 0; k < resolved.size(); ++k) {
      const ResolutionWrites& w = writes_[k];
      ChunkRecord& rec = out_.records[resolved[k].record];
      if (k < cut && w.statements_end <= applied) {
        if (w.change) {
          ++out_.changes;
          CountPreferredChange();
        }
        if (w.demotions > 0) CountDemotions(w.demotions);
        continue;
      }
      rec.outcome = RecordOutcome::kFailed;
      rec.failure =
          Status::Error(k >= cut && w.log && !logged[*w.log]
                            ? "preference log record not stored"
                            : "preference marks not stored");
    }
  }

  // Fails every record that is not done: skipped records and records whose
  // score went alone stay done only when nothing of theirs is unwritten.
  ChunkOutcome FailUndone(const Status& why) {
    for (ChunkRecord& rec : out_.records) {
      if (rec.outcome == RecordOutcome::kScored ||
          rec.outcome == RecordOutcome::kScoredOnly ||
          rec.outcome == RecordOutcome::kFailed) {
        rec.outcome = RecordOutcome::kFailed;
        rec.failure = why;
      }
    }
    return std::move(out_);
  }

  const BatchContext& ctx_;
  const ChunkLimits limits_;
  std::optional<ChunkReads> reads_;
  ChunkOutcome out_;
  // By candidate number: its score, and whether it is scored yet.
  std::vector<std::int64_t> scores_;
  std::vector<bool> scored_;
  std::unordered_map<IdKey, Marks, IdKeyHash> marks_;  // by identifier
  std::vector<ResolutionWrites> writes_;
  std::int64_t now_ = 0;
  std::vector<Document> logs_;
  std::vector<BulkUpdate> statements_;
};

}  // namespace

ChunkLimits ChunkLimitsFromConfig() {
  ChunkLimits limits;
  // Absent or below 1: the default; above the bound: the bound, with a line.
  limits.records =
      static_cast<std::size_t>(SettingInt(settings::kChunkSize));
  limits.bulk_statements =
      static_cast<std::size_t>(SettingInt(settings::kStoreBulkLimit));
  return limits;
}

std::size_t ChunkPrefix(std::span<const Document> records,
                        const ChunkLimits& limits) {
  std::size_t bytes = 0, n = 0;
  for (; n < records.size() && n < limits.records; ++n) {
    bytes += BsonEncodedSize(records[n]);
    if (n > 0 && bytes > limits.bytes) break;
  }
  return n;
}

ChunkOutcome ResolveChunk(const BatchContext& ctx, std::vector<Document> records,
                          const ChunkLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  const double n = static_cast<double>(records.size());
  ChunkOutcome out = Chunk(ctx, std::move(records), limits).Run();
  BatchMetricSet& m = BatchMetrics();
  m.chunk_records.Observe(n);
  m.chunk_commands.Observe(static_cast<double>(out.commands));
  m.chunk_duration_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
  return out;
}

}  // namespace prefer
