/*
 * Resolves a whole chunk of "bidding" records together, replacing per-record store commands with a
 * few bulk reads and ordered bulk writes. Chunk::Run drives the steps in a fixed order: merge and
 * score the chunk's own records, gather and complete their group members, store every score, read
 * the marks, decide each group in memory, then write log records and marks. Candidates are keyed
 * by record and extract collection, while marks are keyed by record alone and shared by all
 * decisions, so a later decision sees what an earlier one left. A failed read fails the records
 * still open, and a partly applied write fails the records that depend on the part that did not
 * land.
 */
#include "service/range_chunk.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "mongodb/bson_convert.h"
#include "mongodb/mongo_raii.h"
#include "mongodb/mongodb_sim.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/stop_request.h"
#include "service/batch_metrics.h"
#include "service/batch_progress.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/record_merge.h"
#include "service/scoring.h"
#include "service/tables.h"

namespace prefer {
namespace {

// A collection's index is also its precedence: wherever a record has copies in several
// collections, the lowest index wins.
constexpr std::size_t kCollections = std::size(kExtractCollections);

Value Int32(std::int32_t n) { return Value(n); }
Value InList(List ids) { return Value(Document{{"$in", Value(std::move(ids))}}); }

// Whether a stored value equals 1 as the store compares numbers: what
// `{field: 1}` matches.
bool IsOne(const Value& v) {
  if (v.is_integer()) return v.integer() == 1;
  if (v.is_real()) return v.real() == 1.0;
  return false;
}

// Commands needed for n statements at d per command: 5 statements at 2 give (5 + 1) / 2 = 3, and 0
// statements give 0. With d zero it returns n, which also avoids the division by zero.
std::size_t DivideUp(std::size_t n, std::size_t d) {
  return d == 0 ? n : (n + d - 1) / d;
}

// Documents by identifier text.
using ById = std::unordered_map<std::string, Document>;

// A read of many documents in one reply; failed with the store's text.
Result<std::vector<Document>> ReadMany(MongodbSim& store, const char* coll,
                                       Document filter, const Document& fields,
                                       std::size_t expected,
                                       std::int64_t& commands) {
  // Counted before the call, so a read that fails still shows in the chunk's command count.
  ++commands;
  std::string why;
  auto [docs, ok] =
      store.Find(coll, Value(std::move(filter)), Value(), Value(fields), false,
                 -1, -1, &why,
                 static_cast<std::int64_t>(std::max<std::size_t>(expected, 1)));
  // An error text fails the read even when documents came back: deciding on a partial reply would
  // leave members out of a group.
  if (!ok || !why.empty()) {
    return Status::Unavailable(std::string(coll) + ": " +
                               (why.empty() ? "the read failed" : why));
  }
  return std::move(docs);
}

// One candidate as scored for the chunk: a "bidding" record completed from
// the copy of its extraction result in one extract collection.
struct Candidate {
  Value id;
  std::int64_t score = 0;
  std::int64_t pici = 0;
};

// A candidate's key: identifier text and the collection of its copy.
std::string CandidateKey(const std::string& id, std::size_t coll) {
  // The collection is written as one digit, so "ab" from collection 1 becomes "ab#1"; this holds
  // for at most ten collections. The two parts belong together because copies of one record in
  // different collections can complete it differently and so score differently.
  return id + '#' + static_cast<char>('0' + coll);
}

// A member of a group as the per-record path lists it: identifier text and
// the collection of its first copy.
struct Member {
  std::string id;
  std::size_t coll = 0;
};

// One group resolution: the record that calls it and the members it finds.
struct Resolution {
  // The outcome of this resolution is written back to the chunk record at this index.
  std::size_t record = 0;  // index in the chunk
  GroupRef ref;
  std::string own_key;  // the calling record's candidate key
  std::vector<Member> members;
  // Filled when deciding.
  std::optional<std::size_t> log;  // index of its log record
  // Half-open range of this resolution's entries in the statement list; begin equals end when it
  // writes nothing.
  std::size_t statements_begin = 0, statements_end = 0;
  bool change = false;
  std::int64_t demotions = 0;
};

// What is known of a candidate's marks while the chunk decides: as read in
// step 6, then as each decision leaves it.
struct Marks {
  bool preferred = false;  // isprefer 1
  bool typed = false;      // extracttype 1
  std::int64_t prefertime = 0;
  std::int64_t pici = 0;
  std::int64_t score = 0;
};

// The marked candidate among `ids` with the highest score, then the lowest
// identifier: what FindPreviousPreferred asks the store.
PreviousPreferred PreviousIn(const List& ids,
                             const std::unordered_map<std::string, Marks>& marks) {
  // Stays empty with zeros when no candidate is marked. For marked candidates b with score 5, d
  // with 7 and c with 7, the score drops b and the identifier tie-break picks c.
  PreviousPreferred previous;
  std::optional<std::int64_t> best_score;
  for (const Value& v : ids) {
    const std::string id = BsonIdToSId(v);
    auto it = marks.find(id);
    if (it == marks.end() || !it->second.preferred) continue;
    const Marks& m = it->second;
    if (!best_score || m.score > *best_score ||
        (m.score == *best_score && id < previous.id)) {
      best_score = m.score;
      previous.id = id;
      previous.pici = m.pici;
      previous.prefertime = m.prefertime;
    }
  }
  return previous;
}

// Serves one run: Run moves the outcome out and the steps consume the records, so a second call
// would find neither.
class Chunk {
 public:
  Chunk(const BatchContext& ctx, std::vector<Document> records,
        const ChunkLimits& limits)
      : ctx_(ctx), limits_(limits), records_(std::move(records)) {
    out_.records.resize(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      out_.records[i].id = records_[i].Get("_id");
    }
  }

