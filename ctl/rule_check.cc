// The rule file as the batch's load converts it, then what the scorer would
// quietly ignore (unknown rule types, misspelt rule keys, a length rule that
// never matches).
#include <string>
#include <vector>

#include "common/coercions.h"
#include "ctl/check.h"
#include "ctl/ctl_env.h"
#include "ctl/rule_load.h"
#include "platform/key_path.h"
#include "platform/section_binding.h"
#include "service/rule_config.h"

namespace prefer::ctl {
namespace {

// Compared exactly with the file's top-level keys, unlike the rule keys below, which are compared
// through LooseName.
const std::vector<std::string> kTopKeys = {"站点画像", "采集字段", "结构化字段",
                                           "对比大模型"};
const std::vector<std::string> kRuleKeys = {"Type", "Score",    "Min",
                                            "Max",  "DataType", "Value"};

// Keeps no state of its own beyond what the base class holds, so one checker can walk several
// sections and also take findings from outside through Add.
class RuleChecker : public FileFindings {
 public:
  RuleChecker(const std::string& file, const std::string& text,
              Findings& findings)
      : FileFindings("rules", file, text, findings) {}

  // Checks one rule in two passes: first that each key binds to a field, then that the type and
  // min can ever score. `where` is the dotted path shown with each finding.
  void Entry(const Document& entry, const std::string& where) {
    for (const auto& [key, value] : entry) {
      bool bound = false;
      for (const std::string& k : kRuleKeys) {
        if (LooseName(key) == LooseName(k)) bound = true;
      }
      if (!bound) {
        const std::string hint = ClosestName(key, kRuleKeys);
        Add(Level::kWarning, where,
            "rule key \"" + key + "\" binds no rule field and is ignored" +
                (hint.empty() ? "" : " (did you mean \"" + hint + "\"?)"));
      }
    }
    std::string type;
    std::int64_t min = 0;
    bool has_type = false;
    // When several keys loosely match the same field, the last one wins. A missing min stays 0 and
    // so raises no warning.
    for (const auto& [key, value] : entry) {
      if (LooseName(key) == "type") {
        type = ToText(value);
        has_type = true;
      }
      if (LooseName(key) == "min") min = ToInt(value);
    }
    // Key names are matched loosely but the type's text exactly, so "Equal" is warned about. A
    // missing type is reported as "".
    if (!has_type ||
        (type != "equal" && type != "exists" && type != "length")) {
      Add(Level::kWarning, where,
          "rule type \"" + type +
              "\" is none of equal, exists, length: the rule never scores");
    } else if (type == "length" && min < 0) {
      Add(Level::kWarning, where,
          "length rule with a negative min never matches");
    }
  }

  // A key may hold one rule or a list of rules. Rules in a list share one `where`, so a finding
  // names the key and not the position. An absent section adds nothing here; the caller reports
  // when both are absent.
  void Section(const Document& root, const char* name) {
    const Value* section = FindKeyPath(root, name);
    if (section == nullptr || !section->is_document()) return;
    for (const auto& [key, entries] : section->document()) {
      const std::string where = std::string(name) + "." + key;
      if (entries.is_document()) {
        Entry(entries.document(), where);
      } else if (entries.is_list()) {
        for (const Value& e : entries.list()) {
          if (e.is_document()) Entry(e.document(), where);
        }
      }
    }
  }
};

}  // namespace

void CheckRuleFileRoot(const Document& root, const std::string& file,
                       const std::string& text, Findings& findings) {
  RuleChecker c(file, text, findings);
  // Every conversion problem is an error; a non-empty fatal_line separates those that end the
  // process from those that only abandon batches.
  for (const RuleFileProblem& p : ConvertRules(root).problems) {
    if (!p.fatal_line.empty()) {
      c.Add(Level::kError, p.key,
            p.message + " (the node would end itself mid-batch with \"" +
                p.fatal_line + "\")");
    } else {
      c.Add(Level::kError, p.key,
            p.message + " (the node would abandon every batch)");
    }
  }
  for (const auto& [key, value] : root) {
    bool known = false;
    for (const std::string& k : kTopKeys) known = known || key == k;
    if (!known) {
      c.Add(Level::kWarning, key,
            "the node does not read this section and ignores it");
    }
  }
  c.Section(root, "采集字段");
  c.Section(root, "结构化字段");
  // Looks only at presence: a section that exists but is empty suppresses this warning.
  if (FindKeyPath(root, "采集字段") == nullptr &&
      FindKeyPath(root, "结构化字段") == nullptr) {
    c.Add(Level::kWarning, "采集字段",
          "no rule section: every record scores by its site and the AI "
          "comparison alone");
  }
}

// Runs the real load, which fills the node's own rule tables through LoadRulesChecked's default
// argument. `file` only labels the finding; what is loaded is the file named by kRuleFileName.
void CheckRuleLoad(const std::string& file, Findings& findings) {
  Result<std::shared_ptr<const Document>> loaded =
      LoadRulesChecked(ConfigFile::Named(kRuleFileName));
  if (!loaded.ok()) {
    findings.Add(
        {Level::kError, "rules", file, "", 0,
         loaded.status().message() + " (the node would abandon every batch)",
         ""});
  }
}

}  // namespace prefer::ctl
