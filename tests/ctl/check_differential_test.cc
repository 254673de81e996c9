// prefer-ctl check against the node, input by input: mutations of the
// packaged configuration and of the sample rule file, for every key (absent,
// empty, of the wrong kind, out of bounds, oddly spelt, a folder or a link
// where a file is expected), each through `check --offline` and through the
// node. A configuration goes to the real binary (`prefer-node -m 1`, with the
// test store); a rule file through the batch's own load into rule tables of
// its own, whose content, with the values the scorer reads by key path, is
// what the batch scores with. Where check says nothing, the node must take
// the input, and read an unusual value as the unmodified file reads (or, for
// a truth value or a number, as it is spelt). Prints the table of mutation
// kinds with their counts and agreements.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/coercions.h"
#include "common/json_form.h"
#include "ctl/ctl_app.h"
#include "platform/config.h"
#include "platform/formats/formats.h"
#include "platform/key_path.h"
#include "platform/settings.h"
#include "service/rule_config.h"
#include "service/tables.h"
#include "testutil.h"

namespace prefer::testing {
namespace {

namespace fs = std::filesystem;

const auto& Quote = ShellQuote;
using Shell = ShellRun;
const auto& Sh = RunShell;

// Cuts at each dot and returns at least one segment: "logger.filename" gives {"logger",
// "filename"}, and a text without a dot comes back whole. When find returns npos, substr clamps
// the length to what is left, so the last segment needs no case of its own.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = path.find('.', from);
    out.push_back(path.substr(from, dot - from));
    if (dot == std::string::npos) return out;
    from = dot + 1;
  }
}

// The value at `path`, through documents and list indexes; nullptr when the
// path leads nowhere.
Value* At(Value& root, const std::vector<std::string>& segs, std::size_t n) {
  // `n` says how many segments to follow. Callers pass segs.size() - 1 to reach the parent they
  // will change and segs.size() to reach the value itself; with a single segment the parent walk
  // takes no step and returns the root.
  Value* v = &root;
  for (std::size_t i = 0; i < n; ++i) {
    if (v->is_document()) {
      // Find may give nullptr for a missing key; the check at the end of the loop body turns that
      // into the function's own nullptr before the next step would dereference it.
      v = v->document().Find(segs[i]);
    } else if (v->is_list() && !segs[i].empty() &&
               std::all_of(segs[i].begin(), segs[i].end(), ::isdigit)) {
      // Only segments made of digits get here, so stoul has a number to read. An index past the
      // end leads nowhere, just like a missing key.
      const std::size_t k = std::stoul(segs[i]);
      if (k >= v->list().size()) return nullptr;
      v = &v->list()[k];
    } else {
      return nullptr;
    }
    if (v == nullptr) return nullptr;
  }
  return v;
}

// Sets `path` (creating sections on the way) to `value`.
void SetPath(Value& root, const std::string& path, Value value) {
  const std::vector<std::string> segs = Split(path);
  Value* parent = At(root, segs, segs.size() - 1);
  if (parent == nullptr) {
    // The parent's path is set to an empty document by a recursive call, which makes its own
    // parents the same way. For "logger.maxage" with no logger section, `up` is "logger", whose
    // parent is the root. Each call drops one segment, so the recursion ends there.
    std::string up;
    for (std::size_t i = 0; i + 1 < segs.size(); ++i)
      up += (i ? "." : "") + segs[i];
    SetPath(root, up, Value(Document{}));
    // Looked up again because the first lookup found nothing, and the section exists only since
    // the recursive call.
    parent = At(root, segs, segs.size() - 1);
  }
  if (parent->is_document()) {
    parent->document().Set(segs.back(), std::move(value));
  } else if (parent->is_list()) {
    // An index must already exist in the list: elements are replaced here, not appended. The list
    // paths that Paths collects meet this.
    parent->list()[std::stoul(segs.back())] = std::move(value);
  }
}

// Creates nothing on the way: when the parent is missing the tree stays as it was. Erasing a list
// element moves the later ones down by one index.
void ErasePath(Value& root, const std::string& path) {
  const std::vector<std::string> segs = Split(path);
  Value* parent = At(root, segs, segs.size() - 1);
  if (parent != nullptr && parent->is_document())
    parent->document().Erase(segs.back());
  if (parent != nullptr && parent->is_list())
    parent->list().erase(parent->list().begin() +
                             static_cast<std::ptrdiff_t>(std::stoul(segs.back())));
}

