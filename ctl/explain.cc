#include "ctl/explain.h"

#include <ctime>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/json_form.h"
#include "common/object_id.h"
#include "ctl/rule_load.h"
#include "db/handles.h"
#include "platform/log.h"
#include "service/batch_context.h"
#include "service/chunked/chunk_reads.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/record_merge.h"
#include "service/scoring.h"
#include "service/site_cache.h"
#include "service/tables.h"

namespace prefer::ctl {
namespace {

using Json = nlohmann::ordered_json;

// What explain found, gathered first and rendered afterwards.

struct Member {
  std::string id;
  bool found = false;
  // Has a meaning only when `found` is true. Otherwise it stays 0, and the renderers leave it out
  // rather than show a score that was never computed.
  std::int64_t score = 0;
};

// The record's duplicate group as the preference step sees it.
struct GroupView {
  GroupRef ref;
  Status lookup;  // failed when a read of the group failed
  // Holds the other members only. The renderers put the explained record in front of them.
  std::vector<Member> members;
  // Starts from the explained record and its score, then is offered each member that could be
  // completed.
  GroupOutcome outcome;
  // nullopt when the previous preferred record could not be looked up.
  std::optional<PreviousPreferred> previous;
  // Set exactly when `previous` is set. The renderers test only `previous` before they dereference
  // this, so the two must stay paired.
  std::optional<PreferencePlan> plan;
};

// Filled in the order of a batch's steps. For a skipped record only `id` and `merged` are filled,
// which is all RenderSkipped reads.
struct Explanation {
  std::string id;
  MergedRecord merged;
  ScoreDetail score;
  // Only when the score lets the record take part in the preference step.
  std::optional<GroupView> group;
  // Log lines of the node's code that are no contribution.
  std::vector<std::string> notes;
  // Seconds since the epoch, taken once so that the mark, the log record and the demotion are all
  // shown with the same time.
  std::int64_t now = 0;
};

// A contribution as its log line shows it: the words, and the points.
std::string Words(const ScoreContribution& c) { return LogWords(c.what); }
std::string Points(const ScoreContribution& c) {
  return LogText(Value(c.points));
}

// The lines captured while scoring that are not the contributions' own.
std::vector<std::string> NonContributionLines(
    const std::vector<std::string>& lines, const std::string& id,
    const std::vector<ScoreContribution>& contributions) {
  std::vector<std::string> out;
  // Index of the contribution whose line is expected next. Lines are matched in order and by their
  // whole text: with contributions A and B and the lines A, X, B, the index goes 0, 1, 1, 2 and
  // only X is returned. If the line of A never came, the index would stay at 0 and the line of B
  // would be returned too, so the contributions must be in the order they were logged.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < contributions.size()) {
      const ScoreContribution& c = contributions[next];
      std::vector<Value> words{Value(id)};
      words.insert(words.end(), c.what.begin(), c.what.end());
      words.emplace_back(c.points);
      if (line == LogWords(words)) {
        ++next;
        continue;
      }
    }
    out.push_back(line);
  }
  return out;
}

// The stores, the rule file and the site tables, as the first batch of a
// freshly started node sets them up; `reads` is the rule file's read
// episode, kept as long as `ctx`.
bool SetUp(std::ostream& err, BatchContext& ctx, RuleReadEpisode& reads) {
  const std::optional<BatchStores> stores = OpenStores(err);
  if (!stores) return false;
  ctx.stores = *stores;
  const auto tables = std::make_shared<Tables>();
  Result<std::shared_ptr<const Document>> loaded =
      LoadRulesChecked(ConfigFile::Named(kRuleFileName), *tables);
  if (!loaded.ok()) {
    err << "prefer-ctl explain: rule file: " << loaded.status().message()
        << "\n";
    return false;
  }
  ctx.rules = std::move(*loaded);
  initSite(ctx, *tables);
  ctx.tables = tables;
  ctx.rule_reads = &reads;
  return true;
}

// The record as the batch reads it from bidding.
std::optional<Document> ReadRecord(const BatchContext& ctx,
                                   const ObjectId& oid, const std::string& id,
                                   CapturedLog& log, std::ostream& err) {
  Result<Document> read = ctx.Main()->FindOneByField(
      kBiddingCollection, Value(Document{{"_id", Value(oid)}}),
      Value(biddingSelectFields()));
  // A failed read is said as one, with the store's text or the lines the
  // guard caught; only a read that succeeded and found nothing is "no record".
  if (!read.ok()) {
    err << "prefer-ctl explain: reading bidding failed:";
    if (read.status().IsUnavailable()) err << " " << read.status().message();
    for (const std::string& line : log.Take()) err << " " << line;
    err << "\n";
    return std::nullopt;
  }
  if (read->empty()) {
    err << "prefer-ctl explain: no record " << id << " in bidding\n";
    return std::nullopt;
  }
  log.Take();
  return std::move(*read);
}