  ChunkOutcome Run() {
    Status read = MergeAndScore();
    if (read.ok()) read = GatherGroups();
    if (read.ok()) read = CompleteMembers();
    if (!read.ok()) return FailUndone(read);
    // StoreScores has already set the failures record by record, so the outcome is returned as it
    // stands; FailUndone would also fail the records whose score did land.
    if (!StoreScores()) return std::move(out_);
    read = ReadMarks();
    if (!read.ok()) return FailUndone(read);
    Decide();
    // Last point at which the chunk can stop without leaving marks half done: scores are stored by
    // now, but no log record, mark or demotion has been sent.
    if (StopRequested()) {
      return FailUndone(Status::Error("stopped before the chunk's marks"));
    }
    WriteChanges();
    return std::move(out_);
  }

 private:
  // Step 1 and 4 for the chunk's own records.
  Status MergeAndScore() {
    List ids;
    for (const Document& r : records_) ids.push_back(r.Get("_id"));
    std::array<ById, kCollections> found;
    // Each collection is asked only for the records that the earlier ones did not have. Of A, B
    // and C, if the first collection holds A and C, the second is asked for B alone, and the loop
    // ends early once nothing is missing.
    List missing = ids;
    for (std::size_t c = 0; c < kCollections && !missing.empty(); ++c) {
      auto docs = ReadMany(*Mgo_Extract, kExtractCollections[c],
                           Document{{"_id", InList(missing)}},
                           extractSelectFields, missing.size(), out_.commands);
      if (!docs.ok()) return docs.status();
      for (Document& d : *docs) {
        std::string id = BsonIdToSId(d.Get("_id"));
        found[c].emplace(std::move(id), std::move(d));
      }
      List rest;
      for (const Value& v : missing) {
        if (!found[c].count(BsonIdToSId(v))) rest.push_back(v);
      }
      missing = std::move(rest);
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const std::string id = BsonIdToSId(records_[i].Get("_id"));
      // Copied before the merge below moves the record away. CompleteMembers needs the unmerged
      // form when this record turns up as a member of another record's group, and that includes
      // records skipped here.
      raw_.emplace(id, records_[i]);
      std::optional<std::size_t> coll;
      Result<Document> extraction = Status::NotFound("no extraction result");
      for (std::size_t c = 0; c < kCollections && !coll; ++c) {
        auto it = found[c].find(id);
        if (it == found[c].end()) continue;
        coll = c;
        extraction = it->second;
      }
      MergedRecord merged =
          MergeWithExtraction(std::move(records_[i]), std::move(extraction));
      ChunkRecord& rec = out_.records[i];
      // A skipped record gets no candidate and no resolution of its own, but other groups can
      // still list it as a member.
      if (merged.outcome != RecordOutcome::kScored) {
        Log({Value(merged.skip), Value(id)});
        rec.outcome = merged.outcome;
        continue;
      }
      // Relies on a scored outcome coming only with an extraction, since coll is set only when a
      // copy was found.
      const std::string key = CandidateKey(id, *coll);
      const std::int64_t score = ScoreInMemory(ctx_, merged.record);
      AddCandidate(key, merged.record, score);
      rec.score = score;
      if (score == -1) {
        // Stored alone: no group is resolved for it.
        rec.outcome = RecordOutcome::kScoredOnly;
        own_statement_[i] = key;
        continue;
      }
      rec.outcome = RecordOutcome::kScored;
      own_statement_[i] = key;
      Resolution r;
      r.record = i;
      r.ref = GroupRefOf(merged.record);
      r.own_key = key;
      resolutions_.push_back(std::move(r));
    }
    return Status::Ok();
  }