// Renames the last segment of `path`, keeping its place.
void RenamePath(Value& root, const std::string& path, const std::string& to) {
  const std::vector<std::string> segs = Split(path);
  Value* parent = At(root, segs, segs.size() - 1);
  // List elements have no name to change, so a rename aimed at one leaves the file as it was.
  if (parent == nullptr || !parent->is_document()) return;
  // The document is rebuilt entry by entry, since erasing the old key and setting the new one
  // would not by itself keep the entry's position.
  Document renamed;
  for (const auto& [k, v] : parent->document()) {
    renamed.Set(k == segs.back() ? to : k, v);
  }
  *parent = Value(std::move(renamed));
}

// Every key path below `v` (sections and leaves; list elements by index).
void Paths(const Value& v, const std::string& at,
           std::vector<std::string>& out) {
  // A parent is listed before what lies below it, and the root, whose path is empty, is not
  // listed. For {a: {b: [7]}} the result is "a", "a.b", "a.b.0".
  if (!at.empty()) out.push_back(at);
  if (v.is_document()) {
    for (const auto& [k, e] : v.document())
      Paths(e, at.empty() ? k : at + "." + k, out);
  } else if (v.is_list()) {
    for (std::size_t i = 0; i < v.list().size(); ++i)
      Paths(v.list()[i], at + "." + std::to_string(i), out);
  }
}

// A value that CompactJson cannot write becomes the text "null", so callers have a string in every
// case.
std::string Json(const Value& v) { return CompactJson(v).value_or("null"); }

// A mutation: what it does to the file (or to the place of the file), and
// what the value means as spelt, where a reader can tell.
struct Mutation {
  // Names the row of the result table this mutation is counted in; `key` and `label` serve the
  // message of a disagreement, and `key` is also looked up again after the edit.
  std::string kind;
  std::string key;
  std::string label;
  // May be empty, and then the file's content is left as it is; the rule test relies on this for
  // keys written twice and for mutations of the file's place.
  std::function<void(Value&)> edit;  // on the parsed file
  // Instead of writing the file: makes `file` a folder, a link, ...
  std::function<void(const fs::path& file, const std::string& text)> place;
  std::string extra_text;  // appended to the written text (keys twice)
  // Unset means that the spelling has no agreed meaning, and only refusal is compared. A set value
  // of false still counts as set, so readers test the optional first and its content second.
  std::optional<bool> spelt_truth;
  // NaN stands for a spelling with no number in it. It is unequal to every number, so whatever the
  // node reads then differs from it.
  std::optional<double> spelt_number;
};

// Fills the four members that most mutations need. `place`, `extra_text` and the spelt meanings
// stay unset, and callers add them to the returned object before storing it.
Mutation Mk(std::string kind, std::string key, std::string label,
           std::function<void(Value&)> edit) {
  Mutation m;
  m.kind = std::move(kind);
  m.key = std::move(key);
  m.label = std::move(label);
  m.edit = std::move(edit);
  return m;
}

struct Outcome {
  bool tool_silent = false;  // no error and no warning beyond the base's
  bool tool_error = false;
  bool node_refuses = false;
  bool node_reads_otherwise = false;
};

// Collects the results of all mutations of one test. Add takes the lock because the configuration
// test calls it from several threads; Print and direct reads of `disagreements` take none, so they
// belong after the workers are joined.
struct Table {
  std::mutex mu;
  std::map<std::string, std::array<int, 2>> rows;  // kind -> {count, agree}
  std::vector<std::string> disagreements;
  void Add(const std::string& kind, bool agree, const std::string& what) {
    std::lock_guard<std::mutex> hold(mu);
    // A kind seen for the first time gets a row of {0, 0}. A row of {12, 11} means twelve
    // mutations of that kind and one message in `disagreements`.
    auto& row = rows[kind];
    ++row[0];
    if (agree) {
      ++row[1];
    } else {
      disagreements.push_back(what);
    }
  }
  void Print(const char* title) {
    std::printf("\n%s\n  %-22s %6s %10s\n", title, "mutation kind", "count",
                "agreements");
    int n = 0, a = 0;
    for (const auto& [kind, row] : rows) {
      std::printf("  %-22s %6d %10d\n", kind.c_str(), row[0], row[1]);
      n += row[0];
      a += row[1];
    }
    std::printf("  %-22s %6d %10d\n", "total", n, a);
    std::fflush(stdout);
  }
};

// The findings of a check's JSON output of `area`, as "level key: message".
std::set<std::string> FindingsOf(const std::string& json,
                                 const std::string& area, bool* error,
                                 bool* parsed) {
  std::set<std::string> out;
  // With exceptions turned off, text that is not JSON yields a discarded value, which is not an
  // object, so `*parsed` becomes false.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  *parsed = doc.is_object() && doc.contains("findings");
  *error = false;
  // The result here is an empty set with `*error` false, just as for a check that found nothing.
  // Callers must look at `*parsed` to tell the two apart.
  if (!*parsed) return out;
  for (const auto& f : doc["findings"]) {
    if (f["area"] != area || f["level"] == "ok") continue;
    // Set by any error in the area, including one the unmodified file would give too; the base
    // runs therefore insist on having none.
    if (f["level"] == "error") *error = true;
    out.insert(f["level"].get<std::string>() + " " +
               f["key"].get<std::string>() + ": " +
               f["message"].get<std::string>());
  }
  return out;
}

