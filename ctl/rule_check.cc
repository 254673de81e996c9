// The rule file as the batch's load converts it, then what the scorer would
// quietly ignore or read as something else (unknown rule types, misspelt
// rule keys, a length rule that never matches, a score that is no integer, a
// section of the wrong shape, a key the node does not know, a score so large
// that sums reach the limits).
#include <cstdint>
#include <cstdlib>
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

// Beyond this a few scores of one record already reach the limits of the
// score, where its sum saturates: no sensible rule gives so many points.
constexpr std::int64_t kLargestSensibleScore = 1'000'000'000'000;

bool IntegerText(const std::string& s) {
  std::size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

class RuleChecker : public FileFindings {
 public:
  RuleChecker(const std::string& file, const std::string& text,
              Findings& findings)
      : FileFindings("rules", file, text, findings) {}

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
    {
      static constexpr std::string_view kNumbers[] = {"Score", "Min", "Max"};
      const std::vector<const Value*> bound = BindSection(entry, kNumbers);
      for (const auto& [key, value] : entry) {
        for (const Value* b : bound) {
          if (b == &value) Points(b, where + "." + key);
        }
      }
    }
    std::string type;
    std::int64_t min = 0;
    bool has_type = false;
    for (const auto& [key, value] : entry) {
      if (LooseName(key) == "type") {
        type = ToText(value);
        has_type = true;
      }
      if (LooseName(key) == "min") min = ToInt(value);
    }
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

  // A number of points (or a bound) as the batch reads it: an integer, or
  // a text of one; anything else is read as another number without a word.
  void Points(const Value* v, const std::string& where) {
    if (v == nullptr || v->is_absent()) return;
    if (!v->is_integer() && !(v->is_text() && IntegerText(v->text()))) {
      Add(Level::kError, where,
          std::string("is ") + KindPhrase(*v) +
              ", not an integer: a batch reads it as " +
              std::to_string(ToInt(*v)));
      return;
    }
    const std::int64_t n = ToInt(*v);
    if (n > kLargestSensibleScore || n < -kLargestSensibleScore) {
      Add(Level::kWarning, where,
          std::to_string(n) +
              " is so large that a record's sum can reach the limits of the "
              "score, where it stops (saturates)");
    }
  }

  // A section that must be a mapping of `known` keys: an error for another
  // shape (the batch then reads nothing from it) and for each unknown key
  // (ignored). Its document, or nullptr.
  const Document* Mapping(const Value* v, const std::string& where,
                          const std::vector<std::string>& known) {
    if (v == nullptr || v->is_absent()) return nullptr;
    if (!v->is_document()) {
      Add(Level::kError, where,
          std::string("is ") + KindPhrase(*v) +
              ", not a mapping: a batch reads nothing from it, so this "
              "scoring is off");
      return nullptr;
    }
    for (const auto& [key, value] : v->document()) {
      bool bound = false;
      for (const std::string& k : known) bound = bound || key == k;
      if (!bound) {
        const std::string hint = ClosestName(key, known);
        Add(Level::kError, where + "." + key,
            "the node does not know this key and ignores it" +
                (hint.empty() ? std::string()
                              : " (did you mean \"" + hint + "\"?)"));
      }
    }
    return &v->document();
  }

  // A list of texts (or one text), as site lists and field pairs are read.
  void TextList(const Value* v, const std::string& where) {
    if (v == nullptr || v->is_absent() || v->is_text()) return;
    if (!v->is_list()) {
      Add(Level::kError, where,
          std::string("is ") + KindPhrase(*v) + ", not a list of texts");
      return;
    }
    for (const Value& e : v->list()) {
      if (e.is_list() || e.is_document()) {
        Add(Level::kError, where,
            std::string("holds ") + KindPhrase(e) +
                ", not a text: a batch reads it as \"" + ToText(e) + "\"");
        return;
      }
    }
  }

  void SiteSection(const Document& root) {
    const Document* site =
        Mapping(FindKeyPath(root, "站点画像"), "站点画像",
                {"竞品网站", "政府采购网站", "需登录网站", "延时采集网站"});
    if (site == nullptr) return;
    if (const Document* c = Mapping(site->Find("竞品网站"),
                                    "站点画像.竞品网站", {"list", "score"})) {
      TextList(c->Find("list"), "站点画像.竞品网站.list");
      Points(c->Find("score"), "站点画像.竞品网站.score");
    }
    if (const Document* g =
            Mapping(site->Find("政府采购网站"), "站点画像.政府采购网站",
                    {"topType", "yes", "not"})) {
      const Value* top = g->Find("topType");
      if (top != nullptr && (top->is_list() || top->is_document())) {
        Add(Level::kError, "站点画像.政府采购网站.topType",
            std::string("is ") + KindPhrase(*top) +
                ", not a text: no site type matches it, so government site "
                "points are off");
      }
      const Value* yes = g->Find("yes");
      if (yes != nullptr && !yes->is_absent()) {
        if (!yes->is_document()) {
          Add(Level::kError, "站点画像.政府采购网站.yes",
              std::string("is ") + KindPhrase(*yes) +
                  ", not a mapping of site subtypes to points: every "
                  "government site scores 0");
        } else {
          for (const auto& [subtype, points] : yes->document()) {
            Points(&points, "站点画像.政府采购网站.yes." + subtype);
          }
        }
      }
      if (const Document* n = Mapping(g->Find("not"),
                                      "站点画像.政府采购网站.not", {"score"})) {
        Points(n->Find("score"), "站点画像.政府采购网站.not.score");
      }
    }
    for (const char* name : {"需登录网站", "延时采集网站"}) {
      const std::string where = std::string("站点画像.") + name;
      if (const Document* d = Mapping(site->Find(name), where, {"score"})) {
        Points(d->Find("score"), where + ".score");
      }
    }
  }

  void AiSection(const Document& root) {
    const Document* ai =
        Mapping(FindKeyPath(root, "对比大模型"), "对比大模型",
                {"allExistsAndSame", "partExistsAndSame"});
    if (ai == nullptr) return;
    for (const char* name : {"allExistsAndSame", "partExistsAndSame"}) {
      const std::string where = std::string("对比大模型.") + name;
      if (const Document* d =
              Mapping(ai->Find(name), where, {"fields", "score"})) {
        TextList(d->Find("fields"), where + ".fields");
        Points(d->Find("score"), where + ".score");
      }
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
  c.SiteSection(root);
  c.AiSection(root);
  // What the node itself logs at the first batch that reads this version;
  // unknown keys are reported above already, as errors.
  for (const RuleMisreading& m : FindRuleMisreadings(root, text)) {
    if (m.message.starts_with("the node does not know this key")) continue;
    c.Add(Level::kWarning, m.key, m.message);
  }
  if (FindKeyPath(root, "采集字段") == nullptr &&
      FindKeyPath(root, "结构化字段") == nullptr) {
    c.Add(Level::kWarning, "采集字段",
          "no rule section: every record scores by its site and the AI "
          "comparison alone");
  }
}

void CheckRuleLoad(const std::string& file, Findings& findings) {
  // Into empty tables, as the first batch of a freshly started node loads.
  RuleTables tables;
  Result<std::shared_ptr<const Document>> loaded =
      LoadRulesChecked(ConfigFile::Named(kRuleFileName), tables);
  if (!loaded.ok()) {
    findings.Add(
        {Level::kError, "rules", file, "", 0,
         loaded.status().message() + " (the node would abandon every batch)",
         ""});
  }
}

}  // namespace prefer::ctl
