// What a batch reads otherwise than the rule file writes it: keys written
// twice, sections that are null or empty, values of another kind than the
// rule wants, rules without points, a rule key in two spellings, misspelt
// keys. The load takes the file as it is; these only report.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/coercions.h"
#include "common/utf8.h"
#include "platform/key_path.h"
#include "platform/log.h"
#include "platform/section_binding.h"
#include "service/rule_config.h"

namespace prefer {
namespace {

// FindRuleMisreadings gathers findings from two sources: Duplicates walks the raw YAML text, and
// Finder walks the parsed Document. Site, Section and Ai each handle one top-level part of the
// rules, and Section hands each rule mapping to Rule. They all append to one list of key path and
// message, which LogRuleMisreadings writes out line by line. Nothing here changes the document.
// The order of these names matters: Rule indexes the bound values by position, with 0 for Type, 1
// for Score and 5 for Value.
constexpr std::array<std::string_view, 6> kRuleFields = {
    "Type", "Score", "Min", "Max", "DataType", "Value"};

// `name` decoded into code points; a byte that is not UTF-8 counts alone.
std::vector<char32_t> CodePoints(std::string_view name) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t r = 0;
    std::size_t len = DecodeUtf8(name, i, r);
    // A length of 0 marks a byte that starts no valid sequence; without the step of 1 the loop
    // would never advance. The cast keeps such a byte within 0 to 255 where plain char is signed.
    if (len == 0) {
      r = static_cast<unsigned char>(name[i]);
      len = 1;
    }
    out.push_back(r);
    i += len;
  }
  return out;
}

// Edit distance by insertion, deletion and substitution, keeping only two rows of the table.
// prev[j] is the cost of turning the first i-1 elements of `a` into the first j of `b`. Swapped
// neighbours cost two edits: "scroe" against "score" gives 2.
std::size_t Distance(const std::vector<char32_t>& a,
                     const std::vector<char32_t>& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1,
                         prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in prev. With an empty `a` the loop never runs and prev still
  // holds 0..b.size(), so the answer is the length of `b`.
  return prev[b.size()];
}

// Collects findings while walking one parsed rule file. The methods share only `found`, so the
// order of the calls is the order of the report. Each takes the dotted path of the value it looks
// at and extends it for the children.
class Finder {
 public:
  std::vector<RuleMisreading> found;

  void Add(std::string key, std::string message) {
    found.push_back({std::move(key), std::move(message)});
  }

  // An unknown key of a section read by exact names.
  void Unknown(const Document& section, const std::string& where,
               const std::vector<std::string>& known) {
    for (const auto& [key, value] : section) {
      // The comparison is exact while the hint ignores letter case, so a key "Score" where "score"
      // is known is reported as unknown and still gets "score" as its suggestion.
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string hint = ClosestRuleKey(key, known);
      Add(where + "." + key,
          "the node does not know this key and ignores it" +
              (hint.empty() ? std::string()
                            : " (did you mean \"" + hint + "\"?)"));
    }
  }

  // A section that is present but null or empty.
  bool NullOrEmpty(const Value* v, const std::string& where,
                   const std::string& effect) {
    // A missing key is not a finding and gives false, just as a filled value does. True means the
    // value has been reported and the caller should go no further into it; after false the caller
    // still has to test for nullptr and for the kind it expects.
    if (v == nullptr) return false;
    if (v->is_absent()) {
      Add(where, "is null: " + effect);
      return true;
    }
    if (v->is_document() && v->document().empty()) {
      Add(where, "is an empty mapping: " + effect);
      return true;
    }
    if (v->is_list() && v->list().empty()) {
      Add(where, "is an empty list: " + effect);
      return true;
    }
    return false;
  }