// Whether a finding beyond `base` names the mutated key (or a key below or
// above it): one about another key is not an answer to this mutation.
bool Answers(const std::set<std::string>& found,
             const std::set<std::string>& base) {
  // Findings are compared as whole strings of level, key and message, so a known finding whose
  // level changes from the base counts as a new one.
  for (const std::string& f : found) {
    if (!base.count(f)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- config

class ConfigDifferential {
 public:
  ConfigDifferential() {
    base_ = Value(ParseYamlConfig(
        ReadFile(SourceDir() / "packaging" / "config.yaml")));
    for (const char* s : {"main", "extract", "site"}) {
      SetPath(base_, std::string("mongodb.") + s + ".MongodbAddr",
              TestStoreAddr());
      // The names are drawn once per object, so all runs made from it use the same three database
      // names.
      SetPath(base_, std::string("mongodb.") + s + ".DbName",
              UniqueName("diff"));
    }
    rules_ = ReadFile(SourceDir() / "data" / "sample" / "rule.yaml");
  }

  std::vector<Mutation> Mutations() const {
    std::vector<Mutation> out;
    std::vector<std::string> keys;
    Paths(base_, "", keys);
    // Keys the packaged file leaves out count too.
    for (const Setting& s : MainSettings()) {
      // A key already collected is skipped, so that its mutations are not run and counted twice.
      if (std::find(keys.begin(), keys.end(), s.path) == keys.end())
        keys.emplace_back(s.path);
    }
    for (const char* k : {"logger.maxage", "logger.localtime",
                          "logger.console", "mongodb.main.ReplSet",
                          "mongodb.main.Direct", "mongodb.main.UserName"}) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end())
        keys.emplace_back(k);
    }
    for (const std::string& key : keys) AddFor(key, out);
    return out;
  }

  // The kinds of `key`'s value, as declared or as the packaged file has it.
  void AddFor(const std::string& key, std::vector<Mutation>& out) const {
    // Null for a key that is not a declared setting; the name of its last segment then decides
    // whether it is treated as a truth value or a number.
    const Setting* s = FindSetting(key);
    const std::string last = Split(key).back();
    const bool truth = (s && s->kind == SettingKind::kBool) ||
                       last == "compress" || last == "localtime" ||
                       last == "Direct";
    const bool integer =
        (s && (s->kind == SettingKind::kInteger ||
               s->kind == SettingKind::kSeconds)) ||
        last == "Size" || last == "maxsize" || last == "maxbackups" ||
        last == "maxage";
    // Key and value are captured by copy because the returned edit outlives this call and is run
    // later on a worker thread.
    auto set = [key](Value v) {
      return [key, v](Value& root) { SetPath(root, key, v); };
    };
    out.push_back(Mk("absent", key, "absent",
                   [key](Value& root) { ErasePath(root, key); }));
    out.push_back(Mk("empty", key, "\"\"", set(Value(""))));
    out.push_back(Mk("wrong kind", key, "[1, 2]",
                   set(Value(List{Value(std::int32_t{1}),
                                  Value(std::int32_t{2})}))));
    out.push_back(Mk("wrong kind", key, "{a: 1}",
                   set(Value(Document{{"a", Value(std::int32_t{1})}}))));
    if (integer) {
      // One step outside the declared range: a minimum of 1 gives 0 and a maximum of 100 gives
      // 101. Without a declared minimum -1 is tried; without a declared maximum `hi` stays 0,
      // which means that no upper case is added.
      const std::int64_t lo = s && s->min != kNoLowerBound ? s->min - 1 : -1;
      const std::int64_t hi =
          s && s->max != kNoUpperBound ? s->max + 1 : 0;
      out.push_back(
          Mk("out of bounds", key, std::to_string(lo), set(Value(lo))));
      if (hi != 0) {
        out.push_back(
            Mk("out of bounds", key, std::to_string(hi), set(Value(hi))));
      }
      for (const auto& [text, meant] :
           std::vector<std::pair<std::string, double>>{
               {"0x10", 16},
               {"1e2", 100},
               {" 8", 8},
               {"8.5", 8.5},
               {"八", NAN}}) {
        Mutation m = Mk("oddly spelt value", key, "\"" + text + "\"",
                       set(Value(text)));
        // Run compares this with what ToInt makes of the text. For "0x10" a silent check agrees
        // only with 16, and for "8.5" a reading cut to 8 is a disagreement.
        m.spelt_number = meant;
        out.push_back(m);
      }
    }
    if (truth) {
      for (const auto& [text, meant] :
           std::vector<std::pair<std::string, bool>>{
               {"n", false}, {"N", false}, {"f", false}, {"no ", false},
               {"0.0", false}, {"off", false}, {"yes", true}, {"Y", true}}) {
        Mutation m = Mk("oddly spelt value", key, "\"" + text + "\"",
                       set(Value(text)));
        m.spelt_truth = meant;
        out.push_back(m);
      }
    }
    if (!truth && !integer && last != "mongodb" && last != "logger" &&
        last != "nextNode" && last != "main" && last != "extract" &&
        last != "site" && last != "metrics") {
      out.push_back(Mk("wrong kind", key, "1.5", set(Value(1.5))));
    }
    // The key itself misspelt, and in another letter case.
    std::string typo = last;
    // The last character becomes 'x', or 'y' if it already is 'x', so the misspelling differs from
    // the name: "Size" turns into "Sizx".
    typo.back() = typo.back() == 'x' ? 'y' : 'x';
    std::string upper = last;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // At needs a Value it may hand out for writing, and base_ is const here, hence the copy. A key
    // that the packaged file leaves out has no entry to rename, so it gets no misspelt variants.
    Value copy = base_;
    if (At(copy, Split(key), Split(key).size()) != nullptr) {
      out.push_back(Mk("oddly spelt key", key, typo,
                     [key, typo](Value& r) { RenamePath(r, key, typo); }));
      out.push_back(Mk("oddly spelt key", key, upper,
                     [key, upper](Value& r) { RenamePath(r, key, upper); }));
    }
    // A folder or a link where a file or folder is expected.
    if (key == "logger.filename") {
      // The run's folder does not exist yet when the edit is built, so paths carry the mark @DIR@,
      // which Run replaces. The names after it must match what Run creates in that folder.
      out.push_back(Mk("folder or link", key, "a folder",
                     [](Value& r) {
                       SetPath(r, "logger.filename", "@DIR@/logs");
                     }));
      out.push_back(Mk("folder or link", key, "a dangling link",
                     [](Value& r) {
                       SetPath(r, "logger.filename", "@DIR@/gone.log");
                     }));
    }
    if (key == "stateDir") {
      out.push_back(Mk("folder or link", key, "a dangling link",
                     [](Value& r) { SetPath(r, "stateDir", "@DIR@/gone"); }));
      out.push_back(Mk("folder or link", key, "a file",
                     [](Value& r) { SetPath(r, "stateDir", "@DIR@/afile"); }));
      out.push_back(Mk("folder or link", key, "a link to a file",
                     [](Value& r) { SetPath(r, "stateDir", "@DIR@/tofile"); }));
      // Longer than the 255 bytes that common Linux file systems allow for one name, so the path
      // cannot be created there.
      out.push_back(Mk("folder or link", key, "a 300-byte name",
                     [](Value& r) {
                       SetPath(r, "stateDir", "@DIR@/" + std::string(300, 's'));
                     }));
      out.push_back(Mk("folder or link", key, "a link loop",
                     [](Value& r) { SetPath(r, "stateDir", "@DIR@/loop"); }));
    }
  }

  // Runs one mutation in a folder of its own: the tool, then the node.
  void Run(const Mutation& m, const std::set<std::string>& base_findings,
           Table& table) const {
    // Each run has its own folder, since several run at once and each writes a config.yaml and a
    // rule.yaml.
    TempDir dir;
    const fs::path d = dir.path();
    fs::create_directories(d / "logs");
    // The target "nowhere" is never created here, which keeps both links dangling. "tofile" leads
    // to a regular file, and "loop" points at itself, so resolving it fails.
    fs::create_symlink(d / "nowhere", d / "gone.log");
    fs::create_symlink(d / "nowhere", d / "gone");
    std::ofstream(d / "afile") << "x";
    fs::create_symlink(d / "afile", d / "tofile");
    fs::create_symlink(d / "loop", d / "loop");
    Value root = Base(d);
    // The edit comes after Base, which sets udpPort, stateDir and logger.filename; the other way
    // round, Base would undo the mutations of those three keys.
    if (m.edit) m.edit(root);
    std::string text = Json(root);
    // The mark is replaced in the written text, not in the tree, so the folder's path goes into a
    // JSON string as it is. The 5 is the length of "@DIR@".
    for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;)
      text.replace(at, 5, d.string());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool and the node open it.
    std::ofstream(d / "config.yaml") << text;
    std::ofstream(d / "rule.yaml") << rules_;
    Outcome o = Observe(d, base_findings);
    bool agree = true;
    std::string why;
    // Only a silent check can disagree. Once it reports something new, whatever the node does
    // counts as agreement, even when check gives an error and the node starts.
    if (o.tool_silent && o.node_refuses) {
      agree = false;
      why = "check says nothing, the node refuses";
    }
    // Looked up in the edited tree; null when the mutation removed or renamed the key, and then
    // there is no reading to compare.
    const Value* v = FindKeyPath(root.document(), m.key);
    // The text "n" is meant as false: if check is silent and ToBool makes it true, the mutation is
    // a disagreement although the node starts.
    if (o.tool_silent && v != nullptr && m.spelt_truth &&
        ToBool(*v) != *m.spelt_truth) {
      agree = false;
      why = "check says nothing, the node reads " +
            std::string(ToBool(*v) ? "true" : "false");
    }
    if (o.tool_silent && v != nullptr && m.spelt_number &&
        static_cast<double>(ToInt(*v)) != *m.spelt_number) {
      agree = false;
      why = "check says nothing, the node reads " + std::to_string(ToInt(*v));
    }
    table.Add(m.kind, agree,
              m.key + " = " + m.label + ": " + why + " (node " +
                  (o.node_refuses ? "refuses" : "starts") + ")");
  }

  Outcome Observe(const fs::path& d,
                  const std::set<std::string>& base_findings) const {
    Outcome o;
    const std::string ctl =
        (NodeBinary().parent_path() / "prefer-ctl").string();
    // The file names are relative, so the cd is what ties the command to this folder. Standard
    // error is dropped to leave only the JSON in the captured output.
    const Shell check = Sh("cd " + Quote(d.string()) + " && " + Quote(ctl) +
                           " check --offline --json --config config.yaml "
                           "--rules rule.yaml 2>/dev/null");
    bool parsed = false;
    const std::set<std::string> found =
        FindingsOf(check.out, "config", &o.tool_error, &parsed);
    // Output that could not be parsed does not count as silence; otherwise a crash of the tool
    // would look like a check without findings.
    o.tool_silent = parsed && !o.tool_error && !Answers(found, base_findings);
    // A node that hangs is stopped after 60 seconds. timeout then exits with 124, which counts as
    // a refusal like any other status but zero.
    const Shell node = Sh("cd " + Quote(d.string()) + " && timeout 60 " +
                          Quote(NodeBinary().string()) +
                          " -m 1 >/dev/null 2>&1");
    o.node_refuses = node.status != 0;
    return o;
  }

  // Runs tool and node on the unmodified file and returns the findings that later runs must
  // exceed. Both must accept it: if the node refused the base, refusals in the mutated runs would
  // say nothing about the mutations. Warnings are allowed and become part of the base.
  std::set<std::string> BaseFindings() const {
    TempDir dir;
    Value root = Base(dir.path());
    std::ofstream(dir.path() / "config.yaml") << Json(root);
    std::ofstream(dir.path() / "rule.yaml") << rules_;
    const std::string ctl =
        (NodeBinary().parent_path() / "prefer-ctl").string();
    const Shell check = Sh("cd " + Quote(dir.path().string()) + " && " +
                           Quote(ctl) +
                           " check --offline --json --config config.yaml "
                           "--rules rule.yaml 2>/dev/null");
    bool error = false, parsed = false;
    std::set<std::string> found =
        FindingsOf(check.out, "config", &error, &parsed);
    EXPECT_TRUE(parsed && !error) << check.out;
    const Shell node = Sh("cd " + Quote(dir.path().string()) + " && " +
                          Quote(NodeBinary().string()) + " -m 1 2>&1");
    EXPECT_EQ(node.status, 0) << node.out;
    return found;
  }

 private:
  // The packaged file with its places in `d` and a free UDP port.
  Value Base(const fs::path& d) const {
    Value root = base_;
    // A port is asked for on every call because several nodes run at the same time and could not
    // all bind one address.
    SetPath(root, "udpPort",
            "127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM)));
    SetPath(root, "stateDir", (d / "state").string());
    SetPath(root, "logger.filename", (d / "log" / "node.log").string());
    return root;
  }

  // Not changed after the constructor; the workers read it at the same time without a lock, and
  // each run edits a copy of its own.
  Value base_;
  std::string rules_;
};

TEST(CheckDifferentialTest, ConfigurationMutationsAgreeWithTheNode) {
  const ConfigDifferential diff;
  const std::set<std::string> base = diff.BaseFindings();
  const std::vector<Mutation> mutations = diff.Mutations();
  Table table;
  // Hands out the indexes: each `next++` gives a different one, so every mutation is run once, by
  // whichever worker is free. A worker stops at the first index past the end. This counter and the
  // table are the only objects here that the workers change.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < mutations.size();)
        diff.Run(mutations[i], base, table);
    });
  }
  // Print and the check of `disagreements` below read the table without its lock, so the workers
  // must have ended first.
  for (std::thread& t : workers) t.join();
  table.Print("configuration (packaged config.yaml): check --offline vs "
              "prefer-node -m 1");
  EXPECT_TRUE(table.disagreements.empty()) << [&] {
    std::string all;
    for (const std::string& d : table.disagreements) all += d + "\n";
    return all;
  }();
}