  // Step 2: the extract documents of every group a resolution names, and
  // the member list of each resolution as the per-record path gathers it.
  Status GatherGroups() {
    // Keys and heads are collected once each, so many records of one group add a single value to
    // the query.
    std::set<std::string> keys;
    List key_list, heads;
    std::set<std::string> head_texts;
    for (const Resolution& r : resolutions_) {
      // The resolution itself stays in the list: it is decided later with its calling record as
      // the only candidate.
      if (r.ref.duplicate && r.ref.rid.empty()) continue;  // a group of one
      if (keys.insert(r.ref.key).second) key_list.push_back(Value(r.ref.key));
      if (!r.ref.duplicate) continue;
      std::optional<ObjectId> head = ParseObjectId(r.ref.rid);
      // Only the head lookup is dropped. The text is already among the keys, so records sharing
      // the very same text are still gathered as a group.
      if (!head) {
        // The per-record path looks it up by `_id` and finds nothing.
        Log({"_id error", IdTextProblem(r.ref.rid)});
        continue;
      }
      if (head_texts.insert(r.ref.rid).second) heads.push_back(Value(*head));
    }
    // Reached when there are no resolutions or each is a group of one; the member lists then stay
    // empty.
    if (key_list.empty()) return Status::Ok();
    for (std::size_t c = 0; c < kCollections; ++c) {
      // One `$or` per collection serves both lookups, by group key and by head, for all groups of
      // the chunk. The head clause is added only when some record names a usable head.
      List either{Value(Document{{"repeat_id", InList(key_list)}})};
      if (!heads.empty()) {
        either.push_back(Value(Document{{"_id", InList(heads)}}));
      }
      // The expected count allows four documents per key and one per head: 10 keys and 3 heads
      // give 43.
      auto docs = ReadMany(
          *Mgo_Extract, kExtractCollections[c],
          Document{{"$or", Value(std::move(either))}}, extractSelectFields,
          key_list.size() * 4 + heads.size(), out_.commands);
      if (!docs.ok()) return docs.status();
      for (Document& d : *docs) {
        std::string id = BsonIdToSId(d.Get("_id"));
        const Value& rid = d.Get("repeat_id");
        // A document can count twice, as a member of the group it names and as the head of another
        // group, so both indexes are checked for each one.
        if (rid.is_text() && keys.count(rid.text())) {
          group_docs_[c][rid.text()].push_back(id);
        }
        if (head_texts.count(id)) heads_[c].insert(id);
        // Has to come last: the checks above read the identifier and a reference into the
        // document, and both are moved from here.
        extract_[c].emplace(std::move(id), std::move(d));
      }
    }
    for (Resolution& r : resolutions_) {
      if (r.ref.duplicate && r.ref.rid.empty()) continue;
      // Starting with the calling record's own identifier keeps it out of its own member list.
      std::unordered_set<std::string> seen{r.ref.id};
      // Collections are walked in precedence order, so a member with copies in both 0 and 1 is
      // listed once, with collection 0, and is later completed from that copy.
      for (std::size_t c = 0; c < kCollections; ++c) {
        auto add = [&](const std::string& id) {
          if (seen.insert(id).second) r.members.push_back({id, c});
        };
        auto group = group_docs_[c].find(r.ref.key);
        if (group != group_docs_[c].end()) {
          for (const std::string& id : group->second) add(id);
        }
        // The head seldom names itself in `repeat_id`, so it is added separately, after the
        // group's documents; the seen set drops it if it was listed already.
        if (r.ref.duplicate && heads_[c].count(r.ref.rid)) add(r.ref.rid);
      }
    }
    return Status::Ok();
  }