  // Texts read from a list: elements of another kind are read as their text.
  void TextElements(const Value* v, const std::string& where,
                    const std::string& what) {
    if (v == nullptr) return;
    if (v->is_absent()) {
      Add(where, "is null: the batch reads no " + what);
      return;
    }
    if (v->is_text()) {
      Add(where, v->text().empty()
                     ? "is the empty text: the batch reads no " + what
                     : "is a text, not a list: the batch reads it as the "
                       "one name \"" + v->text() + "\"");
      return;
    }
    // Numbers, booleans and mappings end up here. The message quotes what ToTextList makes of the
    // value, so that the report shows the names that come out of the conversion.
    if (!v->is_list()) {
      Add(where, std::string("is ") + KindPhrase(*v) + ", not a list of " +
                     what + ": the batch reads " + Listed(ToTextList(*v)));
      return;
    }
    if (!v->is_list()) return;
    for (std::size_t i = 0; i < v->list().size(); ++i) {
      const Value& e = v->list()[i];
      if (e.is_text() && e.text().empty()) {
        Add(where + "." + std::to_string(i),
            "is the empty text: the batch counts a record without a site "
            "name among them");
        continue;
      }
      if (e.is_text()) continue;
      // Cutting the last character turns the plural into a singular, "site names" into "site
      // name", so `what` must be a non-empty plural ending in "s".
      Add(where + "." + std::to_string(i),
          std::string("is ") + KindPhrase(e) + ", not a text: the batch reads "
              "it as the " + what.substr(0, what.size() - 1) + " \"" +
              ToText(e) + "\"");
    }
  }

  // Quotes and joins the texts for a message: a and b become "a", "b" with the quotes included.
  // The quotes keep an empty text visible.
  static std::string Listed(const std::vector<std::string>& texts) {
    if (texts.empty()) return "nothing";
    std::string out;
    for (const std::string& t : texts) {
      out += (out.empty() ? "\"" : ", \"") + t + "\"";
    }
    return out;
  }

  void Site(const Document& root) {
    const Value* site = root.Find("站点画像");
    if (NullOrEmpty(site, "站点画像",
                    "the batch reads none of its settings, so no record gets "
                    "site points"))
      return;
    // A missing section passes NullOrEmpty without a report, so the pointer must be tested before
    // it is followed. A scalar or a filled list also ends here unreported.
    if (site == nullptr || !site->is_document()) return;
    const Document& s = site->document();
    // Shared by all calls and const after its initialisation, which C++ makes thread-safe; this
    // keeps FindRuleMisreadings callable from any thread.
    static const std::vector<std::string> kParts = {
        "竞品网站", "政府采购网站", "需登录网站", "延时采集网站"};
    Unknown(s, "站点画像", kParts);
    for (const std::string& name : kParts) {
      const std::string where = "站点画像." + name;
      const Value* part = s.Find(name);
      if (NullOrEmpty(part, where, "these site points are off")) continue;
      if (part == nullptr || !part->is_document()) continue;
      const Document& d = part->document();
      // The parts differ in layout: this one has a list of names and a score, the government one
      // has topType with two sub-mappings, and the two that reach the last branch have a score
      // alone. A name added to kParts falls into that last branch unless it gets its own.
      if (name == "竞品网站") {
        Unknown(d, where, {"list", "score"});
        TextElements(d.Find("list"), where + ".list", "site names");
        // A missing score matters only when the list yields at least one name; with no names there
        // is no site to give points to.
        if (!ToTextList(d.Get("list")).empty()) NoScore(d, where);
      } else if (name == "政府采购网站") {
        Unknown(d, where, {"topType", "yes", "not"});
        const Value* top = d.Find("topType");
        // Null and the empty text are treated together because both read as "", the text the
        // scorer then compares with a site's top type.
        if (top != nullptr && (top->is_absent() ||
                               (top->is_text() && top->text().empty()))) {
          Add(where + ".topType",
              std::string(top->is_absent() ? "is null" : "is empty") +
                  ": the batch compares site types with the empty text, so "
                  "only sites without a type are government sites");
        } else if (top != nullptr && !top->is_absent() && !top->is_text() &&
            !top->is_list() && !top->is_document()) {
          Add(where + ".topType",
              std::string("is ") + KindPhrase(*top) +
                  ", not a text: the batch compares site types with the "
                  "text \"" + ToText(*top) + "\"");
        }
        if (const Value* yes = d.Find("yes"); yes != nullptr) {
          if (!NullOrEmpty(yes, where + ".yes",
                           "every government site scores 0 points") &&
              yes->is_document()) {
            // The keys of this mapping are site subtypes chosen by the rule file's writer, so
            // there is no fixed set to hand to Unknown; only their values are looked at.
            for (const auto& [subtype, points] : yes->document()) {
              if (points.is_absent()) {
                Add(where + ".yes." + subtype,
                    "is null: sites of this subtype score 0 points");
              }
            }
          }
        }
        if (const Value* no = d.Find("not");
            no != nullptr && !NullOrEmpty(no, where + ".not",
                                          "other sites score 0 points") &&
            no->is_document()) {
          Unknown(no->document(), where + ".not", {"score"});
          NoScore(no->document(), where + ".not");
        }
      } else {
        Unknown(d, where, {"score"});
        NoScore(d, where);
      }
    }
  }

