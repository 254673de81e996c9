#include "service/scoring.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "common/utf8.h"
#include "db/handles.h"
#include "platform/log.h"
#include "service/collections.h"
#include "service/rule_config.h"

namespace prefer {

namespace {

constexpr std::int64_t kBaseScore = 100;

// Scores add saturating at the limits of the score: absurd rule values give
// the largest or smallest score, never one wrapped round to the other side.
void AddPoints(std::int64_t& total, std::int64_t points) {
  if (__builtin_add_overflow(total, points, &total)) {
    total = points > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
}

// Unicode code points of `s`; a byte that does not start a valid UTF-8
// sequence (bad lead, missing continuation, overlong form, surrogate, beyond
// U+10FFFF) counts as one.
std::int64_t CountCodePoints(std::string_view s) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t ignored;
    const std::size_t len = DecodeUtf8(s, i, ignored);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Where the contributions to one record's score go: each is logged as
// "<id> <what...> <points>" and, when the caller asked for them, kept.
class Contributions {
 public:
  Contributions(const Document& record, std::vector<ScoreContribution>* kept)
      : id_(BsonIdToSId(record.Get("_id"))), kept_(kept) {}

  void Add(std::initializer_list<Value> what, std::int64_t points) {
    const Value score(points);
    LogParts({std::span<const Value>(&id_, 1),
              std::span<const Value>(what.begin(), what.size()),
              std::span<const Value>(&score, 1)});
    if (kept_ != nullptr) kept_->push_back({std::vector<Value>(what), points});
  }

 private:
  Value id_;  // its identifier text
  std::vector<ScoreContribution>* kept_;
};

bool EqualMatch(const Value& v, const Value& operand);

// Lists and documents: the same kind, and element by element (field by field)
// the "equal" check with the rule's element as operand. A document matches
// when every field of the operand matches and the record's document holds no
// value under a field the operand lacks.
bool EqualComposite(const Value& v, const Value& operand) {
  if (operand.is_list()) {
    if (!v.is_list() || v.list().size() != operand.list().size()) return false;
    for (std::size_t i = 0; i < v.list().size(); ++i) {
      if (!EqualMatch(v.list()[i], operand.list()[i])) return false;
    }
    return true;
  }
  if (!v.is_document()) return false;
  const Document& got = v.document();
  const Document& want = operand.document();
  for (const auto& [name, w] : want) {
    if (!EqualMatch(got.Get(name), w)) return false;
  }
  for (const auto& [name, g] : got) {
    if (!g.is_absent() && !want.Has(name)) return false;
  }
  return true;
}

bool EqualMatch(const Value& v, const Value& operand) {
  switch (operand.kind()) {
    case Kind::kBool:
      return ToBool(v) == operand.boolean();
    case Kind::kInt32:
    case Kind::kInt64:
      return ToInt(v) == operand.integer();
    case Kind::kReal:
      return ToFloat(v) == operand.real();
    case Kind::kAbsent:
      return v.is_absent();
    case Kind::kList:
    case Kind::kDocument:
      return EqualComposite(v, operand);
    default:
      return ValueEquals(v, operand);
  }
}

std::int64_t EvalEqual(const Document& record, std::string_view field,
                       const Rule& rule, Contributions& out) {
  if (!EqualMatch(record.Get(field), rule.Value)) return 0;
  out.Add({field, "值等于", rule.Value}, rule.Score);
  return rule.Score;
}

std::int64_t EvalExists(const Document& record, const Rule& rule,
                        Contributions& out) {
  std::int64_t sum = 0;
  auto check = [&](std::string_view name) {
    if (record.Holds(name)) return;
    AddPoints(sum, rule.Score);
    out.Add({name, "字段不存在"}, rule.Score);
  };
  // A list of texts, the usual form, is its own text list: no copies.
  const bool plain_list =
      rule.Value.is_list() &&
      std::all_of(rule.Value.list().begin(), rule.Value.list().end(),
                  [](const Value& e) { return e.is_text(); });
  if (plain_list) {
    for (const Value& e : rule.Value.list()) check(e.text());
  } else {
    for (const std::string& name : ToTextList(rule.Value)) check(name);
  }
  return sum;
}

std::int64_t EvalLength(const Document& record, std::string_view field,
                        const Rule& rule, Contributions& out) {
  if (rule.Min < 0) return 0;
  const Value& v = record.Get(field);
  const std::int64_t n =
      v.is_text() ? CountCodePoints(v.text()) : CountCodePoints(ToText(v));
  if (rule.Max <= 0) {
    if (n <= rule.Min) return 0;
    out.Add({field, "字符串长度大于", rule.Min}, rule.Score);
    return rule.Score;
  }
  if (n < rule.Min || n > rule.Max) return 0;
  out.Add({field, "字符串长度大于", rule.Min, "小于", rule.Max}, rule.Score);
  return rule.Score;
}

// Whether two values differ in their text forms.
bool TextsDiffer(const Value& a, const Value& b) {
  if (a.is_text() && b.is_text()) return a.text() != b.text();
  return ToText(a) != ToText(b);
}

// The value a record-side field is compared by: the one under ext_ai_record
// when that holds one, else the record's own; nullptr when neither holds one.
const Value* ComparisonValue(const Document& record, const Document* ext,
                             std::string_view field) {
  if (ext != nullptr) {
    const Value* v = ext->Find(field);
    if (v != nullptr && !v->is_absent()) return v;
  }
  const Value* v = record.Find(field);
  if (v != nullptr && !v->is_absent()) return v;
  return nullptr;
}

const Value* HeldIn(const Document* doc, std::string_view field) {
  if (doc == nullptr) return nullptr;
  const Value* v = doc->Find(field);
  return v != nullptr && !v->is_absent() ? v : nullptr;
}

std::int64_t SiteScore(const Document& record, const RuleTables& tables,
                       const SiteTables& sites, const RuleReader& conf,
                       Contributions& out) {
  std::int64_t total = 0;
  const std::string site = ToText(record.Get("site"));
  if (auto it = sites.allSite.find(site); it != sites.allSite.end()) {
    const SiteInfo& info = it->second;
    std::string gov_type = conf.Text("站点画像.政府采购网站.topType");
    if (info.Toptype == gov_type) {
      const Value* points_value = nullptr;
      const auto& gov_yes = tables.govSiteYes;
      if (gov_yes) {
        auto entry = gov_yes->find(info.Subtype);
        if (entry != gov_yes->end() && !entry->second.is_absent()) {
          points_value = &entry->second;
        }
      }
      if (points_value != nullptr) {
        const std::int64_t points = ToInt(*points_value);
        out.Add({info.Subtype, "类网站"}, points);
        AddPoints(total, points);
      } else {
        std::int64_t points = 0;
        if (gov_yes) {
          if (auto def = gov_yes->find("默认"); def != gov_yes->end()) {
            points = ToInt(def->second);
          }
        }
        out.Add({"地方政府网站"}, points);
        AddPoints(total, points);
      }
    } else {
      const std::int64_t points = conf.Int("站点画像.政府采购网站.not.score");
      out.Add({"非", std::move(gov_type)}, points);
      AddPoints(total, points);
    }
  }
  if (sites.loginSite.contains(site)) {
    const std::int64_t points = conf.Int("站点画像.需登录网站.score");
    out.Add({"需登录网站"}, points);
    AddPoints(total, points);
  }
  if (tables.competitorSite.contains(site)) {
    const std::int64_t points = conf.Int("站点画像.竞品网站.score");
    out.Add({"竞品网站"}, points);
    AddPoints(total, points);
  }
  if (sites.delaySite.contains(site)) {
    const std::int64_t points = conf.Int("站点画像.延时采集网站.score");
    out.Add({"延时采集网站"}, points);
    AddPoints(total, points);
  }
  return total;
}

std::int64_t AiScore(const Document& record, const RuleTables& tables,
                     const RuleReader& conf, Contributions& out) {
  const Value& ai_value = record.Get("ai_zhipu");
  const Document* ai = ai_value.is_document() ? &ai_value.document() : nullptr;
  const Value& ext_value = record.Get("ext_ai_record");
  const Document* ext =
      ext_value.is_document() ? &ext_value.document() : nullptr;
  std::int64_t total = 0;

  // All-exists: only when every pair is present; one missing pair disables it.
  bool all_present = !tables.allExistsFields.empty();
  for (const auto& [r, a] : tables.allExistsFields) {
    if (ComparisonValue(record, ext, r) == nullptr ||
        HeldIn(ai, a) == nullptr) {
      all_present = false;
      break;
    }
  }
  if (all_present) {
    const std::int64_t s = conf.Int("对比大模型.allExistsAndSame.score");
    for (const auto& [r, a] : tables.allExistsFields) {
      if (TextsDiffer(*ComparisonValue(record, ext, r), *HeldIn(ai, a))) {
        out.Add({"对比大模型，字段都存在，", a, "的值不一致"}, s);
        AddPoints(total, s);
      }
    }
  }

  // Part-exists: each present pair on its own.
  bool score_read = false;
  std::int64_t s = 0;
  for (const auto& [r, a] : tables.partExistsFields) {
    const Value* mine = ComparisonValue(record, ext, r);
    const Value* theirs = HeldIn(ai, a);
    if (mine == nullptr || theirs == nullptr) continue;
    if (!score_read) {
      s = conf.Int("对比大模型.partExistsAndSame.score");
      score_read = true;
    }
    if (TextsDiffer(*mine, *theirs)) {
      out.Add({"对比大模型，部分字段存在，", a, "的值不一致"}, s);
      AddPoints(total, s);
    }
  }
  return total;
}

// One rule on one record: the points it earns (0 when it does not fire).
std::int64_t EvalRule(const Document& record, std::string_view field,
                      const Rule& rule, Contributions& out) {
  if (rule.Type == "equal") return EvalEqual(record, field, rule, out);
  if (rule.Type == "exists") return EvalExists(record, rule, out);
  if (rule.Type == "length") return EvalLength(record, field, rule, out);
  return 0;
}

std::int64_t Score(const BatchContext& ctx, const Document& record,
                   Contributions& out) {
  const RuleTables& tables = *ctx.tables;
  const RuleReader conf(ctx);
  std::int64_t total = kBaseScore;

  // Structured rules: the record's top type, else 其他; every rule counts.
  if (const auto& structured = tables.structRules) {
    const std::string toptype = ToText(record.Get("toptype"));
    auto it = structured->find(toptype);
    if (it == structured->end())
      it = structured->find(std::string_view("其他"));
    if (it != structured->end()) {
      for (const Rule& rule : it->second)
        AddPoints(total, EvalRule(record, "", rule, out));
    }
  }

  // Gathered rules: the first rule of a field that gives points decides it.
  if (const auto& gathered = tables.gatherRules) {
    for (const auto& [field, rules] : *gathered) {
      for (const Rule& rule : rules) {
        const std::int64_t points = EvalRule(record, field, rule, out);
        if (points != 0) {
          AddPoints(total, points);
          break;
        }
      }
    }
  }

  AddPoints(total, SiteScore(record, tables, *ctx.tables, conf, out));

  if (!record.Holds("ai_zhipu")) return total;
  AddPoints(total, AiScore(record, tables, conf, out));
  return total;
}

}  // namespace

std::int64_t Scoring(const BatchContext& ctx, const Document& record) {
  Contributions out(record, nullptr);
  return Score(ctx, record, out);
}

ScoreDetail ScoreWithContributions(const BatchContext& ctx,
                                   const Document& record) {
  ScoreDetail detail;
  Contributions out(record, &detail.contributions);
  detail.score = Score(ctx, record, out);
  return detail;
}

std::int64_t ScoreInMemory(const BatchContext& ctx, Document& record) {
  const std::int64_t score = Scoring(ctx, record);
  Log({"标讯", BsonIdToSId(record.Get("_id")), "分数", score});
  record.Set("prefer_score", Value::SmallestInt(score));
  return score;
}

Document ScoreUpdate(std::int64_t score) {
  return Document{
      {"$set", Document{{"prefer_score", Value::SmallestInt(score)}}}};
}

std::int64_t MakeScore(const BatchContext& ctx, Document& record) {
  const std::int64_t score = ScoreInMemory(ctx, record);
  // The store logs its own failure; the score stands whatever it did.
  (void)StoreScore(ctx, record.Get("_id"), score);
  return score;
}

bool StoreScore(const BatchContext& ctx, const Value& id, std::int64_t score) {
  MongodbSim* const store = ctx.Main();
  return store != nullptr &&
         store->UpdateById(kBiddingCollection, id, Value(ScoreUpdate(score)));
}

}  // namespace prefer