// ---------------------------------------------------------------- rules

// What a batch scores with after loading the file: the tables and the
// values the scorer reads by key path.
std::string Digest(const RuleTables& t, const Document& root) {
  // Keyed contents are copied into ordered maps first, so equal tables give equal text whatever
  // order they iterate in. The rules under one key keep their list order, so swapping two of them
  // does change the digest.
  std::ostringstream out;
  auto rules = [&](const char* name, const std::optional<RuleTable>& table) {
    out << name << ":";
    // A missing table reads "none" and an empty one reads as nothing after the name, so the two
    // give different digests.
    if (!table) {
      out << "none\n";
      return;
    }
    std::map<std::string, std::string> sorted;
    for (const auto& [key, list] : *table) {
      std::string s;
      for (const Rule& r : list) {
        s += "[" + r.Type + "|" + std::to_string(r.Score) + "|" +
             std::to_string(r.Min) + "|" + std::to_string(r.Max) + "|" +
             r.DataType + "|" + Json(r.Value) + "]";
      }
      sorted[key] = s;
    }
    for (const auto& [k, s] : sorted) out << k << "=" << s << ";";
    out << "\n";
  };
  rules("gather", t.gatherRules);
  rules("struct", t.structRules);
  out << "competitors:"
      << Json(Value([&] {
           // The set sorts the sites and drops duplicates, so neither order nor repetition in the
           // file changes the digest.
           std::set<std::string> s(t.competitorSite.begin(),
                                   t.competitorSite.end());
           List l;
           for (const std::string& e : s) l.emplace_back(e);
           return l;
         }()))
      << "\n";
  for (const FieldPairs* pairs : {&t.allExistsFields, &t.partExistsFields}) {
    std::map<std::string, std::string> sorted(pairs->begin(), pairs->end());
    for (const auto& [k, v] : sorted) out << k << ":" << v << ",";
    out << "\n";
  }
  if (t.govSiteYes) {
    std::map<std::string, std::int64_t> sorted;
    // Scores are compared as ToInt reads them: two spellings that it turns into the same number
    // are no difference.
    for (const auto& [k, v] : *t.govSiteYes) sorted[k] = ToInt(v);
    for (const auto& [k, v] : sorted) out << k << "=" << v << ",";
  }
  out << "\n";
  for (const char* path :
       {"站点画像.竞品网站.score", "站点画像.政府采购网站.not.score",
        "站点画像.需登录网站.score", "站点画像.延时采集网站.score",
        "对比大模型.allExistsAndSame.score",
        "对比大模型.partExistsAndSame.score"}) {
    const Value* v = FindKeyPath(root, path);
    // A missing score is written as 0, so leaving the key out and setting it to 0 give the same
    // digest.
    out << path << "=" << (v ? ToInt(*v) : 0) << "\n";
  }
  const Value* top = FindKeyPath(root, "站点画像.政府采购网站.topType");
  out << "topType=" << (top ? ToText(*top) : "") << "\n";
  return out.str();
}