  // Tells a missing score from a null one: the first is reported at the mapping, the second at its
  // "score" key. Both read as 0 points.
  void NoScore(const Document& d, const std::string& where) {
    if (!d.Has("score")) {
      Add(where, "has no score: it gives 0 points");
    } else if (d.Get("score").is_absent()) {
      Add(where + ".score", "is null: it gives 0 points");
    }
  }

  void Ai(const Document& root) {
    const Value* ai = root.Find("对比大模型");
    if (NullOrEmpty(ai, "对比大模型",
                    "the batch compares no field with the AI extraction"))
      return;
    if (ai == nullptr || !ai->is_document()) return;
    Unknown(ai->document(), "对比大模型",
            {"allExistsAndSame", "partExistsAndSame"});
    for (const char* name : {"allExistsAndSame", "partExistsAndSame"}) {
      const std::string where = std::string("对比大模型.") + name;
      const Value* part = ai->document().Find(name);
      if (NullOrEmpty(part, where, "this comparison is off")) continue;
      if (part == nullptr || !part->is_document()) continue;
      const Document& d = part->document();
      Unknown(d, where, {"fields", "score"});
      const Value* fields = d.Find("fields");
      if (fields == nullptr) continue;
      // As with the site lists, the score is checked only when there is some field to compare.
      // This runs before the tests on the kind of `fields`, because a single text also yields a
      // name.
      if (!ToTextList(*fields).empty()) NoScore(d, where);
      if (fields->is_absent()) {
        Add(where + ".fields", "is null: the batch compares no field");
        continue;
      }
      if (!fields->is_list()) {
        Add(where + ".fields",
            std::string("is ") + KindPhrase(*fields) +
                ", not a list of field pairs: the batch reads " +
                Listed(ToTextList(*fields)));
        continue;
      }
      for (std::size_t i = 0; i < fields->list().size(); ++i) {
        const Value& e = fields->list()[i];
        const std::string at = where + ".fields." + std::to_string(i);
        const std::string text = ToText(e);
        if (!e.is_text()) {
          Add(at, std::string("is ") + KindPhrase(e) +
                      ", not a text: the batch reads the pair \"" + text +
                      "\"");
          // The pair's text has been quoted already, so the colon checks below are left to
          // elements written as texts.
          continue;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) continue;  // refused by the load
        const std::string_view rest = std::string_view(text).substr(colon + 1);
        // Takes the part up to a second colon, or all of it when there is none, since substr
        // accepts npos as a length. For "a:b:c" the first colon is at 1, `rest` is "b:c" and
        // `value` is "b", so the report says that "a" is compared with "b".
        const std::string value(rest.substr(0, rest.find(':')));
        if (rest.find(':') != std::string_view::npos) {
          // Tested before the empty sides, so a pair such as "a::b" gets this message alone, with
          // "" as its second name.
          Add(at, "\"" + text + "\" has more than one colon: the batch "
                  "compares \"" + text.substr(0, colon) + "\" with \"" +
                  value + "\" and ignores the rest");
        } else if (colon == 0 || value.empty()) {
          Add(at, "\"" + text + "\" has an empty side: the batch compares "
                  "with a field named \"\", which no record holds");
        }
      }
    }
  }

