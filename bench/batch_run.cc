// Batch benchmark: generates a range of notices with duplicate groups of 1 to
// 5 members in the test store and runs each range through a real node twice
// on the same generated data: in the designed store mode and in the set mode
// ("storeBatching": a chunk at a time). Prints side by side records per second, wall time, store
// commands (round trips) per record by command beside what the designed
// algorithm asks per record, node CPU per record, the node's peak resident
// set and the store's CPU, and whether the two runs left every record of
// "bidding" and the preference log identical (`prefertime` and the log
// records' `create_time` aside). The final state does not depend on the pool
// sizes (default 1/1) nor on the order in which records finish.
//
//   batch-bench --node BIN --store URI --store-pid PID --debug-port PORT
//               --workdir DIR [--pools SCORING,PREFER] [--set-only]
//               [--rules FILE] [--log outside|inside] [--scoring-us US]
//               SIZE [SIZE...]
// --set-only runs the set mode alone (for sizes the designed mode would take
// hours over) and prints its column. --rules is the rule file (default the
// light one, bench/rules/light.yaml). --log places the node's log file as
// the package does, in a folder of its own (outside, the default), or in
// the configuration's folder (inside), where the configuration watch sees
// its writes. --scoring-us is scoring_bench's time per record for the same
// rule file; node CPU per record is then also printed as a multiple of it.
// Node CPU is read from the node's process CPU clock in nanoseconds and
// split by thread name.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"

namespace fs = std::filesystem;
using namespace prefer::driver;
using namespace std::chrono_literals;

