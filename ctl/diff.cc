#include "ctl/diff.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "common/object_id.h"
#include "ctl/rule_versions.h"
#include "db/handles.h"
#include "mongodb/mgo_sess.h"
#include "service/batch_context.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/range_walk.h"
#include "service/record_merge.h"
#include "service/scoring.h"
#include "service/site_cache.h"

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

// The other members of `ref`'s group, completed, with their identifier
// texts. A member that cannot be completed (gone from "bidding", or its read
// failed) is left out.
std::vector<std::pair<std::string, Document>> CompletedMembers(
    const GroupRef& ref) {
  std::vector<std::pair<std::string, Document>> members;
  Gathered gathered = GatherGroup(ref);
  for (Document& m : OtherMembers(ref, std::move(gathered.docs))) {
    std::string mid = BsonIdToSId(m.Get("_id"));
    Result<Document> found = CompleteMember(std::move(m));
    if (found.ok()) members.emplace_back(std::move(mid), std::move(*found));
  }
  return members;
}

// The row of one record read from the range: its scores and its group's
// preferred record under both versions, or why it is skipped. Failed when
// the record's extraction result could not be read.
Result<Row> DiffRecord(const VersionContexts& ctx, Document read) {
  Row row;
  row.id = BsonIdToSId(read.Get("_id"));
  MergedRecord merged = MergeRecord(std::move(read));
  if (merged.outcome == RecordOutcome::kFailed) {
    return Status::Error(
        row.id + ": extraction lookup failed: " + merged.status.message());
  }
  if (!merged.skip.empty()) {
    row.skip = merged.skip;
    return row;
  }
  const GroupRef ref = GroupRefOf(merged.record);
  row.group = ref.key;
  for (int v = 0; v < 2; ++v) {
    row.score[v] = Scoring(ctx[v], merged.record);
  }
  // The group is gathered and completed once; each version scores it.
  std::vector<std::pair<std::string, Document>> members;
  if (row.score[0] != -1 || row.score[1] != -1) members = CompletedMembers(ref);
  for (int v = 0; v < 2; ++v) {
    if (row.score[v] == -1) continue;  // no preference step
    GroupOutcome outcome(ref, merged.record, row.score[v]);
    for (const auto& [mid, m] : members) {
      outcome.Offer(m, mid, Scoring(ctx[v], m));
    }
    row.preferred[v] = outcome.best_id;
  }
  return row;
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

// Reads the range to its end, handing every record's row to `each` in `_id`
// order. Failed when reading the range or a record's extraction failed: a
// dry run that silently skipped part of the range would mislead.
Status WalkRange(MgoIter& iter, const VersionContexts& ctx, CapturedLog& log,
                 const std::function<void(const Row&)>& each) {
  for (;;) {
    Document read;
    const IterStep step = iter.NextStep(read);
    if (step == IterStep::kEnd) return Status::Ok();
    if (step == IterStep::kFailed) {
      return Status::Error("reading the range failed: " +
                           iter.status().message());
    }
    Result<Row> row = DiffRecord(ctx, std::move(read));
    if (!row.ok()) return row.status();
    log.Take();  // the scorer's lines are not shown here
    each(*row);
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
  if (!OpenStores(err)) return false;
  if (Status loaded = versions.Load(ConfigFile::Named(kRuleFileName),
                                    ConfigFile::Named(kCandidateName));
      !loaded.ok()) {
    err << "prefer-ctl diff: " << loaded.message() << "\n";
    return false;
  }
  initSite();
  log.Take();
  return true;
}

}  // namespace

int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err) {
  if (!ParseObjectId(options.gtid) || !ParseObjectId(options.lteid)) {
    err << "prefer-ctl diff: GTID and LTEID must be 24 hexadecimal digits\n";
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
  std::int64_t total = 0;
  if (bar) total = Mgo_Main->Count(kBiddingCollection, Value(query));

  MgoIter iter = OpenRangeWalk(query);
  const VersionContexts ctx = {versions.Context(0), versions.Context(1)};
  DiffSummary summary;
  const Status walked = WalkRange(iter, ctx, *log, [&](const Row& row) {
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
  return 0;
}

}  // namespace prefer::ctl