  void Section(const Document& root, const char* name) {
    const Value* section = root.Find(name);
    if (NullOrEmpty(section, name,
                    "a batch leaves these rules as they were: a node started "
                    "on this file has none, a running one keeps those of the "
                    "file it read before"))
      return;
    if (section == nullptr || !section->is_document()) return;
    for (const auto& [key, entries] : section->document()) {
      const std::string where = std::string(name) + "." + key;
      if (entries.is_absent()) {
        Add(where, "is null: the batch has no rules for it");
        continue;
      }
      // A key may hold one rule as a mapping or several as a list. Only list elements get an index
      // in their path: "title.Score" against "title.0.Score". Entries of another kind are not
      // reported here.
      if (entries.is_document()) {
        Rule(entries.document(), where);
      } else if (entries.is_list()) {
        for (std::size_t i = 0; i < entries.list().size(); ++i) {
          const Value& e = entries.list()[i];
          const std::string at = where + "." + std::to_string(i);
          if (e.is_absent()) {
            Add(at, "is null: the batch skips it");
          } else if (e.is_document()) {
            Rule(e.document(), at);
          }
        }
      }
    }
  }

  void Rule(const Document& entry, const std::string& where) {
    // The bound pointers refer to values inside `entry`, in the order of kRuleFields, with nullptr
    // for a field that is not there. They are compared by address below, so the loops over `entry`
    // must bind by reference; a copied value would never match.
    const std::vector<const Value*> bound = BindSection(entry, kRuleFields);
    // A second spelling of a bound field is read by none.
    for (const auto& [key, value] : entry) {
      bool taken = false;
      // Identity, not equality: two spellings may hold equal values, and only the address tells
      // which of them was bound.
      for (const Value* b : bound) taken = taken || b == &value;
      if (taken) continue;
      for (std::size_t f = 0; f < kRuleFields.size(); ++f) {
        // A key left over is a second spelling only if it folds to the same loose name as a field
        // already bound. Leftover keys that resemble none of the six fields pass without a report.
        if (bound[f] == nullptr || LooseName(key) != LooseName(kRuleFields[f]))
          continue;
        std::string used;
        // Looks up the key as the file spells it, since the binding gives only the value. The
        // loops for null fields and for the rule's value do the same, so that reported paths can
        // be found in the file.
        for (const auto& [k, v] : entry) {
          if (&v == bound[f]) used = k;
        }
        Add(where + "." + key,
            "is written beside \"" + used + "\": the batch reads \"" + used +
                "\" (" + ToText(*bound[f]) + ") and ignores \"" + key +
                "\" (" + ToText(value) + ")");
      }
    }
    if (bound[1] == nullptr) {
      Add(where, "has no score: it gives 0 points when it fires");
    }
    // A field that is there but null is reported here, while a missing one is not; only the
    // missing score has its own message above. Value is worded apart because null there means no
    // operand rather than "" or 0.
    for (std::size_t f = 0; f < kRuleFields.size(); ++f) {
      if (bound[f] == nullptr || !bound[f]->is_absent()) continue;
      std::string key;
      for (const auto& [k, v] : entry) {
        if (&v == bound[f]) key = k;
      }
      const std::string_view field = kRuleFields[f];
      Add(where + "." + key,
          field == "Value"
              ? std::string("is null: the rule compares with no value, as "
                            "if the key were not there")
              : "is null: the batch reads " +
                    std::string(field == "Type" || field == "DataType"
                                    ? "the empty text"
                                    : "0"));
    }
    const std::string type = bound[0] ? ToText(*bound[0]) : std::string();
    const Value* value = bound[5];
    if (value == nullptr) return;
    std::string value_key;
    for (const auto& [k, v] : entry) {
      if (&v == value) value_key = k;
    }
    const std::string at = where + "." + value_key;
    // The value means different things by rule type: for "exists" it names the fields to look for,
    // for other types it is treated as something to compare with. The type is matched exactly, as
    // the scorer does.
    if (type == "exists") {
      if (value->is_list()) {
        for (std::size_t i = 0; i < value->list().size(); ++i) {
          const Value& e = value->list()[i];
          if (!e.is_text()) {
            Add(at + "." + std::to_string(i),
                std::string("is ") + KindPhrase(e) +
                    ", not a field name: the batch looks for a field named "
                    "\"" + ToText(e) + "\"");
          }
        }
      } else if (!value->is_absent()) {
        Add(at, std::string("is ") + KindPhrase(*value) +
                    ", not a list of field names: the batch looks for " +
                    Listed(ToTextList(*value)));
      }
      // A second pass over the same list, so findings about element kinds come before those about
      // empty names. An element cannot appear in both, as this one takes texts only.
      if (value->is_list()) {
        for (std::size_t i = 0; i < value->list().size(); ++i) {
          const Value& e = value->list()[i];
          if (e.is_text() && e.text().empty()) {
            Add(at + "." + std::to_string(i),
                "is the empty text: no record holds a field of that name, so "
                "the rule fires on every record");
          }
        }
      }
    } else if (value->is_list()) {
      Add(at, "is a list: the rule matches only a field that holds a list "
              "of the same elements");
    } else if (value->is_document()) {
      Add(at, "is a mapping: the rule matches only a field that holds a "
              "mapping of the same keys and values (its keys are not rule "
              "keys)");
    }
  }
};