namespace {

std::string Option(int& i, int argc, char** argv) {
  if (i + 1 >= argc) {
    std::cerr << "missing value for " << argv[i] << "\n";
    std::exit(2);
  }
  return argv[++i];
}

std::string Oid(std::uint32_t run, std::uint32_t i) {
  char buf[25];
  std::snprintf(buf, sizeof buf, "%08x%08xa1b2c3d4", 0x66000000u + run, i);
  return buf;
}

// The node's CPU time in nanoseconds: its process CPU clock (all threads,
// ended ones included) and each living thread's run time by name, from
// /proc/PID/task/TID/schedstat. The old reading of /proc/PID/stat counted
// in clock ticks (10 ms): 3.3 us per record at 3,000 records.
struct CpuSample {
  std::int64_t total_ns = -1;                // -1: the clock was unreadable
  std::map<pid_t, std::pair<std::string, std::int64_t>> threads;
};

std::int64_t ProcessCpuNs(pid_t pid) {
  clockid_t clock;
  timespec ts;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0)
    return -1;
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The resolution of the process CPU clocks, in nanoseconds.
std::int64_t ProcessCpuResolutionNs() {
  timespec ts;
  if (clock_getres(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

CpuSample SampleCpu(pid_t pid) {
  CpuSample s;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(task.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string name;
      std::int64_t ns = 0;
      std::ifstream comm(task + "/" + e->d_name + "/comm");
      std::getline(comm, name);
      std::ifstream sched(task + "/" + e->d_name + "/schedstat");
      if (!(sched >> ns)) continue;
      s.threads[static_cast<pid_t>(std::stol(e->d_name))] = {name, ns};
    }
    closedir(dir);
  }
  // Read last so that the threads' sum cannot pass it.
  s.total_ns = ProcessCpuNs(pid);
  return s;
}

// CPU seconds between two samples, and by thread (its name and id): a
// thread's run time since the first sample (all of it if it started later);
// threads that ended in between are the rest of the process's time.
struct CpuSplit {
  double total = 0;
  std::map<std::string, double> by_name;
};

CpuSplit SplitCpu(const CpuSample& a, const CpuSample& b) {
  CpuSplit split;
  split.total = 1e-9 * static_cast<double>(b.total_ns - a.total_ns);
  double living = 0;
  for (const auto& [tid, named] : b.threads) {
    auto before = a.threads.find(tid);
    const std::int64_t ns0 =
        before != a.threads.end() && before->second.first == named.first
            ? before->second.second
            : 0;
    const double secs = 1e-9 * static_cast<double>(named.second - ns0);
    // Threads that share a name are told apart by their thread id.
    split.by_name[named.first + " (" + std::to_string(tid) + ")"] += secs;
    living += secs;
  }
  if (split.total - living > 1e-6)
    split.by_name["(ended threads)"] = split.total - living;
  return split;
}

struct Expected {
  double find = 0, update = 0, insert = 0;
};

// Writes `count` notices in groups of 1..5 members (a head and its
// duplicates, all extraction results in the first extract collection) and
// returns the store commands the node's algorithm asks for them, without the
// mark and log writes, which depend on the order in which records finish and
// are added from the count of preference log records afterwards.
Expected Generate(Store& store, const NodeConfig& cfg, std::uint32_t run,
                  std::uint32_t count, std::string* gtid, std::string* lteid) {
  std::mt19937 rng(run);
  std::vector<std::string> bidding, extract;
  Expected e;
  std::uint32_t i = 0;
  while (i < count) {
    const std::uint32_t size =
        std::min<std::uint32_t>(1 + rng() % 5, count - i);
    const std::string head = Oid(run, i);
    for (std::uint32_t k = 0; k < size; ++k, ++i) {
      const std::string id = Oid(run, i);
      bidding.push_back("{\"_id\":{\"$oid\":\"" + id +
                        "\"},\"detail\":\"公告正文" + std::to_string(i) +
                        "\",\"pici\":{\"$numberLong\":\"" +
                        std::to_string(1700000000 + i) + "\"}}");
      std::string ext =
          "{\"_id\":{\"$oid\":\"" + id + "\"},\"title\":\"采购公告" +
          std::to_string(i) + "\",\"site\":\"site" + std::to_string(i % 7) +
          "\",\"toptype\":\"招标\",\"buyer\":\"某单位\",\"budget\":" +
          std::to_string(10000 + rng() % 90000) +
          ",\"ai_zhipu\":{\"buyer\":\"某单位\",\"budget\":1}";
      if (k > 0) ext += ",\"repeat\":1,\"repeat_id\":\"" + head + "\"";
      ext += "}";
      extract.push_back(ext);
      // Per record: one extraction lookup; group lookups in both extract
      // collections (and head lookups for a duplicate); for each other member
      // one completion find and one score update; the previous-preferred
      // find; the record's own score update; two demotions.
      const double members = size - 1;
      e.find += 1 + (k > 0 ? 4 : 2) + members + 1;
      e.update += 1 + members + 2;
    }
  }
  *gtid = Oid(run, 0);
  *lteid = Oid(run, count - 1);
  store.InsertJson(cfg.main_db, "bidding", bidding);
  store.InsertJson(cfg.extract_db, "result_20220219", extract);
  return e;
}

// What one run of a range measured.
struct RunFigures {
  double secs = 0, node_cpu = 0, store_cpu = 0;
  std::map<std::string, double> node_cpu_by_thread;  // seconds by thread
  long rss_kib = 0;
  std::int64_t logs = 0;
  std::map<std::string, double> per_record;      // store commands by name
  std::vector<std::string> bidding, prefer_log;  // final state, normalised
};

// What the runs were made with, printed above their figures.
struct Layout {
  std::filesystem::path rules;
  bool log_inside = false;
  double scoring_us = 0;  // 0: not given
};

void PrintLayout(const Layout& layout) {
  std::printf("  rule file %s; log %s\n", layout.rules.string().c_str(),
              layout.log_inside ? "in the configuration's folder"
                                : "in a folder of its own (as packaged)");
}

// Node CPU per record against scoring alone.
void PrintScoringRatio(const char* mode, std::uint32_t size,
                       const RunFigures& f, const Layout& layout) {
  if (layout.scoring_us <= 0) return;
  const double us = 1e6 * f.node_cpu / size;
  std::printf("  %-26s %9.2f us = %.2fx scoring_bench (%.2f us)\n",
              (std::string("node CPU/record, ") + mode).c_str(), us,
              us / layout.scoring_us, layout.scoring_us);
}

// The node's CPU per record by thread, largest first.
void PrintThreadSplit(const char* mode, std::uint32_t size,
                      const RunFigures& f) {
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, secs] : f.node_cpu_by_thread)
    rows.emplace_back(secs, name);
  std::sort(rows.rbegin(), rows.rend());
  std::printf("  node CPU per record by thread, %s (us; the process CPU "
              "clock, read to %lld ns):\n",
              mode, static_cast<long long>(ProcessCpuResolutionNs()));
  for (const auto& [secs, name] : rows)
    std::printf("    %-24s %10.3f\n", name.c_str(), 1e6 * secs / size);
  std::printf("    %-24s %10.3f\n", "all threads", 1e6 * f.node_cpu / size);
}

void PrintSetOnly(std::uint32_t size, const RunFigures& b, int scoring_pool,
                  int prefer_pool, const Layout& layout) {
  std::printf("\nrange of %u records (groups of 1-5), pool sizes %d/%d, set "
              "mode alone\n",
              size, scoring_pool, prefer_pool);
  PrintLayout(layout);
  std::printf("  %-26s %12.2f\n", "wall time (s)", b.secs);
  std::printf("  %-26s %12.1f\n", "records/s", size / b.secs);
  std::printf("  %-26s %12.4f\n", "node CPU per record (ms)",
              1000 * b.node_cpu / size);
  std::printf("  %-26s %12.3f\n", "store CPU per record (ms)",
              1000 * b.store_cpu / size);
  std::printf("  %-26s %12.1f\n", "node peak RSS (MiB)", b.rss_kib / 1024.0);
  std::printf("  round trips per record by command:\n");
  double total = 0;
  for (const auto& [cmd, v] : b.per_record) {
    std::printf("    %-24s %12.4f\n", cmd.c_str(), v);
    total += v;
  }
  std::printf("    %-24s %12.4f\n", "all commands", total);
  std::printf("  preference log records    %lld\n",
              static_cast<long long>(b.logs));
  PrintThreadSplit("set", size, b);
  PrintScoringRatio("set", size, b, layout);
}

void PrintSideBySide(std::uint32_t size, const Expected& expected,
                     const RunFigures& d, const RunFigures& b, int scoring_pool,
                     int prefer_pool, const Layout& layout) {
  std::printf("\nrange of %u records (groups of 1-5), pool sizes %d/%d\n", size,
              scoring_pool, prefer_pool);
  PrintLayout(layout);
  std::printf("  %-26s %12s %12s %8s\n", "", "designed", "set", "ratio");
  auto row = [](const char* what, double x, double y, const char* fmt) {
    char a[32], c[32];
    std::snprintf(a, sizeof a, fmt, x);
    std::snprintf(c, sizeof c, fmt, y);
    std::printf("  %-26s %12s %12s %7.0f%%\n", what, a, c,
                x > 0 ? 100.0 * y / x : 0.0);
  };
  row("wall time (s)", d.secs, b.secs, "%.2f");
  row("records/s", size / d.secs, size / b.secs, "%.1f");
  row("node CPU per record (ms)", 1000 * d.node_cpu / size,
      1000 * b.node_cpu / size, "%.4f");
  row("store CPU per record (ms)", 1000 * d.store_cpu / size,
      1000 * b.store_cpu / size, "%.3f");
  row("node peak RSS (MiB)", d.rss_kib / 1024.0, b.rss_kib / 1024.0, "%.1f");
  std::printf("  round trips per record by command:\n");
  std::set<std::string> names;
  for (const auto& [cmd, v] : d.per_record) names.insert(cmd);
  for (const auto& [cmd, v] : b.per_record) names.insert(cmd);
  double total_d = 0, total_b = 0;
  for (const std::string& cmd : names) {
    const double x = d.per_record.count(cmd) ? d.per_record.at(cmd) : 0;
    const double y = b.per_record.count(cmd) ? b.per_record.at(cmd) : 0;
    total_d += x;
    total_b += y;
    row(("  " + cmd).c_str(), x, y, "%.4f");
  }
  row("  all commands", total_d, total_b, "%.4f");
  const double design_find = expected.find / size;
  const double design_update =
      (expected.update + static_cast<double>(d.logs)) / size;
  const double design_insert = static_cast<double>(d.logs) / size;
  std::printf(
      "  designed algorithm asks   find %.3f, update %.3f, insert %.3f: %.3f "
      "per record\n",
      design_find, design_update, design_insert,
      design_find + design_update + design_insert);
  std::printf("  preference log records    %lld | %lld\n",
              static_cast<long long>(d.logs), static_cast<long long>(b.logs));
  std::size_t differing = 0;
  for (std::size_t i = 0; i < std::max(d.bidding.size(), b.bidding.size());
       ++i) {
    if (i >= d.bidding.size() || i >= b.bidding.size() ||
        d.bidding[i] != b.bidding[i])
      ++differing;
  }
  std::vector<std::string> logs_d = d.prefer_log, logs_b = b.prefer_log;
  std::sort(logs_d.begin(), logs_d.end());
  std::sort(logs_b.begin(), logs_b.end());
  std::printf(
      "  final state                %s (bidding: %zu records, %zu differ; "
      "preference log: %s)\n",
      differing == 0 && logs_d == logs_b ? "identical" : "DIFFERENT",
      d.bidding.size(), differing,
      logs_d == logs_b ? "same records" : "different records");
  PrintThreadSplit("designed", size, d);
  PrintThreadSplit("set", size, b);
  PrintScoringRatio("designed", size, d, layout);
  PrintScoringRatio("set", size, b, layout);
}

}  // namespace