// The digest stays empty when the file is refused, so `refused` has to be looked at before two
// digests are compared.
struct RuleRead {
  bool refused = false;
  std::string digest;
};

// The batch's load of `file` into tables of its own, as a freshly started
// node loads it. A section the load would end the process on is refused.
RuleRead ReadAsTheBatch(const fs::path& file) {
  RuleRead r;
  ConfigFile::PinPath("rule.yaml", file);
  ConfigFile& conf = ConfigFile::Named("rule.yaml");
  Result<std::shared_ptr<const Document>> root = conf.Root();
  if (!root.ok()) {
    r.refused = true;
    return r;
  }
  // Conversion is tried here first because LoadRuleFile may end the process on such a problem, and
  // the test with it. The first problem is enough to count as a refusal.
  for (const RuleFileProblem& p : ConvertRules(**root).problems) {
    (void)p;
    r.refused = true;  // the load would end the process or the batch
    return r;
  }
  // New tables for each call, so that nothing loaded from an earlier mutation can show up in this
  // digest.
  RuleTables tables;
  Result<std::shared_ptr<const Document>> loaded = LoadRuleFile(conf, tables);
  if (!loaded.ok()) {
    r.refused = true;
    return r;
  }
  r.digest = Digest(tables, **loaded);
  return r;
}