// The group: the set mode's reads of a chunk of this one record
// (chunk_reads.h), its members completed and scored the same way, offered to
// the same decision, the previous preferred record chosen by the same rule
// from the marks as they are, with the scores the call would store first.
GroupView GatherGroupView(const BatchContext& ctx, const Explanation& e,
                          ChunkReads& reads, CapturedLog& log) {
  const GroupRef ref = GroupRefOf(e.merged.record);
  GroupView g{ref,          reads.ReadGroups({0}),
              {},           GroupOutcome(ref, e.merged.record, e.score.score),
              std::nullopt, std::nullopt};
  log.Take();
  if (!g.lookup.ok()) return g;
  std::unordered_map<std::string, std::int64_t> scores{
      {e.id, e.score.score}};
  for (const ChunkMember& m : reads.resolutions().front().members) {
    Member member{m.id};
    if (m.candidate != kNoCandidate) {
      const Document& found = reads.Candidate(m.candidate);
      member.found = true;
      member.score = Scoring(ctx, found);
      scores.emplace(m.id, member.score);
      g.outcome.Offer(found, member.id, member.score);
    }
    g.members.push_back(member);
    log.Take();
  }
  Result<std::vector<Document>> marked = reads.ReadMarked(g.outcome.ids);
  if (marked.ok()) {
    for (Document& d : *marked) {
      auto it = scores.find(BsonIdToSId(d.Get("_id")));
      if (it != scores.end()) d.Set("prefer_score", Value(it->second));
    }
    g.previous = ChoosePreviousPreferred(*marked);
    g.plan = PlanPreference(g.outcome, *g.previous);
  }
  return g;
}

// Builds the documents with the plan's own helpers and only prints them. The mark and the log
// record depend on `plan.change`, but the two demotions are listed either way. RenderWritesText
// follows the same rule, so change both together.
Json WritesJson(const PreferencePlan& plan, std::int64_t now) {
  Json writes;
  writes["change"] = plan.change;
  if (plan.change) {
    writes["mark"] = {{"collection", kBiddingCollection},
                      {"id", plan.best_id},
                      {"update", ToJson(Value(MarkUpdate(plan, now)))}};
    writes["log"] = {{"collection", kPreferLogCollection},
                     {"document", ToJson(Value(LogRecord(plan, now)))}};
  }
  auto [f1, u1] = DemotePreferred(plan.demote, now);
  auto [f2, u2] = DemoteExtractType(plan.demote);
  writes["demote"] = Json::array(
      {{{"filter", ToJson(Value(f1))}, {"update", ToJson(Value(u1))}},
       {{"filter", ToJson(Value(f2))}, {"update", ToJson(Value(u2))}}});
  return writes;
}

Json GroupJson(const Explanation& e, const GroupView& g) {
  Json group;
  group["key"] = g.ref.key;
  group["head"] = g.ref.rid;
  group["duplicate"] = g.ref.duplicate;
  group["lookup_failed"] = !g.lookup.ok();
  Json ms = Json::array();
  ms.push_back({{"id", e.id}, {"score", e.score.score}, {"self", true}});
  for (const Member& m : g.members) {
    Json j{{"id", m.id}, {"in_bidding", m.found}};
    if (m.found) j["score"] = m.score;
    ms.push_back(j);
  }
  group["members"] = ms;
  group["preferred"] = g.outcome.best_id;
  if (!g.previous) {
    group["previous_lookup_failed"] = true;
  } else {
    group["previous_preferred"] = g.previous->id;
    group["writes"] = WritesJson(*g.plan, e.now);
  }
  return group;
}