int main(int argc, char** argv) try {
  fs::path node_bin, workdir;
  std::string uri;
  pid_t store_pid = 0;
  int debug_port = 0;
  int scoring_pool = 1, prefer_pool = 1;
  bool set_only = false;
  Layout layout;
  layout.rules = PREFER_BENCH_RULES_DIR "/light.yaml";
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--node")
      node_bin = fs::absolute(Option(i, argc, argv));
    else if (a == "--store")
      uri = Option(i, argc, argv);
    else if (a == "--store-pid")
      store_pid = std::stoi(Option(i, argc, argv));
    else if (a == "--debug-port")
      debug_port = std::stoi(Option(i, argc, argv));
    else if (a == "--workdir")
      workdir = fs::absolute(Option(i, argc, argv));
    else if (a == "--set-only")
      set_only = true;
    else if (a == "--rules")
      layout.rules = fs::absolute(Option(i, argc, argv));
    else if (a == "--scoring-us")
      layout.scoring_us = std::stod(Option(i, argc, argv));
    else if (a == "--log") {
      const std::string where = Option(i, argc, argv);
      if (where != "inside" && where != "outside") {
        std::cerr << "--log takes outside or inside, not " << where << "\n";
        return 2;
      }
      layout.log_inside = where == "inside";
    }
    else if (a == "--pools") {
      const std::string p = Option(i, argc, argv);
      scoring_pool = std::stoi(p.substr(0, p.find(',')));
      prefer_pool = std::stoi(p.substr(p.find(',') + 1));
    } else
      sizes.push_back(static_cast<std::uint32_t>(std::stoul(a)));
  }
  if (node_bin.empty() || uri.empty() || workdir.empty() || sizes.empty() ||
      debug_port == 0) {
    std::cerr << "usage: batch-bench --node BIN --store URI --store-pid PID "
                 "--debug-port PORT "
                 "--workdir DIR [--pools SCORING,PREFER] [--set-only] "
                 "[--rules FILE] [--log outside|inside] [--scoring-us US] "
                 "SIZE [SIZE...]\n";
    return 2;
  }

  Store store(uri);
  std::uint32_t run = 0;
  bool all_identical = true;
  for (std::uint32_t size : sizes) {
    ++run;
    Expected expected;
    RunFigures figures[2];
    for (int mode = set_only ? 1 : 0; mode < 2; ++mode) {
      NodeConfig cfg;
      cfg.store_addr = uri.substr(uri.find("//") + 2);
      cfg.main_db = "bench_main_" + std::to_string(run);
      cfg.extract_db = "bench_extract_" + std::to_string(run);
      cfg.scoring_pool = scoring_pool;
      cfg.prefer_pool = prefer_pool;
      cfg.store_batching = mode == 1;
      const fs::path dir = workdir / ("run" + std::to_string(run) +
                                      (mode == 1 ? "-set" : "-designed"));
      const fs::path log_dir =
          layout.log_inside ? dir : fs::path(dir.string() + "-logs");
      cfg.log_file = log_dir / "prefer-node.log";
      // The same data for both modes: the generator is seeded by the run.
      store.DropDatabase(cfg.main_db);
      store.DropDatabase(cfg.extract_db);
      std::string gtid, lteid;
      expected = Generate(store, cfg, run, size, &gtid, &lteid);

      fs::remove_all(dir);
      fs::remove_all(log_dir);
      fs::create_directories(dir);
      fs::create_directories(log_dir);
      fs::copy_file(layout.rules, dir / "rule.yaml");
      UdpPeer upstream, next_node;
      cfg.udp_port = FreeUdpPort();
      cfg.next_node_port = next_node.port();
      std::ofstream(dir / "config.yaml") << ConfigYaml(cfg);

      NodeProcess node(node_bin, dir);
      std::this_thread::sleep_for(1s);
      const auto before = StoreCommandCounts(debug_port);
      const double store_cpu0 = store_pid ? CpuSeconds(store_pid) : 0;
      const CpuSample node_cpu0 = SampleCpu(node.pid());
      const auto t0 = std::chrono::steady_clock::now();
      upstream.Send(4,
                    "{\"gtid\":\"" + gtid + "\",\"lteid\":\"" + lteid +
                        "\",\"stype\":\"bidding\"}",
                    cfg.udp_port);
      std::optional<Frame> done;
      while (!done && node.Running() &&
             std::chrono::steady_clock::now() - t0 < 60min) {
        done = next_node.Receive(1s);
        if (done && done->act != 4) done.reset();
      }
      if (!done) {
        std::cerr << "range of " << size << ": the node did not finish; see "
                  << cfg.log_file << "\n";
        return 1;
      }
      RunFigures& f = figures[mode];
      f.secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
              .count();
      const CpuSample node_cpu1 = SampleCpu(node.pid());
      if (node_cpu0.total_ns < 0 || node_cpu1.total_ns < 0) {
        std::cerr << "cannot read the node's CPU clock\n";
        return 1;
      }
      const CpuSplit split = SplitCpu(node_cpu0, node_cpu1);
      f.node_cpu = split.total;
      f.node_cpu_by_thread = split.by_name;
      f.store_cpu = store_pid ? CpuSeconds(store_pid) - store_cpu0 : 0;
      f.rss_kib = PeakRssKib(node.pid());
      const auto after = StoreCommandCounts(debug_port);
      node.Stop();
      for (const auto& [cmd, n] : after) {
        const double delta = n - (before.count(cmd) ? before.at(cmd) : 0);
        if (delta > 0) f.per_record[cmd] = delta / size;
      }
      f.logs = store.Count(cfg.main_db, "bidding_prefer_log", "{}");
      f.bidding = store.Documents(cfg.main_db, "bidding", {"prefertime"});
      f.prefer_log =
          store.Documents(cfg.main_db, "bidding_prefer_log", {"create_time"});
    }
    if (set_only) {
      PrintSetOnly(size, figures[1], scoring_pool, prefer_pool, layout);
      continue;
    }
    PrintSideBySide(size, expected, figures[0], figures[1], scoring_pool,
                    prefer_pool, layout);
    std::vector<std::string> la = figures[0].prefer_log,
                             lb = figures[1].prefer_log;
    std::sort(la.begin(), la.end());
    std::sort(lb.begin(), lb.end());
    all_identical =
        all_identical && figures[0].bidding == figures[1].bidding && la == lb;
  }
  return all_identical ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "batch-bench: " << e.what() << "\n";
  return 1;
}
