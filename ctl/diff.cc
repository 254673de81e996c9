#include "ctl/diff.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/object_id.h"
#include "ctl/rule_versions.h"
#include "db/handles.h"
#include "service/batch_context.h"
#include "service/chunked/chunk_reads.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/chunked/range_chunk.h"
#include "service/range_walk.h"
#include "service/record_merge.h"
#include "service/scoring.h"

namespace prefer::ctl {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCandidateName = "rule.yaml (candidate)";

// Histogram buckets of score deltas (candidate minus in use).
constexpr std::array<std::int64_t, 8> kUpper = {-50, -20, -10, -1,
                                                0,   9,   19,  49};
constexpr std::array<const char*, 9> kBucketNames = {
    "<= -50", "-49..-20", "-19..-10", "-9..-1", "0",
    "1..9",   "10..19",   "20..49",   ">= 50"};

std::size_t Bucket(std::int64_t delta) {
  for (std::size_t i = 0; i < kUpper.size(); ++i) {
    if (delta <= kUpper[i]) return i;
  }
  return kUpper.size();
}

struct Row {
  std::string id;
  std::string group;
  std::string skip;
  std::int64_t score[2] = {0, 0};
  std::string preferred[2];
};

class RowWriter {
 public:
  explicit RowWriter(const std::string& path)
      : json_(path.size() >= 5 && path.substr(path.size() - 5) == ".json") {
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (json_) {
      file_ << "[";
    } else {
      file_ << "id,group,skip,score_in_use,score_candidate,preferred_in_use,"
               "preferred_candidate\n";
    }
  }
  bool ok() const { return file_.good(); }
  void Write(const Row& r) {
    if (json_) {
      Json j{{"id", r.id}, {"group", r.group}};
      if (!r.skip.empty()) {
        j["skip"] = r.skip;
      } else {
        j["score_in_use"] = r.score[0];
        j["score_candidate"] = r.score[1];
        j["preferred_in_use"] = r.preferred[0];
        j["preferred_candidate"] = r.preferred[1];
      }
      file_ << (first_ ? "\n" : ",\n") << j.dump();
      first_ = false;
      return;
    }
    // Skip words hold no comma or quote; identifiers neither.
    file_ << r.id << "," << r.group << "," << r.skip << ",";
    if (r.skip.empty()) {
      file_ << r.score[0] << "," << r.score[1] << "," << r.preferred[0] << ","
            << r.preferred[1];
    } else {
      file_ << ",,,";
    }
    file_ << "\n";
  }
  void Close() {
    if (json_) file_ << "\n]\n";
    file_.close();
  }

 private:
  bool json_;
  bool first_ = true;
  std::ofstream file_;
};

void Progress(std::int64_t done, std::int64_t total, std::ostream& err) {
  constexpr int kWidth = 30;
  const int filled =
      total > 0
          ? static_cast<int>(done * kWidth / std::max<std::int64_t>(total, 1))
          : 0;
  err << "\r[" << std::string(std::min(filled, kWidth), '#')
      << std::string(kWidth - std::min(filled, kWidth), ' ') << "] " << done
      << "/" << total << std::flush;
}

// The two rule versions side by side, each a scoring context of its own
// tables and copy to fall back on: 0 the rule file in use, 1 the candidate.
using VersionContexts = std::array<BatchContext, 2>;

// The rows of one chunk of the range, in `_id` order: the chunk's reads as
// the set mode makes them (chunk_reads.h), then each version's scores and
// its decision of each group. Failed when a read failed: a dry run that
// silently skipped part of the range would mislead.
Status DiffChunk(const VersionContexts& ctx, std::vector<Document> records,
                 const std::function<void(const Row&)>& each) {
  ChunkReads reads(ctx[0], std::move(records));
  if (Status s = reads.ReadExtractions(); !s.ok()) {
    return Status::Error("extraction lookup failed: " + s.message());
  }
  std::vector<Row> rows(reads.size());
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const MergedRecord& merged = reads.merged(i);
    Row& row = rows[i];
    row.id = BsonIdToSId(merged.record.Get("_id"));
    if (merged.outcome != RecordOutcome::kScored) {
      row.skip = merged.skip;
      continue;
    }
    row.group = GroupRefOf(merged.record).key;
    for (int v = 0; v < 2; ++v) row.score[v] = Scoring(ctx[v], merged.record);
    // A record scored -1 under both versions has no preference step.
    if (row.score[0] != -1 || row.score[1] != -1) calls.push_back(i);
  }
  if (Status s = reads.ReadGroups(calls); !s.ok()) {
    return Status::Error("group lookup failed: " + s.message());
  }
  // Each member candidate scored once per version.
  std::array<std::unordered_map<std::size_t, std::int64_t>, 2> scores;
  for (const GroupResolution& call : reads.resolutions()) {
    Row& row = rows[call.record];
    for (int v = 0; v < 2; ++v) {
      if (row.score[v] == -1) continue;  // no preference step
      GroupOutcome outcome(call.ref, reads.merged(call.record).record,
                           row.score[v]);
      for (const ChunkMember& m : call.members) {
        if (m.candidate == kNoCandidate) continue;  // not in "bidding"
        const Document& member = reads.Candidate(m.candidate);
        auto [it, fresh] = scores[v].try_emplace(m.candidate, 0);
        if (fresh) it->second = Scoring(ctx[v], member);
        outcome.Offer(member, m.id, it->second);
      }
      row.preferred[v] = outcome.best_id;
    }
  }
  for (const Row& row : rows) each(row);
  return Status::Ok();
}

