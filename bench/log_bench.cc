// Cost of a log line: formatting alone, a whole line through the process log
// into the rotating file (with rotations), and lines from several threads at
// once contending for the log's lock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/rotating_writer.h"

namespace prefer {
namespace {

namespace fs = std::filesystem;

fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() /
                 ("prefer-log-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_FormatLogLine(benchmark::State& state) {
  const std::string id = "65f1a2b3c4d5e6f708192a3b";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        FormatLogLine({id, "score", 87, "site", "某某公共资源交易中心"}));
  }
}
BENCHMARK(BM_FormatLogLine);

// Lines into a file of 1 MB that rotates over and over; the figure includes
// the renames and file creations of the rotations.
void BM_LogToRotatingFile(benchmark::State& state) {
  static std::shared_ptr<RotatingWriter> writer = [] {
    RotatingWriterOptions o;
    o.filename = BenchDir() / "bench.log";
    o.max_bytes = kMegabyte;
    o.max_backups = 3;
    auto w = std::make_shared<RotatingWriter>(o);
    SetLogTargets({w});
    return w;
  }();
  const std::string id = "65f1a2b3c4d5e6f708192a3b";
  for (auto _ : state) {
    Log({id, "score", 87, "site", "某某公共资源交易中心"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToRotatingFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace prefer

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(prefer::BenchDir(), ec);
  return 0;
}