  // Step 3 and 4 for the members: completed from "bidding" (the chunk's own
  // records as read, the others in one read) and scored, each copy once.
  Status CompleteMembers() {
    List wanted;
    std::unordered_set<std::string> asked;
    for (const Resolution& r : resolutions_) {
      for (const Member& m : r.members) {
        // Records of the chunk are at hand already, and the others are asked for once however many
        // groups or copies list them.
        if (raw_.count(m.id) || !asked.insert(m.id).second) continue;
        // The identifier is taken from the extract document rather than from the member's text, so
        // the filter carries the value in its stored form.
        wanted.push_back(extract_[m.coll].at(m.id).Get("_id"));
      }
    }
    if (!wanted.empty()) {
      const std::size_t n = wanted.size();
      auto docs = ReadMany(*Mgo_Main, kBiddingCollection,
                           Document{{"_id", InList(std::move(wanted))}},
                           biddingSelectFields, n, out_.commands);
      if (!docs.ok()) return docs.status();
      for (Document& d : *docs) {
        std::string id = BsonIdToSId(d.Get("_id"));
        members_.emplace(std::move(id), std::move(d));
      }
    }
    std::unordered_set<std::string> reported;
    for (const Resolution& r : resolutions_) {
      for (const Member& m : r.members) {
        const std::string key = CandidateKey(m.id, m.coll);
        // The same copy can belong to several groups or be a chunk record scored in step 1; its
        // first score is reused.
        if (candidates_.count(key)) continue;
        const Document* bidding = nullptr;
        if (auto own = raw_.find(m.id); own != raw_.end()) {
          bidding = &own->second;
        } else if (auto read = members_.find(m.id); read != members_.end()) {
          bidding = &read->second;
        }
        // Without a candidate the member is passed over when deciding. The line is logged once per
        // record, even when several groups list it.
        if (bidding == nullptr) {
          if (reported.insert(m.id).second) {
            Log({"bidding中没有找到", Value(m.id)});
          }
          continue;
        }
        // Completed on a copy, because the same "bidding" record may be needed again, unfilled,
        // for its copy in another collection.
        Document completed = *bidding;
        FillFromExtraction(completed, extract_[m.coll].at(m.id));
        const std::int64_t score = ScoreInMemory(ctx_, completed);
        AddCandidate(key, completed, score);
      }
    }
    return Status::Ok();
  }

  // Keeps the first candidate under a key. The separate order list gives score writes a fixed
  // sequence, which the hash map cannot.
  void AddCandidate(const std::string& key, const Document& doc,
                    std::int64_t score) {
    if (candidates_.count(key)) return;
    candidates_.emplace(
        key, Candidate{doc.Get("_id"), score, ToInt(doc.Get("pici"))});
    candidate_order_.push_back(key);
  }

