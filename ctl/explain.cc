#include "ctl/explain.h"

#include <ctime>
#include <optional>
#include <vector>

#include "common/object_id.h"
#include "ctl/rule_load.h"
#include "db/handles.h"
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

// One contribution line of the scorer: "<id> <what...> <points>".
struct Contribution {
  std::string what;
  std::string points;
};

std::vector<Contribution> Contributions(const std::vector<std::string>& lines,
                                        const std::string& id,
                                        std::vector<std::string>& notes) {
  std::vector<Contribution> out;
  const std::string head = id + " ";
  for (const std::string& line : lines) {
    if (line.rfind(head, 0) != 0) {
      notes.push_back(line);
      continue;
    }
    std::string rest = line.substr(head.size());
    const std::size_t space = rest.rfind(' ');
    if (space == std::string::npos) {
      out.push_back({rest, ""});
    } else {
      out.push_back({rest.substr(0, space), rest.substr(space + 1)});
    }
  }
  return out;
}

struct Member {
  std::string id;
  bool found = false;
  bool read_failed = false;
  std::int64_t score = 0;
};

std::string Pad(std::string s, std::size_t width) {
  // Terminal columns: a character of three or more UTF-8 bytes (CJK) takes
  // two, any other one.
  std::size_t cols = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    cols += c >= 0xE0 ? 2 : 1;
  }
  if (cols < width) s.append(width - cols, ' ');
  return s;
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
  if (!OpenStores(err)) return 1;
  Result<std::shared_ptr<const Document>> rules =
      LoadRulesChecked(ConfigFile::Named(kRuleFileName));
  if (!rules.ok()) {
    err << "prefer-ctl explain: rule file: " << rules.status().message()
        << "\n";
    return 1;
  }
  initSite();

  const std::string id = ObjectIdHex(*oid);
  auto [read, ok] = Mgo_Main->FindOneByField(
      kBiddingCollection, Value(Document{{"_id", Value(*oid)}}),
      Value(biddingSelectFields));
  if (!ok || !read) {
    err << "prefer-ctl explain: reading bidding failed:";
    for (const std::string& line : log->Take()) err << " " << line;
    err << "\n";
    return 1;
  }
  if (read->empty()) {
    err << "prefer-ctl explain: no record " << id << " in bidding\n";
    return 1;
  }
  log->Take();

  Json j;
  j["id"] = id;
  MergedRecord merged = MergeRecord(std::move(*read));
  if (merged.outcome == RecordOutcome::kFailed) {
    err << "prefer-ctl explain: extraction lookup failed: "
        << merged.status.message() << "\n";
    return 1;
  }
  j["record"] = ToJson(Value(merged.record));
  if (!merged.skip.empty()) {
    j["skip"] = merged.skip;
    if (options.common.json) {
      out << j.dump(2) << "\n";
    } else {
      out << "record " << id << " is skipped by the batch: " << merged.skip
          << "\nas read: " << JsonText(Value(merged.record)) << "\n";
    }
    return 0;
  }

  BatchContext ctx;
  ctx.rules = std::move(*rules);
  std::vector<std::string> notes;
  const std::int64_t score = Scoring(ctx, merged.record);
  std::vector<Contribution> contributions =
      Contributions(log->Take(), id, notes);

  // The group as the preference step sees it: the same lookups, members
  // completed and scored the same way, offered to the same decision.
  const GroupRef ref = GroupRefOf(merged.record);
  std::optional<Gathered> gathered;
  std::vector<Member> members;
  std::optional<GroupOutcome> outcome;
  std::optional<PreviousPreferred> previous;
  std::optional<PreferencePlan> plan;
  const bool prefers = score != -1;
  if (prefers) {
    gathered = GatherGroup(ref);
    outcome.emplace(ref, merged.record, score);
    for (Document& m : OtherMembers(ref, gathered->docs)) {
      const std::string mid = BsonIdToSId(m.Get("_id"));
      Member member{mid};
      Result<Document> found = CompleteMember(std::move(m));
      member.read_failed = !found.ok() && !found.status().IsNotFound();
      if (found.ok()) {
        member.found = true;
        member.score = Scoring(ctx, *found);
        outcome->Offer(*found, mid, member.score);
      }
      members.push_back(member);
      log->Take();
    }
    Result<PreviousPreferred> found = FindPreviousPreferred(outcome->ids);
    if (found.ok()) previous = *found;
    if (previous) plan = PlanPreference(*outcome, *previous);
  }
  for (const std::string& line : log->Take()) notes.push_back(line);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  Json rows = Json::array();
  for (const Contribution& c : contributions) {
    rows.push_back({{"rule", c.what}, {"points", c.points}});
  }
  j["contributions"] = rows;
  j["score"] = score;
  if (prefers) {
    Json group;
    group["key"] = ref.key;
    group["head"] = ref.rid;
    group["duplicate"] = ref.duplicate;
    group["lookup_failed"] = !gathered->status.ok();
    Json ms = Json::array();
    ms.push_back({{"id", id}, {"score", score}, {"self", true}});
    for (const Member& m : members) {
      Json e{{"id", m.id}, {"in_bidding", m.found}};
      if (m.found) e["score"] = m.score;
      if (m.read_failed) e["read_failed"] = true;
      ms.push_back(e);
    }
    group["members"] = ms;
    group["preferred"] = outcome->best_id;
    if (!previous) {
      group["previous_lookup_failed"] = true;
    } else {
      group["previous_preferred"] = previous->id;
      Json writes;
      writes["change"] = plan->change;
      if (plan->change) {
        writes["mark"] = {{"collection", kBiddingCollection},
                          {"id", plan->best_id},
                          {"update", ToJson(Value(MarkUpdate(*plan, now)))}};
        writes["log"] = {{"collection", kPreferLogCollection},
                         {"document", ToJson(Value(LogRecord(*plan, now)))}};
      }
      auto [f1, u1] = DemotePreferred(plan->demote, now);
      auto [f2, u2] = DemoteExtractType(plan->demote);
      writes["demote"] = Json::array(
          {{{"filter", ToJson(Value(f1))}, {"update", ToJson(Value(u1))}},
           {{"filter", ToJson(Value(f2))}, {"update", ToJson(Value(u2))}}});
      group["writes"] = writes;
    }
    j["group"] = group;
  }
  if (!notes.empty()) j["notes"] = notes;

  if (options.common.json) {
    out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
  }

  out << "record " << id << " as the batch merges it:\n  "
      << JsonText(Value(merged.record)) << "\n\n";
  out << "score\n  " << Pad("contribution", 48) << "points\n";
  out << "  " << Pad("base", 48) << "100\n";
  for (const Contribution& c : contributions) {
    out << "  " << Pad(c.what, 48) << c.points << "\n";
  }
  out << "  " << Pad("total", 48) << score << "\n\n";
  if (!prefers) {
    out << "score -1: the batch stores it and skips the preference step\n";
  } else {
    out << "group " << ref.key
        << (ref.duplicate ? " (duplicate of its head)" : " (the record's own)")
        << (!gathered->status.ok()
                ? "; a group lookup failed, members may be missing"
                : "")
        << "\n";
    out << "  " << Pad("member", 28) << "score\n";
    out << "  " << Pad(id + " *", 28) << score << "  (this record)\n";
    for (const Member& m : members) {
      out << "  " << Pad(m.id, 28)
          << (m.found ? std::to_string(m.score)
                      : std::string(m.read_failed ? "read failed"
                                                  : "not in bidding, left out"))
          << "\n";
    }
    out << "  preferred: " << outcome->best_id << "\n";
    if (!previous) {
      out << "  previous preferred: lookup failed; the call would write "
             "nothing\n";
    } else {
      out << "  previous preferred: "
          << (previous->id.empty() ? "none" : previous->id) << "\n";
      out << "writes\n";
      if (plan->change) {
        out << "  mark bidding " << plan->best_id << ": "
            << JsonText(Value(MarkUpdate(*plan, now))) << "\n";
        out << "  insert bidding_prefer_log: "
            << JsonText(Value(LogRecord(*plan, now))) << "\n";
      } else {
        out << "  no mark and no log record (the preferred record stays)\n";
      }
      auto [f1, u1] = DemotePreferred(plan->demote, now);
      auto [f2, u2] = DemoteExtractType(plan->demote);
      out << "  demote bidding " << JsonText(Value(f1)) << " "
          << JsonText(Value(u1)) << "\n";
      out << "  demote bidding " << JsonText(Value(f2)) << " "
          << JsonText(Value(u2)) << "\n";
    }
  }
  for (const std::string& n : notes) out << "note: " << n << "\n";
  return 0;
}

}  // namespace prefer::ctl
