#include "service/rule_config.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/status.h"
#include "platform/key_path.h"
#include "platform/log.h"
#include "platform/section_binding.h"
#include "service/tables.h"

namespace prefer {

namespace {

constexpr std::string_view kRuleFileName = "rule.yaml";
constexpr const char* kGatherSection = "采集字段";
constexpr const char* kStructSection = "结构化字段";
constexpr const char* kAllExistsPairs = "对比大模型.allExistsAndSame.fields";
constexpr const char* kPartExistsPairs = "对比大模型.partExistsAndSame.fields";

const Value* FindPath(const Document* root, std::string_view path) {
  return root == nullptr ? nullptr : FindKeyPath(*root, path);
}

Value GetPath(const Document& root, std::string_view path) {
  const Value* v = FindPath(&root, path);
  return v == nullptr ? Value() : *v;
}

// A list of texts as the rule file gives it: absent -> none; a list -> each
// element as text; a text -> itself alone (none when empty); anything else as
// the coercion to a text list gives it.
std::vector<std::string> ReadTextList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_absent()) return out;
  if (v.is_list()) {
    out.reserve(v.list().size());
    for (const Value& e : v.list()) out.push_back(ToText(e));
    return out;
  }
  if (v.is_text()) {
    if (!v.text().empty()) out.push_back(v.text());
    return out;
  }
  return ToTextList(v);
}

Rule BindRule(const Document& entry) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "Type", "Score", "Min", "Max", "DataType", "Value"};
  std::vector<const Value*> bound = BindSection(entry, kFields);
  Rule rule;
  if (bound[0] != nullptr) rule.Type = ToText(*bound[0]);
  if (bound[1] != nullptr) rule.Score = ToInt(*bound[1]);
  if (bound[2] != nullptr) rule.Min = ToInt(*bound[2]);
  if (bound[3] != nullptr) rule.Max = ToInt(*bound[3]);
  if (bound[4] != nullptr) rule.DataType = ToText(*bound[4]);
  if (bound[5] != nullptr) rule.Value = *bound[5];
  return rule;
}

// Converts a rule section. An absent section or an empty mapping leaves
// `table` as it was; a mapping with entries replaces it as a whole. Fails,
// with the error text, when the section cannot be converted (the table is
// then untouched). Per key: null means "no list" (the key is not stored, so a
// structured lookup falls back to 其他), a list gives its rules in order
// (null elements skipped), a single mapping gives one rule; anything else,
// and a list element that is not a mapping, is an error.
Status ConvertRuleSection(const Value& section, std::string_view name,
                          std::optional<RuleTable>& table) {
  if (section.is_absent()) return Status::Ok();
  if (!section.is_document()) {
    return Status::Error(std::string(name) + " is " + KindPhrase(section) +
                         ", not a mapping");
  }
  const Document& doc = section.document();
  if (doc.empty()) return Status::Ok();
  RuleTable fresh;
  for (const auto& [key, entries] : doc) {
    if (entries.is_absent()) continue;
    std::vector<Rule> rules;
    if (entries.is_document()) {
      rules.push_back(BindRule(entries.document()));
    } else if (entries.is_list()) {
      rules.reserve(entries.list().size());
      std::size_t index = 0;
      for (const Value& e : entries.list()) {
        if (e.is_document()) {
          rules.push_back(BindRule(e.document()));
        } else if (!e.is_absent()) {
          return Status::Error(std::string(name) + "." + key + ": entry " +
                               std::to_string(index) + " is " + KindPhrase(e) +
                               ", not a mapping");
        }
        ++index;
      }
    } else {
      return Status::Error(std::string(name) + "." + key + " is " +
                           KindPhrase(entries) +
                           ", not a list of rule entries");
    }
    fresh.insert_or_assign(key, std::move(rules));
  }
  table = std::move(fresh);
  return Status::Ok();
}

// Adds the field pairs of `list` to `pairs`. Each is split at every colon: the
// first piece is the key, the second the value, further pieces are ignored.
// Fails at the first pair without a colon; the pairs before it stay stored.
Status AddFieldPairs(const Value& list, std::string_view key,
                     FieldPairs& pairs) {
  for (const std::string& text : ReadTextList(list)) {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      return Status::Error(std::string(kRuleFileName) + ": " +
                           std::string(key) + ": field pair \"" + text +
                           "\" has no colon");
    }
    std::string_view rest = std::string_view(text).substr(colon + 1);
    std::string value(rest.substr(0, rest.find(':')));
    pairs.insert_or_assign(text.substr(0, colon), std::move(value));
  }
  return Status::Ok();
}

// The rule file's content. An empty file (or one holding only comments)
// cannot be told from a file caught half-written, and scoring with it would
// give every record its base score, so it is refused like a missing file.
Result<std::shared_ptr<const Document>> ReadRuleRoot(ConfigFile& file) {
  Result<std::shared_ptr<const Document>> root = file.Root();
  if (root.ok() && (*root)->empty()) {
    return Status::Invalid(std::string(kRuleFileName) + " is empty");
  }
  return root;
}

// A load of the rule file; `pairs_failed` tells a field pair without a colon
// from a file that cannot be read.
struct RuleLoad {
  Result<std::shared_ptr<const Document>> root;
  bool pairs_failed = false;
};

