// Scoring of one realistic record (about 30 gathered fields, 10 AI field
// pairs, a site present in all four site tables) with the rule file
// bench/rules/realistic.yaml, or the one given with --rules FILE. Prints the time and the heap allocations per record. The log is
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
#include <vector>

#include "common/value.h"
#include "platform/config.h"
#include "platform/log.h"
#include "service/rule_config.h"
#include "service/scoring.h"
#include "service/tables.h"

namespace {
// Running total for the whole process. The benchmarks read it before and after their loop and
// report the difference, so allocations made during setup don't count.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global allocator so that allocations in linked code count too. Relaxed order is
// enough because only the total matters. A request for 0 bytes asks malloc for 1, since malloc(0)
// may return null and would then look like exhausted memory.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Kept out of line so the compiler does not pair a new expression with free.
[[gnu::noinline]] void ReleaseBlock(void* p) noexcept { std::free(p); }
// The blocks come from malloc, so each delete form here, sized or not, must end in free.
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

// The order matters: a field's position picks its rules in RuleFileText (position modulo 3) and
// decides in MakeRecord whether the record has it at all.
const char* const kGatheredFields[] = {
    "title",        "detail",      "buyer",       "buyertel",
    "buyerperson",  "agency",      "agencytel",   "agencyperson",
    "budget",       "bidamount",   "winner",      "winnertel",
    "winnerperson", "projectname", "projectcode", "projectscope",
    "area",         "city",        "district",    "bidopentime",
    "bidendtime",   "publishtime", "signendtime", "projectperiod",
    "buyerclass",   "subtype",     "toptype",     "href",
    "spidercode",   "purchasing"};

const char* const kAiFields[] = {
    "budget",      "bidamount",   "buyer", "winner", "agency",
    "projectname", "projectcode", "area",  "city",   "buyertel"};

// The rule file scored with: --rules FILE, else the realistic one shipped
// beside this benchmark.
std::filesystem::path& RuleFile() {
  static std::filesystem::path file = PREFER_BENCH_RULES_DIR "/realistic.yaml";
  return file;
}

Document MakeRecord() {
  Document rec;
  ObjectId id;
  // Gives the bytes 0x60 to 0x6b, which in hexadecimal is the identifier text BM_ScoringLogLine
  // uses.
  for (int i = 0; i < 12; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(0x60 + i);
  rec.Set("_id", Value(id));
  int i = 0;
  for (const char* f : kGatheredFields) {
    // Leaves out positions 6, 13, 20 and 27: agencytel, projectname, bidendtime and href. The
    // counter has to advance before the continue, or every later field would be skipped too.
    if (i % 7 == 6) {
      ++i;
      continue;  // a few fields missing
    }
    rec.Set(f, Value(std::string("某市某区某单位的") + f + "字段内容"));
    ++i;
  }
  // Must follow the loop, which has already set placeholder text under budget, bidamount, toptype
  // and detail.
  rec.Set("budget", Value(std::int64_t{1200000}));
  rec.Set("bidamount", Value(1150000.5));
  rec.Set("toptype", Value("招标"));
  // The same name stands in the rule file's list of sites and in the three tables Setup fills; all
  // four must agree for the site to be found in each.
  rec.Set("site", Value("全部表网站"));
  rec.Set("detail", Value(std::string(3000, 'x')));
  Document ai;
  int k = 0;
  for (const char* f : kAiFields) {
    // Every third field, from k = 0, gets a differing value: budget, winner, projectcode and
    // buyertel. The others repeat the record's own value, except projectname, which the loop above
    // left out, so Get is asked for a field that was never set.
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
  std::shared_ptr<const Tables> tables;
  Setup() {
    char tmpl[] = "/tmp/prefer-scoring-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::copy_file(RuleFile(), dir / "rule.yaml");
    ConfigFile::SetSearchDirs({dir});
    auto built = std::make_shared<Tables>();  // before anything scores
    reLoadConf(*built);
    built->allSite["全部表网站"] = {"全部表网站", "省级", "政府采购", ""};
    built->loginSite.insert("全部表网站");
    built->delaySite.insert("全部表网站");
    tables = std::move(built);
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
  BatchContext ctx;
  ctx.tables = setup.tables;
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
  // A separate object from the one in BM_Scoring, with its own folder and sink. Its constructor
  // reloads the rules and makes its own sink the log target.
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

int main(int argc, char** argv) {
  // --rules FILE is ours; every other argument is Google Benchmark's.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--rules" && i + 1 < argc) {
      prefer::RuleFile() = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