  // Step 5. False when a score was not stored: the records whose score it
  // was, and every record whose group needs them, are failed.
  bool StoreScores() {
    // Statements follow the candidate order, and index maps each candidate key to its position, so
    // the applied count can be traced back to a record.
    std::vector<BulkUpdate> scores;
    std::unordered_map<std::string, std::size_t> index;
    for (const std::string& key : candidate_order_) {
      const Candidate& c = candidates_.at(key);
      index.emplace(key, scores.size());
      scores.push_back(BulkUpdate::ById(c.id, Value(ScoreUpdate(c.score))));
    }
    // Counts the commands a full write takes, before it is known how far it gets: 2500 scores at
    // 1000 per command count as 3.
    out_.commands += static_cast<std::int64_t>(
        DivideUp(scores.size(), limits_.bulk_statements));
    const std::size_t applied = Mgo_Main->BulkWriteInOrder(
        kBiddingCollection, scores, limits_.bulk_statements);
    if (applied == scores.size()) return true;
    const Status failed = Status::Error("prefer_score not stored");
    for (std::size_t i = 0; i < out_.records.size(); ++i) {
      ChunkRecord& rec = out_.records[i];
      // A record scored alone depends on its own statement only. With 3 applied, positions 0 to 2
      // landed, so position 2 stays done and position 3 fails. Records with a group fail in any
      // case, as no group is decided after this.
      if (rec.outcome == RecordOutcome::kScoredOnly &&
          index.at(own_statement_.at(i)) < applied) {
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

  // Step 6: the marks of every candidate of every resolution.
  Status ReadMarks() {
    List ids;
    std::unordered_set<std::string> listed;
    for (const std::string& key : candidate_order_) {
      const Candidate& c = candidates_.at(key);
      std::string id = BsonIdToSId(c.id);
      // When one record has candidates from two collections, the later one overwrites score and
      // pici here, just as its later statement overwrites the stored score.
      Marks& m = marks_[id];
      m.score = c.score;
      m.pici = c.pici;
      if (listed.insert(id).second) ids.push_back(c.id);
    }
    // Marks matter only to decisions, so a chunk without resolutions saves the read.
    if (resolutions_.empty()) return Status::Ok();
    // Only marked records are returned. The others keep the unmarked defaults set above, with the
    // score and pici of their candidate.
    List either{Value(Document{{"isprefer", Int32(1)}}),
                Value(Document{{"extracttype", Int32(1)}})};
    Document fields{{"_id", Int32(1)},         {"isprefer", Int32(1)},
                    {"extracttype", Int32(1)}, {"pici", Int32(1)},
                    {"prefertime", Int32(1)},  {"prefer_score", Int32(1)}};
    const std::size_t n = ids.size();
    auto docs = ReadMany(*Mgo_Main, kBiddingCollection,
                         Document{{"_id", InList(std::move(ids))},
                                  {"$or", Value(std::move(either))}},
                         fields, n, out_.commands);
    if (!docs.ok()) {
      return Status::Error("previous preferred lookup: " +
                           docs.status().message());
    }
    for (const Document& d : *docs) {
      // The stored values replace the candidate's. This has to follow StoreScores, or the previous
      // preferred record would be chosen by outdated scores.
      Marks& m = marks_[BsonIdToSId(d.Get("_id"))];
      m.preferred = IsOne(d.Get("isprefer"));
      m.typed = IsOne(d.Get("extracttype"));
      m.prefertime = ToInt(d.Get("prefertime"));
      m.pici = ToInt(d.Get("pici"));
      m.score = ToInt(d.Get("prefer_score"));
    }
    return Status::Ok();
  }

  // The decisions, in the order of the records that call them, each against
  // the marks the earlier ones left.
  void Decide() {
    // One time for the whole chunk, so a log record and the mark it describes agree.
    now_ = NowSeconds();
    for (Resolution& r : resolutions_) {
      const Candidate& own = candidates_.at(r.own_key);
      // The pici comes from the marks and not from the candidate, because an earlier decision in
      // this chunk may have changed it. If A and B share a group and A's decision marks B, B's own
      // decision then finds B marked already and has no change to log.
      GroupOutcome outcome(r.ref,
                           Document{{"pici", Value(marks_[r.ref.id].pici)}},
                           own.score);
      for (const Member& m : r.members) {
        auto c = candidates_.find(CandidateKey(m.id, m.coll));
        if (c == candidates_.end()) continue;  // not in "bidding"
        outcome.Offer(
            Document{{"_id", c->second.id}, {"pici", Value(marks_[m.id].pici)}},
            m.id, c->second.score);
      }
      const PreferencePlan plan =
          PlanPreference(outcome, PreviousIn(outcome.ids, marks_));
      r.statements_begin = statements_.size();
      if (plan.change) {
        r.change = true;
        r.log = logs_.size();
        // Only queued here; the index kept in the resolution later tells whether its own log
        // record was stored.
        logs_.push_back(LogRecord(plan, now_));
        // The mark is queued ahead of the demotions, so a write that stops between them leaves the
        // new preferred record marked.
        statements_.push_back(
            BulkUpdate::ById(Value(plan.best_id), Value(MarkUpdate(plan, now_))));
        Marks& best = marks_[plan.best_id];
        best.preferred = best.typed = true;
        best.prefertime = now_;
        // Without a positive inherited pici the record keeps the one it has.
        if (plan.pici > 0) best.pici = plan.pici;
      }
      // A demotion is sent only when it changes a record.
      bool any_preferred = false, any_typed = false;
      // The demote list leaves out the best record, so the mark just applied does not trigger a
      // demotion.
      for (const Value& v : plan.demote) {
        const Marks& m = marks_[BsonIdToSId(v)];
        any_preferred |= m.preferred;
        any_typed |= m.typed;
      }
      if (any_preferred) {
        auto [filter, update] = DemotePreferred(plan.demote, now_);
        statements_.push_back(
            BulkUpdate::Many(Value(std::move(filter)), Value(std::move(update))));
        ++r.demotions;
        for (const Value& v : plan.demote) {
          // Mirrors the demotion in memory: it touches only preferred records and clears both of
          // their marks.
          Marks& m = marks_[BsonIdToSId(v)];
          if (!m.preferred) continue;
          m.preferred = m.typed = false;
          m.prefertime = now_;
        }
        // Worked out again because the first demotion may have cleared the last typed record. If A
        // is preferred and typed and B only typed, B still needs the second statement; with A
        // alone, one statement is enough.
        any_typed = false;
        for (const Value& v : plan.demote) any_typed |= marks_[BsonIdToSId(v)].typed;
      }
      if (any_typed) {
        auto [filter, update] = DemoteExtractType(plan.demote);
        statements_.push_back(
            BulkUpdate::Many(Value(std::move(filter)), Value(std::move(update))));
        ++r.demotions;
        for (const Value& v : plan.demote) marks_[BsonIdToSId(v)].typed = false;
      }
      r.statements_end = statements_.size();
    }
  }

  // Steps 7 and 8: the log records, then the marks and demotions of the
  // decisions up to the first whose log record is not stored.
  void WriteChanges() {
    std::vector<bool> logged;
    if (!logs_.empty()) {
      out_.commands += static_cast<std::int64_t>(
          DivideUp(logs_.size(), limits_.bulk_statements));
      logged = Mgo_Main->SaveEachOnce(kPreferLogCollection, logs_,
                                      limits_.bulk_statements);
    }
    // Stops at the first resolution whose log record is missing; those without a log record do not
    // stop it. With 0 logged, 1 needing no log and 2 failed, cut is 2, and only the statements
    // before resolution 2 begins are sent. Later statements are held back too, as their decisions
    // assumed the marks of resolution 2.
    std::size_t cut = 0;
    while (cut < resolutions_.size() &&
           (!resolutions_[cut].log || logged[*resolutions_[cut].log])) {
      ++cut;
    }
    const std::size_t sent =
        cut == resolutions_.size() ? statements_.size()
                                   : resolutions_[cut].statements_begin;
    std::vector<BulkUpdate> writes(
        statements_.begin(),
        statements_.begin() + static_cast<std::ptrdiff_t>(sent));
    out_.commands += static_cast<std::int64_t>(
        DivideUp(writes.size(), limits_.bulk_statements));
    const std::size_t applied = Mgo_Main->BulkWriteInOrder(
        kBiddingCollection, writes, limits_.bulk_statements);
    for (std::size_t k = 0; k < resolutions_.size(); ++k) {
      const Resolution& r = resolutions_[k];
      ChunkRecord& rec = out_.records[r.record];
      // A resolution that writes nothing must pass this too: its empty range ends where the
      // earlier statements end, so it counts as done only when the marks it was decided against
      // have landed.
      if (k < cut && r.statements_end <= applied) {
        if (r.change) {
          ++out_.changes;
          CountPreferredChange();
        }
        if (r.demotions > 0) CountDemotions(r.demotions);
        continue;
      }
      rec.outcome = RecordOutcome::kFailed;
      // The log text goes to records whose own log record is missing; one held back only by an
      // earlier failure reports its marks.
      rec.failure =
          Status::Error(k >= cut && r.log && !logged[*r.log]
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
        // A record that had failed before takes the new reason as well.
        rec.outcome = RecordOutcome::kFailed;
        rec.failure = why;
      }
    }
    return std::move(out_);
  }

  // Held by reference, so the context must outlive the chunk.
  const BatchContext& ctx_;
  const ChunkLimits limits_;
  std::vector<Document> records_;
  ChunkOutcome out_;
  // The chunk's records as read from "bidding", by identifier text.
  ById raw_;
  // Members that are no record of the chunk, as read from "bidding".
  ById members_;
  std::array<ById, kCollections> extract_;
  // For each collection, `repeat_id` text to the identifiers of the documents that carry it, in
  // reply order.
  std::array<std::map<std::string, std::vector<std::string>>, kCollections>
      group_docs_;
  std::array<std::set<std::string>, kCollections> heads_;
  std::unordered_map<std::string, Candidate> candidates_;
  std::vector<std::string> candidate_order_;
  // Chunk index to candidate key, set for each record that has a score to store.
  std::unordered_map<std::size_t, std::string> own_statement_;
  std::vector<Resolution> resolutions_;
  std::unordered_map<std::string, Marks> marks_;
  std::int64_t now_ = 0;
  std::vector<Document> logs_;
  // In decision order, which the resolutions' ranges and the applied count both rely on.
  std::vector<BulkUpdate> statements_;
};

// Encodes the document to learn its BSON length; an empty document already takes 5 bytes.
std::size_t EncodedSize(const Document& doc) {
  ScopedBson bson;
  AppendBsonDocument(bson.get(), doc);
  return bson.get()->len;
}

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

// Number of leading records that fit one chunk. With a limit of 100 bytes, sizes 60, 30 and 50 add
// up to 60, 90 and 140, so it returns 2. The first record is taken whatever its size, so an
// oversized one forms a chunk of its own and the caller still moves forward.
std::size_t ChunkPrefix(const std::vector<Document>& records,
                        const ChunkLimits& limits) {
  std::size_t bytes = 0, n = 0;
  for (; n < records.size() && n < limits.records; ++n) {
    bytes += EncodedSize(records[n]);
    if (n > 0 && bytes > limits.bytes) break;
  }
  return n;
}

ChunkOutcome ResolveChunk(const BatchContext& ctx, std::vector<Document> records,
                          const ChunkLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  // Taken before the records are moved into the chunk.
  const double n = static_cast<double>(records.size());
  ChunkOutcome out = Chunk(ctx, std::move(records), limits).Run();
  BatchMetricSet& m = BatchMetrics();
  // Observed for failed chunks as well, since Run returns an outcome either way.
  m.chunk_records.Observe(n);
  m.chunk_commands.Observe(static_cast<double>(out.commands));
  m.chunk_duration_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
  return out;
}

}  // namespace prefer