RuleLoad LoadRules(ConfigFile& file, RuleTables& tables) {
  // The handle, kept as long as the tables. One parsed copy serves every
  // step, so a load never mixes two versions of the file.
  tables.conf = &file;
  Result<std::shared_ptr<const Document>> root = ReadRuleRoot(file);
  if (!root.ok()) return RuleLoad{root.status()};
  Result<std::optional<RuleSectionError>> applied =
      ApplyRuleDocument(**root, tables);
  if (!applied.ok()) return RuleLoad{applied.status(), true};
  if (const std::optional<RuleSectionError>& err = *applied) {
    Fatal({err->what, err->error});
  }
  return RuleLoad{std::move(root)};
}

}  // namespace

std::shared_ptr<const Document> ReloadRules(RuleTables& tables,
                                            LoggedRuleVersion* logged) {
  ConfigFile& file = ConfigFile::Named(std::string(kRuleFileName));
  RuleLoad load = LoadRules(file, tables);
  if (load.root.ok()) {
    // An operator who never runs the tool still learns of a value the
    // batches read otherwise than written, once per version of the file.
    if (logged == nullptr || logged->Take(*load.root)) {
      LogRuleMisreadings(**load.root, file.Source().path);
    }
    return *std::move(load.root);
  }
  // A batch that cannot load its rules ends at the batch guard, which logs
  // the reason with the stack.
  if (load.pairs_failed) throw RuleFileError(load.root.status().message());
  throw ConfigError(load.root.status().message());
}

void reLoadConf(RuleTables& tables) { ReloadRules(tables); }

ConvertedRules ConvertRules(const Document& root) {
  ConvertedRules out;
  for (auto [section, table] : {std::pair{kGatherSection, &out.gather},
                                std::pair{kStructSection, &out.structured}}) {
    Status converted =
        ConvertRuleSection(GetPath(root, section), section, *table);
    if (!converted.ok()) {
      out.problems.push_back(
          {section, converted.message(),
           std::string(section) + " scan error " + converted.message()});
    }
  }
  for (auto [list, pairs] : {std::pair{kAllExistsPairs, &out.all_exists},
                             std::pair{kPartExistsPairs, &out.part_exists}}) {
    Status added = AddFieldPairs(GetPath(root, list), list, *pairs);
    if (!added.ok()) out.problems.push_back({list, added.message(), ""});
  }
  return out;
}

Result<std::optional<RuleSectionError>> ApplyRuleDocument(
    const Document& root, RuleTables& tables) {
  // Competitor sites only accumulate.
  for (std::string& name :
       ReadTextList(GetPath(root, "站点画像.竞品网站.list"))) {
    tables.competitorSite.insert(std::move(name));
  }
  ConvertedRules converted = ConvertRules(root);
  auto problem = [&converted](std::string_view key) -> const RuleFileProblem* {
    for (const RuleFileProblem& p : converted.problems) {
      if (p.key == key) return &p;
    }
    return nullptr;
  };

  // Rule sections: a section that cannot be converted ends the load there.
  for (auto [section, from, to] :
       {std::tuple{kGatherSection, &converted.gather, &tables.gatherRules},
        std::tuple{kStructSection, &converted.structured,
                   &tables.structRules}}) {
    if (const RuleFileProblem* p = problem(section)) {
      return std::optional<RuleSectionError>(
          RuleSectionError{std::string(section) + " scan error", p->message});
    }
    if (*from) *to = std::move(*from);
  }

  // Field pairs only accumulate (a key may take a new value); the pairs before
  // one without a colon are kept, then the load is abandoned.
  for (auto [list, from, to] :
       {std::tuple{kAllExistsPairs, &converted.all_exists,
                   &tables.allExistsFields},
        std::tuple{kPartExistsPairs, &converted.part_exists,
                   &tables.partExistsFields}}) {
    for (auto& [key, value] : *from) {
      to->insert_or_assign(key, std::move(value));
    }
    if (const RuleFileProblem* p = problem(list)) {
      return Status::Invalid(p->message);
    }
  }

  // Government site points: replaced at every load; no entries, no table.
  const Value* yes = FindPath(&root, "站点画像.政府采购网站.yes");
  if (yes != nullptr && yes->is_document() && !yes->document().empty()) {
    std::unordered_map<std::string, Value> fresh;
    for (const auto& [subtype, points] : yes->document())
      fresh.insert_or_assign(subtype, points);
    tables.govSiteYes = std::move(fresh);
  } else {
    tables.govSiteYes.reset();
  }
  return std::optional<RuleSectionError>();
}

Result<std::shared_ptr<const Document>> LoadRuleFile(ConfigFile& file,
                                                     RuleTables& tables) {
  return LoadRules(file, tables).root;
}

RuleReader::RuleReader(const BatchContext& ctx) {
  ConfigFile* conf = ctx.tables->conf;
  if (conf == nullptr) return;
  RuleReadEpisode* const episode = ctx.rule_reads;
  Result<std::shared_ptr<const Document>> root = ReadRuleRoot(*conf);
  if (root.ok()) {
    root_ = *std::move(root);
    if (episode != nullptr && episode->Read()) {
      Log({"rule.yaml can be read again; scoring with its current content"});
    }
  } else {
    root_ = ctx.rules;
    if (episode == nullptr || episode->Failed()) {
      Log({"rule.yaml read error, scoring with the copy read at batch start:",
           root.status().message()});
    }
  }
}

const Value* RuleReader::Find(std::string_view path) const {
  return FindPath(root_.get(), path);
}

std::string RuleReader::Text(std::string_view path) const {
  const Value* v = Find(path);
  return v == nullptr ? std::string() : ToText(*v);
}

std::int64_t RuleReader::Int(std::string_view path) const {
  const Value* v = Find(path);
  return v == nullptr ? 0 : ToInt(*v);
}

}  // namespace prefer