// What the range came to, over all its rows.
struct DiffSummary {
  std::int64_t records = 0;
  std::int64_t skipped = 0;
  std::int64_t changed_scores = 0;
  std::array<std::int64_t, kBucketNames.size()> histogram{};
  std::set<std::string> changed_groups;

  void Add(const Row& row) {
    ++records;
    if (!row.skip.empty()) {
      ++skipped;
      return;
    }
    const std::int64_t delta = row.score[1] - row.score[0];
    if (delta != 0) ++changed_scores;
    ++histogram[Bucket(delta)];
    // A record scored -1 skips the preference step, so under that version
    // it changes nothing of its group.
    const bool both_prefer = row.score[0] != -1 && row.score[1] != -1;
    if (both_prefer && row.preferred[0] != row.preferred[1]) {
      changed_groups.insert(row.group);
    }
  }
};

// Reads the range to its end a chunk at a time, as the set mode reads it,
// handing every record's row to `each` in `_id` order. Failed when a read
// failed.
Status WalkRange(const Document& query, const VersionContexts& ctx,
                 CapturedLog& log,
                 const std::function<void(const Row&)>& each) {
  const ChunkLimits limits = ChunkLimitsFromConfig();
  std::optional<Value> last;
  for (;;) {
    Result<std::vector<Document>> read =
        ReadRangeChunk(ctx[0], query, last, limits.records);
    if (!read.ok()) {
      return Status::Error("reading the range failed: " +
                           read.status().message());
    }
    if (read->empty()) return Status::Ok();
    read->resize(ChunkPrefix(*read, limits));
    last = read->back().Get("_id");
    const Status chunk = DiffChunk(ctx, std::move(*read), each);
    log.Take();  // the scorer's lines are not shown here
    if (!chunk.ok()) return chunk;
  }
}

void PrintSummary(const DiffSummary& s, const DiffOptions& options,
                  std::ostream& out) {
  if (options.common.json) {
    Json j;
    j["records"] = s.records;
    j["skipped"] = s.skipped;
    j["scores_changed"] = s.changed_scores;
    Json h = Json::object();
    for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
      h[kBucketNames[i]] = s.histogram[i];
    }
    j["delta_histogram"] = h;
    j["groups_changed"] = Json(std::vector<std::string>(
        s.changed_groups.begin(), s.changed_groups.end()));
    if (!options.out.empty()) j["out"] = options.out;
    out << j.dump(2) << "\n";
    return;
  }
  out << "records " << s.records << " (skipped " << s.skipped << ")\n"
      << "scores changed " << s.changed_scores << "\n"
      << "score delta (candidate - in use):\n";
  for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
    out << "  " << kBucketNames[i]
        << std::string(10 - std::string(kBucketNames[i]).size(), ' ')
        << s.histogram[i] << "\n";
  }
  out << "groups whose preferred record would change "
      << s.changed_groups.size() << "\n";
  for (const std::string& g : s.changed_groups) out << "  " << g << "\n";
  if (!options.out.empty()) out << "full list: " << options.out << "\n";
}

// Opens the stores as the node opens them, loads both rule versions into
// `versions` and reads the site tables. On failure writes why to `err`
// and returns false.
bool PrepareVersions(CapturedLog& log, RuleVersions& versions,
                     std::ostream& err) {
  const std::optional<BatchStores> stores = OpenStores(err);
  if (!stores) return false;
  versions.UseStores(*stores);
  if (Status loaded = versions.Load(ConfigFile::Named(kRuleFileName),
                                    ConfigFile::Named(kCandidateName));
      !loaded.ok()) {
    err << "prefer-ctl diff: " << loaded.message() << "\n";
    return false;
  }
  versions.LoadSites();
  log.Take();
  return true;
}

}  // namespace

int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err) {
  if (const std::string p = RangeBoundsProblem(options.gtid, options.lteid);
      !p.empty()) {
    err << "prefer-ctl diff: " << p << "\n";
    return 2;
  }
  PinFiles(options.common);
  ConfigFile::PinPath(kCandidateName, options.candidate);
  std::shared_ptr<CapturedLog> log = CaptureLog();
  RuleVersions versions;
  if (!PrepareVersions(*log, versions, err)) return 1;

  std::optional<RowWriter> writer;
  if (!options.out.empty()) {
    writer.emplace(options.out);
    if (!writer->ok()) {
      err << "prefer-ctl diff: cannot write " << options.out << "\n";
      return 1;
    }
  }

  const Document query = RangeQuery(options.gtid, options.lteid);
  const bool bar = options.progress && isatty(STDERR_FILENO) == 1;
  const VersionContexts ctx = {versions.Context(0), versions.Context(1)};
  std::int64_t total = 0;
  if (bar) total = ctx[0].Main()->Count(kBiddingCollection, Value(query));
  DiffSummary summary;
  const Status walked = WalkRange(query, ctx, *log, [&](const Row& row) {
    summary.Add(row);
    if (writer) writer->Write(row);
    if (bar && (summary.records % 50 == 0 || summary.records == total)) {
      Progress(summary.records, total, err);
    }
  });
  if (!walked.ok()) {
    err << "prefer-ctl diff: " << walked.message() << "\n";
    return 1;
  }
  if (bar) err << "\n";
  if (writer) writer->Close();
  PrintSummary(summary, options, out);
  if (options.exit_code &&
      (summary.changed_scores > 0 || !summary.changed_groups.empty())) {
    return 1;
  }
  return 0;
}

}  // namespace prefer::ctl