// The key paths written more than once in the YAML text, with how often.
void Duplicates(const YAML::Node& node, const std::string& where,
                std::vector<RuleMisreading>& out) {
  // Works on the YAML nodes because they still hold every occurrence of a repeated key, while a
  // Document lookup gives a single value.
  if (node.IsMap()) {
    std::unordered_map<std::string, int> count_of;
    std::vector<std::string> order;
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Keys that are not scalars have no text to show, so they are all counted together under the
      // empty name.
      const std::string key =
          it->first.IsScalar() ? it->first.Scalar() : std::string();
      // Testing for exactly 2 lists a key once however often it recurs: with three occurrences it
      // is added at the second, and the count reads 3 when the message is built.
      if (++count_of[key] == 2) order.push_back(key);
      // Descends into each occurrence, including those a later one replaces, so findings from
      // inside a mapping come before the finding about the mapping's own key.
      Duplicates(it->second, where.empty() ? key : where + "." + key, out);
    }
    // Follows `order` rather than the map, whose iteration order is unspecified, so that the
    // report stays the same from run to run.
    for (const std::string& key : order) {
      const int count = count_of[key];
      out.push_back({where.empty() ? key : where + "." + key,
                     "is written " + std::to_string(count) +
                         " times: the batch reads only the last one"});
    }
  } else if (node.IsSequence()) {
    std::size_t i = 0;
    for (const YAML::Node& e : node) {
      Duplicates(e, where + "." + std::to_string(i++), out);
    }
  }
}

}  // namespace

std::string ClosestRuleKey(std::string_view name,
                           const std::vector<std::string>& known) {
  const std::vector<char32_t> n = CodePoints(LooseName(name));
  std::string best;
  // One above the largest distance accepted, so only 0, 1 or 2 edits can win. The strict
  // comparison below keeps the earliest of equally close keys, which makes the order of `known`
  // the tie-break.
  std::size_t best_d = 3;
  for (const std::string& k : known) {
    // Counting code points makes one missing Chinese character a single edit; in UTF-8 bytes it
    // would be three and already out of reach.
    const std::size_t d = Distance(n, CodePoints(LooseName(k)));
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

std::vector<RuleMisreading> FindRuleMisreadings(const Document& root,
                                                std::string_view text) {
  std::vector<RuleMisreading> out;
  // The duplicate check needs the text and can fail on its own: a parse error ends only this step,
  // and the checks on `root` below still run.
  if (!text.empty()) {
    try {
      Duplicates(YAML::Load(std::string(text)), "", out);
    } catch (const YAML::Exception&) {
      // Not YAML: its own reader took the last of a key written twice.
    }
  }
  Finder f;
  f.Site(root);
  f.Section(root, "采集字段");
  f.Section(root, "结构化字段");
  f.Ai(root);
  out.insert(out.end(), f.found.begin(), f.found.end());
  return out;
}

void LogRuleMisreadings(const Document& root,
                        const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // If the file cannot be opened, nothing is copied and the text stays empty, so the search for
  // repeated keys is skipped while the findings from `root` are still logged.
  text << in.rdbuf();
  for (const RuleMisreading& m : FindRuleMisreadings(root, text.str())) {
    Log({"rule.yaml:", m.key + ":", m.message});
  }
}

}  // namespace prefer
