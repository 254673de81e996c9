// A duplicate's `repeat_id` in every form an extraction can hold it: the
// head's identifier as text in lower, upper or mixed letter case, as an
// ObjectId, with spaces around it, inside an array, inside a document; a
// number; free text with spaces; null. The designed mode at pools 1/1 is the
// reference; the designed mode at 8/4 and the set mode (in one chunk and in
// chunks of three) must leave the same marks and the same log records. And
// in every run, every group ends with at most one preferred record: a record
// with its `repeat_id`, the records the store's equality match on that
// value finds, and the record that value names as head.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"

namespace prefer::testing {
namespace {

constexpr const char* kPrefix = "ca";

std::string Upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One block of records: a head (no `repeat_id`) and its duplicates, each
// with the `repeat_id` (extended JSON) that `key(head)` gives; the second
// duplicate is titled "best".
struct Form {
  const char* what;
  // The `repeat_id` of duplicate `j` (1..3) of the block whose head is `head`.
  std::string (*key)(const std::string& head, int j);
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"lower-case hex text",
       [](const std::string& h, int) { return Quoted(h); }},
      {"upper-case hex text",
       [](const std::string& h, int) { return Quoted(Upper(h)); }},
      {"upper- and lower-case hex text in one group",
       [](const std::string& h, int j) {
         return Quoted(j == 2 ? Upper(h) : h);
       }},
      {"ObjectId", [](const std::string& h, int) { return Doc::Oid(h); }},
      {"ObjectId and text in one group",
       [](const std::string& h, int j) {
         return j == 1 ? Doc::Oid(h) : Quoted(h);
       }},
      {"number",
       [](const std::string&, int j) {
         return std::string(j == 3 ? "{\"$numberLong\":\"7\"}"
                                   : "{\"$numberInt\":\"7\"}");
       }},
      {"hex text with spaces around it",
       [](const std::string& h, int) { return Quoted(" " + h + " "); }},
      {"free text with spaces",
       [](const std::string&, int) { return Quoted("lot 7 of the tender"); }},
      {"array of the head's text",
       [](const std::string& h, int) { return "[" + Quoted(h) + "]"; }},
      {"array and text in one group",
       [](const std::string& h, int j) {
         return j == 2 ? "[" + Quoted(h) + "]" : Quoted(h);
       }},
      {"null", [](const std::string&, int) { return std::string("null"); }},
      {"document",
       [](const std::string& h, int) { return "{\"id\":" + Quoted(h) + "}"; }},
  };
  return forms;
}

// The head of block `b` has letters in its identifier, so that letter case
// matters: ca000000000000000000ab00, ca000000000000000000ab10, ...
std::string MemberId(std::size_t b, int j) {
  return Id(kPrefix, static_cast<std::uint32_t>(0xab00 + b * 16 + j));
}

struct ModeRun {
  const char* name;
  int scoring_pool;
  int prefer_pool;
  const char* extra;
};

class GroupKeyFormsTest : public E2eNodeTest {
 protected:
  void Seed() {
    for (const char* coll :
         {"bidding", k19, k18, "bidding_prefer_log",
          "bidding_processing_ids"}) {
      store_.Drop(coll);
    }
    std::vector<std::string> bidding, extract;
    for (std::size_t b = 0; b < Forms().size(); ++b) {
      const std::string head = MemberId(b, 0);
      for (int j = 0; j <= 3; ++j) {
        const std::string id = MemberId(b, j);
        bidding.push_back(
            Doc(id).Text("detail", "own").I64("pici", 100 + j).Json());
        Doc e(id);
        e.Text("title", j == 2 ? "best" : "plain");
        if (j > 0) {
          e.I32("repeat", 1).Raw("repeat_id", Forms()[b].key(head, j));
        }
        extract.push_back(e.Json());
      }
    }
    store_.Insert("bidding", bidding);
    store_.Insert(k19, extract);
    store_.MarkReady(PrefixLast(kPrefix));
  }

  std::unique_ptr<Process> StartFresh() {
    std::filesystem::remove(LogPath());
    std::filesystem::remove_all(dir_.path() / "logs" / "node.state");
    return StartRunning();
  }

  bool RunRange() {
    Announce(PrefixFirst(kPrefix), PrefixLast(kPrefix));
    std::optional<std::string> done =
        NextPayload(next_, std::chrono::minutes(2));
    EXPECT_TRUE(done) << "range not announced; log:\n" << LogText();
    return done.has_value();
  }

  // Every "bidding" record (whether it holds a "prefertime", not its value)
  // and every log record (without "_id" and "create_time"), sorted.
  StoredState State() {
    StoredState s;
    for (const StoredDoc& d : store_.Find("bidding")) {
      s.bidding.push_back(d.ExtendedJsonWithout({"prefertime"}) +
                          (d.Has("prefertime") ? " +prefertime" : ""));
    }
    for (const StoredDoc& d : store_.Find("bidding_prefer_log")) {
      s.log.push_back(d.ExtendedJsonWithout({"_id", "create_time"}));
    }
    std::sort(s.bidding.begin(), s.bidding.end());
    std::sort(s.log.begin(), s.log.end());
    return s;
  }

