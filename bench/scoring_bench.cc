// Scoring of one realistic record: about 30 gathered fields with 2-3 rules
// each, 10 top types, 10 AI field pairs, a site present in all four site
// tables. Prints the time and the heap allocations per record. The log is
// silenced with a sink that drops lines (they are still formatted).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "common/value.h"
#include "platform/config.h"
#include "platform/log.h"
#include "service/rule_config.h"
#include "service/scoring.h"
#include "service/tables.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Kept out of line so the compiler does not pair a new expression with free.
[[gnu::noinline]] void ReleaseBlock(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { ReleaseBlock(p); }
void operator delete[](void* p) noexcept { ReleaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { ReleaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { ReleaseBlock(p); }

namespace prefer {
namespace {

// Drops every line; counts them.
class NullSink : public LogSink {
 public:
  bool Write(std::string_view) override {
    lines.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<long> lines{0};
};

const char* const kGatheredFields[] = {
    "title",        "detail",      "buyer",       "buyertel",
    "buyerperson",  "agency",      "agencytel",   "agencyperson",
    "budget",       "bidamount",   "winner",      "winnertel",
    "winnerperson", "projectname", "projectcode", "projectscope",
    "area",         "city",        "district",    "bidopentime",
    "bidendtime",   "publishtime", "signendtime", "projectperiod",
    "buyerclass",   "subtype",     "toptype",     "href",
    "spidercode",   "purchasing"};

const char* const kTopTypes[] = {"招标",     "预告", "结果", "其它", "拟建",
                                 "采购意向", "产权", "变更", "合同", "其他"};

const char* const kAiFields[] = {
    "budget",      "bidamount",   "buyer", "winner", "agency",
    "projectname", "projectcode", "area",  "city",   "buyertel"};

std::string RuleFileText() {
  std::string y;
  y += "站点画像:\n";
  y += "  竞品网站:\n    list: [全部表网站, 竞品一, 竞品二]\n    score: -10\n";
  y += "  政府采购网站:\n    topType: 政府采购\n";
  y += "    yes: {中央: 20, 省级: 15, 市级: 10, 县级: 8, 默认: 5}\n";
  y += "    not: {score: -5}\n";
  y += "  需登录网站: {score: -3}\n";
  y += "  延时采集网站: {score: -2}\n";
  y += "采集字段:\n";
  int i = 0;
  for (const char* f : kGatheredFields) {
    y += std::string("  ") + f + ":\n";
    switch (i++ % 3) {
      case 0:
        y += "    - {type: length, score: -10, min: 0, max: 3}\n";
        y += "    - {type: length, score: 5, min: 40, max: 0}\n";
        break;
      case 1:
        y += "    - {type: equal, score: -8, value: ''}\n";
        y += "    - {type: equal, score: -6, value: null}\n";
        y += "    - {type: length, score: 2, min: 2, max: 200}\n";
        break;
      default:
        y += "    - {type: exists, score: -2, value: [" + std::string(f) +
             "]}\n";
        y += "    - {type: equal, score: 1, value: 0}\n";
        break;
    }
  }
  y += "结构化字段:\n";
  for (const char* t : kTopTypes) {
    y += std::string("  ") + t + ":\n";
    y += "    - {type: exists, score: -6, value: [buyer, budget, "
         "projectname]}\n";
    y += "    - {type: length, score: -3, min: 0, max: 5}\n";
  }
  y += "对比大模型:\n";
  for (const char* section : {"allExistsAndSame", "partExistsAndSame"}) {
    y += std::string("  ") + section + ":\n    fields:\n";
    for (const char* f : kAiFields)
      y += std::string("      - ") + f + ":" + f + "\n";
    y += "    score: -3\n";
  }
  return y;
}

Document MakeRecord() {
  Document rec;
  ObjectId id;
  for (int i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(0x60 + i);
  rec.Set("_id", Value(id));
  int i = 0;
  for (const char* f : kGatheredFields) {
    if (i % 7 == 6) {
      ++i;
      continue;  // a few fields missing
    }
    rec.Set(f, Value(std::string("某市某区某单位的") + f + "字段内容"));
    ++i;
  }
  rec.Set("budget", Value(std::int64_t{1200000}));
  rec.Set("bidamount", Value(1150000.5));
  rec.Set("toptype", Value("招标"));
  rec.Set("site", Value("全部表网站"));
  rec.Set("detail", Value(std::string(3000, 'x')));
  Document ai;
  int k = 0;
  for (const char* f : kAiFields) {
    ai.Set(f, k++ % 3 == 0 ? Value("不同的值") : rec.Get(f));
  }
  rec.Set("ai_zhipu", Value(std::move(ai)));
  rec.Set("ext_ai_record",
          Value(Document{{"budget", Value(std::int64_t{1200000})},
                         {"winner", Value("某公司")}}));
  return rec;
}

struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
  Setup() {
    char tmpl[] = "/tmp/prefer-scoring-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "rule.yaml") << RuleFileText();
    ConfigFile::SetSearchDirs({dir});
    const WritingTables writing;  // before anything scores
    InitTables();
    reLoadConf();
    SiteTables& sites = WritableNodeSiteTables();
    sites.allSite["全部表网站"] = {"全部表网站", "省级", "政府采购", ""};
    sites.loginSite.insert("全部表网站");
    sites.delaySite.insert("全部表网站");
    SetLogTargets({sink});
  }
  ~Setup() {
    SetLogTargets({StderrSink()});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Scoring(benchmark::State& state) {
  static Setup setup;
  const Document record = MakeRecord();
  const BatchContext ctx;
  std::int64_t score = 0;
  const long allocs_before = g_allocations.load();
  const long lines_before = setup.sink->lines.load();
  for (auto _ : state) {
    score = Scoring(ctx, record);
    benchmark::DoNotOptimize(score);
  }
  const long allocs = g_allocations.load() - allocs_before;
  state.counters["allocs/record"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["log lines/record"] =
      static_cast<double>(setup.sink->lines.load() - lines_before) /
      static_cast<double>(state.iterations());
  state.counters["score"] = static_cast<double>(score);
}
BENCHMARK(BM_Scoring);

// One log line of the kind scoring writes, to tell the log's share of the
// time above.
void BM_ScoringLogLine(benchmark::State& state) {
  static Setup setup;
  const std::string id = "606162636465666768696a6b";
  const long allocs_before = g_allocations.load();
  for (auto _ : state) {
    Log({id, "title", "字符串长度大于", std::int64_t{2}, "小于",
         std::int64_t{200}, std::int64_t{2}});
  }
  state.counters["allocs/line"] =
      static_cast<double>(g_allocations.load() - allocs_before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScoringLogLine);

}  // namespace
}  // namespace prefer

BENCHMARK_MAIN();