// The rule findings check gives for `file` (beside a sound configuration).
std::set<std::string> CheckRules(const fs::path& dir, bool* error,
                                 bool* parsed) {
  // Runs the tool inside the test process, not as a command. Its two streams are kept apart so
  // that messages on the error stream cannot spoil the JSON; the findings, not the return value,
  // decide the outcome.
  std::ostringstream out, err;
  prefer::ctl::RunCtl({"check", "--offline", "--json", "--config",
                       (dir / "config.yaml").string(), "--rules",
                       (dir / "rule.yaml").string()},
                      out, err);
  ConfigFile::PinPath("config", "");
  return FindingsOf(out.str(), "rules", error, parsed);
}

TEST(CheckDifferentialTest, RuleFileMutationsAgreeWithTheBatch) {
  const std::string base_text =
      ReadFile(SourceDir() / "data" / "sample" / "rule.yaml");
  const Value base = Value(ParseYamlConfig(base_text));
  TempDir dir;
  const fs::path d = dir.path();
  // One small configuration serves all rule mutations. CheckRules keeps only the findings of the
  // "rules" area, so what check says about these settings does not count.
  std::ofstream(d / "config.yaml")
      << "udpPort: \"127.0.0.1:0\"\nudpAllow: [\"127.0.0.1\"]\n"
         "stateDir: \"" + (d / "state").string() +
             "\"\nlogger:\n  filename: \"" + (d / "node.log").string() +
             "\"\nmongodb:\n  main: {MongodbAddr: \"127.0.0.1:1\", Size: 1, "
             "DbName: x}\n  extract: {MongodbAddr: \"127.0.0.1:1\", Size: 1, "
             "DbName: x}\n  site: {MongodbAddr: \"127.0.0.1:1\", Size: 1, "
             "DbName: x}\n";
  const fs::path file = d / "rule.yaml";
  auto write = [&](const std::string& text) {
    // The path may hold a folder or a link left by a mutation of the file's place. Opening it
    // without removing it first would fail on a folder and write through a link into its target.
    fs::remove_all(file);
    std::ofstream(file) << text;
  };
  write(base_text);
  bool error = false, parsed = false;
  const std::set<std::string> base_findings = CheckRules(d, &error, &parsed);
  ASSERT_TRUE(parsed && !error);
  const RuleRead base_read = ReadAsTheBatch(file);
  ASSERT_FALSE(base_read.refused);

  std::vector<Mutation> mutations;
  std::vector<std::string> keys;
  Paths(base, "", keys);
  for (const std::string& key : keys) {
    const Value* v = FindKeyPath(base.document(), key);
    auto set = [key](Value to) {
      return [key, to](Value& r) { SetPath(r, key, to); };
    };
    mutations.push_back(Mk("absent", key, "absent", [key](Value& r) { ErasePath(r, key); }));
    mutations.push_back(Mk("empty", key, "\"\"", set(Value(""))));
    mutations.push_back(Mk("null", key, "null", set(Value())));
    if (v->is_document() || v->is_list()) {
      mutations.push_back(Mk("wrong kind", key, "\"x\"", set(Value("x"))));
      // For a section this is the right kind but emptied, and for a list [1, 2] is the right kind
      // with elements that are not rules; the other forms change the kind itself.
      mutations.push_back(Mk("wrong kind", key, "{}", set(Value(Document{}))));
      mutations.push_back(Mk("wrong kind", key, "[1, 2]",
           set(Value(List{Value(std::int32_t{1}), Value(std::int32_t{2})}))));
    } else {
      mutations.push_back(Mk("wrong kind", key, "{a: 1}",
                           set(Value(Document{{"a", Value(std::int32_t{1})}}))));
      mutations.push_back(Mk("wrong kind", key, "[1]", set(Value(List{Value(std::int32_t{1})}))));
      if (v->is_text()) {
        mutations.push_back(Mk("wrong kind", key, "5", set(Value(std::int32_t{5}))));
      } else {
        mutations.push_back(Mk("wrong kind", key, "\"5 points\"",
                             set(Value("5 points"))));
        mutations.push_back(Mk("wrong kind", key, "2.5", set(Value(2.5))));
      }
    }
    if (v->is_integer()) {
      // Beyond 32 bits, whose signed limit is about 2.1 thousand million, yet well inside 64 bits,
      // so a reader that narrows the number would change it.
      for (std::int64_t n : {10'000'000'000'000LL, -10'000'000'000'000LL})
        mutations.push_back(Mk("out of bounds", key, std::to_string(n), set(Value(n))));
    }
    const std::string last = Split(key).back();
    // A last segment made of digits is a list index, which has no spelling to vary.
    if (!std::all_of(last.begin(), last.end(), ::isdigit)) {
      // One section gets a misspelling that a person would make, with a single character replaced
      // by one that sounds the same; other names get an "x" at the end.
      std::string typo = last == "需登录网站" ? "需登陆网站" : last + "x";
      std::string upper = last;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      mutations.push_back(Mk("oddly spelt key", key, typo,
                           [key, typo](Value& r) { RenamePath(r, key, typo); }));
      // A name without lower-case letters comes out unchanged, and renaming it to itself would
      // only repeat the base.
      if (upper != last) {
        mutations.push_back(Mk("oddly spelt key", key, upper,
             [key, upper](Value& r) { RenamePath(r, key, upper); }));
      }
    }
    if (last == "type") {
      mutations.push_back(Mk("oddly spelt key", key, "type and Type",
           [key](Value& r) {
             // The path of the enclosing rule: "a.b.0.type" gives "a.b.0". Type is then set beside
             // type, so the rule carries both spellings at once.
             const std::string up = key.substr(0, key.rfind('.'));
             SetPath(r, up + ".Type", Value("length"));
           }));
    }
  }
  for (const auto& [k, v] : base.document()) {
    Mutation m = Mk("written twice", k, k + " twice", nullptr);
    // Without an edit the sample text is written as it stands, and this line repeats a top-level
    // key after it. Appended to the JSON form, which is a closed flow mapping, it would not
    // continue the same mapping.
    m.extra_text = "\n" + k + ": {}\n";
    mutations.push_back(m);
  }
  for (const char* what : {"a folder", "a dangling link", "a link"}) {
    Mutation m = Mk("folder or link", "rule.yaml", what, nullptr);
    m.place = [what](const fs::path& f, const std::string& text) {
      fs::remove_all(f);
      if (std::string(what) == "a folder") {
        fs::create_directories(f);
      } else if (std::string(what) == "a dangling link") {
        fs::create_symlink(f.parent_path() / "nowhere.yaml", f);
      } else {
        // The link leads to the unchanged text, so a silent check agrees only if the batch loads
        // through the link and gets the base digest.
        std::ofstream(f.parent_path() / "real.yaml") << text;
        fs::create_symlink(f.parent_path() / "real.yaml", f);
      }
    };
    mutations.push_back(m);
  }

  Table table;
  for (const Mutation& m : mutations) {
    Value root = base;
    if (m.edit) m.edit(root);
    // JSON is YAML: the mutated file is written in its flow form.
    const std::string text = (m.edit ? Json(root) : base_text) + m.extra_text;
    if (m.place) {
      m.place(file, text);
    } else {
      write(text);
    }
    bool err = false, ok = false;
    const std::set<std::string> found = CheckRules(d, &err, &ok);
    const bool silent = ok && !err && !Answers(found, base_findings);
    const RuleRead read = ReadAsTheBatch(file);
    // A key of a mapping the file's author names (a record field, a top
    // type, a site subtype), renamed, is another rule as written.
    const std::string parent = m.key.substr(0, m.key.rfind('.'));
    // The dot test matters because a top-level key has no parent, and substr then returns the
    // whole key. Without it, renaming the section 采集字段 itself would pass for renaming one of its
    // fields and be excused.
    const bool authors_key =
        m.kind == "oddly spelt key" && m.key.find('.') != std::string::npos &&
        (parent == "采集字段" || parent == "结构化字段" ||
         parent == "站点画像.政府采购网站.yes");
    // A rule's value, another scalar: the rule compares with it as written.
    const Value* now =
        m.edit ? FindKeyPath(root.document(), m.key) : nullptr;
    // Excused only while the value is still a scalar. A list, a document, an absent value or a
    // renamed key is still compared by digest.
    const bool authors_value =
        m.key.ends_with(".value") && now != nullptr && !now->is_absent() &&
        !now->is_list() && !now->is_document();
    bool agree = true;
    std::string why;
    // Tested first because a refused file has an empty digest, which would otherwise be reported
    // as another reading. The exceptions below do not apply here: a silent check with a refusing
    // batch is a disagreement for every kind, "absent" included.
    if (silent && read.refused) {
      agree = false;
      why = "check says nothing, the batch refuses it";
    } else if (silent && m.kind != "absent" && !authors_key &&
               !authors_value &&
               read.digest != base_read.digest) {
      agree = false;
      why = "check says nothing, the batch reads it otherwise";
    }
    table.Add(m.kind, agree, m.key + " = " + m.label + ": " + why);
  }
  write(base_text);
  table.Print("rule file (sample rule.yaml): check --offline vs the batch's "
              "load");
  EXPECT_TRUE(table.disagreements.empty()) << [&] {
    std::string all;
    for (const std::string& x : table.disagreements) all += x + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace prefer::testing