  // Every group holds at most one preferred record. A group: a duplicate,
  // the records whose `repeat_id` the store's equality match finds equal to
  // its own, and its head, the record whose identifier the value names (an
  // ObjectId, or a text that reads as one in any letter case). A null
  // `repeat_id` names no group (the store's match on null would also find
  // every record without one).
  void ExpectAtMostOnePreferredPerGroup() {
    std::set<std::string> preferred;
    for (const StoredDoc& d : store_.Find("bidding")) {
      if (d.Has("isprefer") && d.Int32("isprefer") == 1) {
        preferred.insert(d.OidHex("_id"));
      }
    }
    for (std::size_t b = 0; b < Forms().size(); ++b) {
      for (int j = 1; j <= 3; ++j) {
        const std::string key = Forms()[b].key(MemberId(b, 0), j);
        if (key == "null") continue;
        std::set<std::string> group{MemberId(b, j)};
        const std::string filter = "{\"repeat_id\":" + key + "}";
        for (const StoredDoc& d : store_.Find(k19, filter)) {
          group.insert(d.OidHex("_id"));
        }
        for (const std::string& named : NamedHeads(key)) group.insert(named);
        std::vector<std::string> marked;
        for (const std::string& id : group) {
          if (preferred.count(id)) marked.push_back(id);
        }
        EXPECT_LE(marked.size(), 1u)
            << Forms()[b].what << ", the group of " << MemberId(b, j) << " ("
            << key << "): " << ::testing::PrintToString(marked);
      }
    }
  }

  // Per block: which members end preferred, and the members the log records
  // of the block name as preferred and as previously preferred ("-": none).
  std::vector<std::string> Summary() {
    std::map<std::string, std::string> member;
    for (std::size_t b = 0; b < Forms().size(); ++b) {
      for (int j = 0; j <= 3; ++j) member[MemberId(b, j)] = std::to_string(j);
    }
    std::vector<std::string> preferred(Forms().size());
    std::vector<std::set<std::string>> logs(Forms().size());
    for (const StoredDoc& d : store_.Find("bidding")) {
      const std::string id = d.OidHex("_id");
      if (!member.count(id) || !d.Has("isprefer") || d.Int32("isprefer") != 1)
        continue;
      preferred[(std::stoul(id.substr(18), nullptr, 16) - 0xab00) / 16] +=
          member[id];
    }
    for (const StoredDoc& d : store_.Find("bidding_prefer_log")) {
      const std::string id = d.Text("preferid");
      if (!member.count(id)) continue;
      const std::string old = d.Text("old_preferid");
      logs[(std::stoul(id.substr(18), nullptr, 16) - 0xab00) / 16].insert(
          " " + member[id] + "<-" + (member.count(old) ? member[old] : "-"));
    }
    std::vector<std::string> out;
    for (std::size_t b = 0; b < Forms().size(); ++b) {
      std::string row = std::string(Forms()[b].what) + ": preferred {" +
                        preferred[b] + "}, log";
      for (const std::string& l : logs[b]) row += l;
      out.push_back(row + (logs[b].empty() ? " none" : ""));
    }
    return out;
  }

 private:
  // The records a `repeat_id` value names as head.
  std::vector<std::string> NamedHeads(const std::string& key) {
    std::string hex;
    if (key.rfind("{\"$oid\":\"", 0) == 0) {
      hex = key.substr(9, 24);
    } else if (key.size() == 26 && key.front() == '"') {
      hex = key.substr(1, 24);
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
    }
    std::vector<std::string> out;
    if (hex.empty() || !bson_oid_is_valid(hex.c_str(), hex.size())) return out;
    for (const StoredDoc& d :
         store_.Find("bidding", "{\"_id\":" + Doc::Oid(hex) + "}")) {
      out.push_back(d.OidHex("_id"));
    }
    return out;
  }
};

TEST_F(GroupKeyFormsTest, EveryFormGivesTheReferenceAnswerInEveryMode) {
  const std::vector<ModeRun> runs = {
      {"designed 1/1", 1, 1, ""},
      {"designed 8/4", 8, 4, ""},
      {"set, one chunk", 8, 4, "storeBatching: true\n"},
      {"set, chunks of 3", 1, 1,
       "storeBatching: true\nchunkSize: 3\nstoreBulkLimit: 2\n"},
  };
  std::optional<StoredState> reference;
  for (const ModeRun& run : runs) {
    SCOPED_TRACE(run.name);
    Seed();
    Configure(run.scoring_pool, run.prefer_pool, next_.port(), run.extra);
    {
      auto node = StartFresh();
      if (!RunRange()) return;
    }
    ExpectAtMostOnePreferredPerGroup();
    std::cout << run.name << " (members 0-3, 0 the head, 2 titled best):\n";
    for (const std::string& row : Summary()) std::cout << "  " << row << "\n";
    StoredState state = State();
    if (!reference) {
      reference = std::move(state);
      ASSERT_FALSE(reference->log.empty());
      continue;
    }
    std::vector<std::string> extra, missing;
    std::set_difference(state.bidding.begin(), state.bidding.end(),
                        reference->bidding.begin(), reference->bidding.end(),
                        std::back_inserter(extra));
    std::set_difference(reference->bidding.begin(), reference->bidding.end(),
                        state.bidding.begin(), state.bidding.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << "bidding, left: " << ::testing::PrintToString(extra)
        << "\nreference: " << ::testing::PrintToString(missing);
    extra.clear();
    missing.clear();
    std::set_difference(state.log.begin(), state.log.end(),
                        reference->log.begin(), reference->log.end(),
                        std::back_inserter(extra));
    std::set_difference(reference->log.begin(), reference->log.end(),
                        state.log.begin(), state.log.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << "bidding_prefer_log, left: " << ::testing::PrintToString(extra)
        << "\nreference: " << ::testing::PrintToString(missing);
  }
}

}  // namespace
}  // namespace prefer::testing