void RenderJson(const Explanation& e, std::ostream& out) {
  Json j;
  j["id"] = e.id;
  j["record"] = ToJson(Value(e.merged.record));
  Json rows = Json::array();
  for (const ScoreContribution& c : e.score.contributions) {
    rows.push_back({{"rule", Words(c)}, {"points", Points(c)}});
  }
  j["contributions"] = rows;
  j["score"] = e.score.score;
  if (e.group) j["group"] = GroupJson(e, *e.group);
  if (!e.notes.empty()) j["notes"] = e.notes;
  // The replace handler turns invalid UTF-8 into the replacement character, where the default one
  // would throw and lose the whole answer.
  out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Two CJK characters of three bytes each count as 4 columns, so a width of 48 adds 44 spaces. Text
// that already fills the width is returned unchanged, never cut.
std::string Pad(std::string s, std::size_t width) {
  // Terminal columns: a character of three or more UTF-8 bytes (CJK) takes
  // two, any other one.
  std::size_t cols = 0;
  for (unsigned char c : s) {
    // Continuation bytes belong to a character already counted at its first byte.
    if ((c & 0xC0) == 0x80) continue;
    cols += c >= 0xE0 ? 2 : 1;
  }
  if (cols < width) s.append(width - cols, ' ');
  return s;
}

void RenderScoreText(const Explanation& e, std::ostream& out) {
  out << "score\n  " << Pad("contribution", 48) << "points\n";
  // The base is a literal here and not part of `e.score`, so a change to the scorer's starting
  // value has to be repeated here.
  out << "  " << Pad("base", 48) << "100\n";
  for (const ScoreContribution& c : e.score.contributions) {
    out << "  " << Pad(Words(c), 48) << Points(c) << "\n";
  }
  out << "  " << Pad("total", 48) << e.score.score << "\n\n";
}

void RenderWritesText(const PreferencePlan& plan, std::int64_t now,
                      std::ostream& out) {
  out << "writes\n";
  if (plan.change) {
    out << "  mark bidding " << plan.best_id << ": "
        << JsonText(Value(MarkUpdate(plan, now))) << "\n";
    out << "  insert bidding_prefer_log: "
        << JsonText(Value(LogRecord(plan, now))) << "\n";
  } else {
    out << "  no mark and no log record (the preferred record stays)\n";
  }
  auto [f1, u1] = DemotePreferred(plan.demote, now);
  auto [f2, u2] = DemoteExtractType(plan.demote);
  out << "  demote bidding " << JsonText(Value(f1)) << " "
      << JsonText(Value(u1)) << "\n";
  out << "  demote bidding " << JsonText(Value(f2)) << " "
      << JsonText(Value(u2)) << "\n";
}

void RenderGroupText(const Explanation& e, const GroupView& g,
                     std::ostream& out) {
  out << "group " << g.ref.key
      << (g.ref.duplicate ? " (duplicate of its head)" : " (the record's own)")
      << (!g.lookup.ok() ? "; a read of the group failed: " + g.lookup.message()
                         : std::string())
      << "\n";
  out << "  " << Pad("member", 28) << "score\n";
  out << "  " << Pad(e.id + " *", 28) << e.score.score << "  (this record)\n";
  for (const Member& m : g.members) {
    out << "  " << Pad(m.id, 28)
        << (m.found ? std::to_string(m.score)
                    : std::string("not in bidding, left out"))
        << "\n";
  }
  out << "  preferred: " << g.outcome.best_id << "\n";
  if (!g.previous) {
    out << "  previous preferred: lookup failed; the call would write "
           "nothing\n";
    return;
  }
  out << "  previous preferred: "
      << (g.previous->id.empty() ? "none" : g.previous->id) << "\n";
  RenderWritesText(*g.plan, e.now, out);
}

void RenderText(const Explanation& e, std::ostream& out) {
  out << "record " << e.id << " as the batch merges it:\n  "
      << JsonText(Value(e.merged.record)) << "\n\n";
  RenderScoreText(e, out);
  // The group is missing only for a score of -1, because RunExplain gathers it for every other
  // score.
  if (!e.group) {
    out << "score -1: the batch stores it and skips the preference step\n";
  } else {
    RenderGroupText(e, *e.group, out);
  }
  for (const std::string& n : e.notes) out << "note: " << n << "\n";
}

void RenderSkipped(const Explanation& e, bool json, std::ostream& out) {
  if (json) {
    Json j;
    j["id"] = e.id;
    j["record"] = ToJson(Value(e.merged.record));
    j["skip"] = e.merged.skip;
    out << j.dump(2) << "\n";
  } else {
    out << "record " << e.id << " is skipped by the batch: " << e.merged.skip
        << "\nas read: " << JsonText(Value(e.merged.record)) << "\n";
  }
}

}  // namespace

int RunExplain(const ExplainOptions& options, std::ostream& out,
               std::ostream& err) {
  const std::optional<ObjectId> oid = ParseObjectId(options.id);
  if (!oid) {
    err << "prefer-ctl explain: \"" << options.id
        << "\" is not a record identifier (24 hexadecimal digits)\n";
    return 2;
  }
  PinFiles(options.common);
  std::shared_ptr<CapturedLog> log = CaptureLog();
  BatchContext ctx;
  RuleReadEpisode rule_reads;
  if (!SetUp(err, ctx, rule_reads)) return 1;

  Explanation e;
  e.id = ObjectIdHex(*oid);
  std::optional<Document> read = ReadRecord(ctx, *oid, e.id, *log, err);
  if (!read) return 1;
  ChunkReads reads(ctx, {std::move(*read)});
  if (Status s = reads.ReadExtractions(); !s.ok()) {
    err << "prefer-ctl explain: extraction lookup failed: " << s.message()
        << "\n";
    return 1;
  }
  e.merged = reads.merged(0);
  if (!e.merged.skip.empty()) {
    RenderSkipped(e, options.common.json, out);
    return 0;
  }

  e.score = ScoreWithContributions(ctx, e.merged.record);
  e.notes = NonContributionLines(log->Take(), e.id, e.score.contributions);
  if (e.score.score != -1) e.group = GatherGroupView(ctx, e, reads, *log);
  for (std::string& line : log->Take()) e.notes.push_back(std::move(line));
  e.now = static_cast<std::int64_t>(std::time(nullptr));

  if (options.common.json) {
    RenderJson(e, out);
  } else {
    RenderText(e, out);
  }
  return 0;
}

}  // namespace prefer::ctl
