#include "ctl/diff.h"

#include <unistd.h>

#include <array>
#include <fstream>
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
#include "service/record_merge.h"
#include "service/scoring.h"
#include "service/site_cache.h"
#include "service/tables.h"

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

}  // namespace

int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err) {
  std::optional<ObjectId> a = ParseObjectId(options.gtid);
  std::optional<ObjectId> b = ParseObjectId(options.lteid);
  if (!a || !b) {
    err << "prefer-ctl diff: GTID and LTEID must be 24 hexadecimal digits\n";
    return 2;
  }
  PinFiles(options.common);
  ConfigFile::PinPath(kCandidateName, options.candidate);
  std::shared_ptr<CapturedLog> log = CaptureLog();
  if (!OpenStores(err)) return 1;
  RuleVersions versions;
  if (Status loaded = versions.Load(ConfigFile::Named(kRuleFileName),
                                    ConfigFile::Named(kCandidateName));
      !loaded.ok()) {
    err << "prefer-ctl diff: " << loaded.message() << "\n";
    return 1;
  }
  initSite();
  log->Take();

  std::optional<RowWriter> writer;
  if (!options.out.empty()) {
    writer.emplace(options.out);
    if (!writer->ok()) {
      err << "prefer-ctl diff: cannot write " << options.out << "\n";
      return 1;
    }
  }

  Document query;
  if (options.gtid == options.lteid) {
    query.Set("_id", Value(*a));
  } else {
    query.Set("_id", Value(Document{{"$gte", Value(*a)}, {"$lte", Value(*b)}}));
  }
  const bool bar = options.progress && isatty(STDERR_FILENO) == 1;
  std::int64_t total = 0;
  if (bar) total = Mgo_Main->Count(kBiddingCollection, Value(query));

  ScopedMgoSess sess(*Mgo_Main);
  sess->DB(Mgo_Main->DbName)
      .C(kBiddingCollection)
      .Find(query)
      .Select(biddingSelectFields)
      .Sort("_id");
  MgoIter iter = sess->Iter();
  // Each version scores with its own copy to fall back on.
  BatchContext ctx[2];
  for (int v = 0; v < 2; ++v) ctx[v].rules = versions.Rules(v);

  std::int64_t records = 0, skipped = 0, changed_scores = 0;
  std::array<std::int64_t, kBucketNames.size()> histogram{};
  std::set<std::string> changed_groups;
  for (;;) {
    Document read;
    const IterStep step = iter.NextStep(read);
    if (step == IterStep::kEnd) break;
    // A dry run that silently skipped part of the range would mislead.
    if (step == IterStep::kFailed) {
      err << "prefer-ctl diff: reading the range failed: "
          << iter.status().message() << "\n";
      return 1;
    }
    ++records;
    Row row;
    row.id = BsonIdToSId(read.Get("_id"));
    MergedRecord merged = MergeRecord(std::move(read));
    if (merged.outcome == RecordOutcome::kFailed) {
      err << "prefer-ctl diff: " << row.id
          << ": extraction lookup failed: " << merged.status.message() << "\n";
      return 1;
    }
    if (!merged.skip.empty()) {
      row.skip = merged.skip;
      ++skipped;
    } else {
      const GroupRef ref = GroupRefOf(merged.record);
      row.group = ref.key;
      for (int v = 0; v < 2; ++v) {
        versions.Use(v);
        row.score[v] = Scoring(ctx[v], merged.record);
      }
      // The group is gathered and completed once; each version scores it.
      std::vector<std::pair<std::string, Document>> members;
      if (row.score[0] != -1 || row.score[1] != -1) {
        Gathered gathered = GatherGroup(ref);
        for (Document& m : OtherMembers(ref, std::move(gathered.docs))) {
          std::string mid = BsonIdToSId(m.Get("_id"));
          Result<Document> found = CompleteMember(std::move(m));
          if (found.ok()) {
            members.emplace_back(std::move(mid), std::move(*found));
          }
        }
      }
      for (int v = 0; v < 2; ++v) {
        if (row.score[v] == -1) continue;  // no preference step
        versions.Use(v);
        GroupOutcome outcome(ref, merged.record, row.score[v]);
        for (const auto& [mid, m] : members) {
          outcome.Offer(m, mid, Scoring(ctx[v], m));
        }
        row.preferred[v] = outcome.best_id;
      }
      const std::int64_t delta = row.score[1] - row.score[0];
      if (delta != 0) ++changed_scores;
      ++histogram[Bucket(delta)];
      // A record scored -1 skips the preference step, so under that version
      // it changes nothing of its group.
      const bool both_prefer = row.score[0] != -1 && row.score[1] != -1;
      if (both_prefer && row.preferred[0] != row.preferred[1]) {
        changed_groups.insert(ref.key);
      }
    }
    log->Take();  // the scorer's lines are not shown here
    if (writer) writer->Write(row);
    if (bar && (records % 50 == 0 || records == total)) {
      Progress(records, total, err);
    }
  }
  if (bar) err << "\n";
  if (writer) writer->Close();

  if (options.common.json) {
    Json j;
    j["records"] = records;
    j["skipped"] = skipped;
    j["scores_changed"] = changed_scores;
    Json h = Json::object();
    for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
      h[kBucketNames[i]] = histogram[i];
    }
    j["delta_histogram"] = h;
    j["groups_changed"] = Json(
        std::vector<std::string>(changed_groups.begin(), changed_groups.end()));
    if (!options.out.empty()) j["out"] = options.out;
    out << j.dump(2) << "\n";
  } else {
    out << "records " << records << " (skipped " << skipped << ")\n"
        << "scores changed " << changed_scores << "\n"
        << "score delta (candidate - in use):\n";
    for (std::size_t i = 0; i < kBucketNames.size(); ++i) {
      out << "  " << kBucketNames[i]
          << std::string(10 - std::string(kBucketNames[i]).size(), ' ')
          << histogram[i] << "\n";
    }
    out << "groups whose preferred record would change "
        << changed_groups.size() << "\n";
    for (const std::string& g : changed_groups) out << "  " << g << "\n";
    if (!options.out.empty()) out << "full list: " << options.out << "\n";
  }
  return 0;
}

}  // namespace prefer::ctl
