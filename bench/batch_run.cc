// Batch benchmark: generates a range of notices with duplicate groups of 1 to
// 5 members in the test store, runs each range through a real node, and
// prints records per second, store commands per record beside what the
// node's algorithm asks per record, the node's peak resident set, and the
// node's CPU time beside the store's for the same batch.
//
//   batch-bench --node BIN --store URI --store-pid PID --debug-port PORT
//               --workdir DIR SIZE [SIZE...]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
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

struct Expected {
  double find = 0, update = 0, insert = 0;
};

// Writes `count` notices in groups of 1..5 members (a head and its
// duplicates, all extraction results in the first extract collection) and
// returns the store commands the node's algorithm asks for them, without the
// mark and log writes, which depend on the order in which records finish and
// are added from the count of preference log records afterwards.
Expected Generate(Store& store, const NodeConfig& cfg, std::uint32_t run, std::uint32_t count,
                  std::string* gtid, std::string* lteid) {
  std::mt19937 rng(run);
  std::vector<std::string> bidding, extract;
  Expected e;
  std::uint32_t i = 0;
  while (i < count) {
    const std::uint32_t size = std::min<std::uint32_t>(1 + rng() % 5, count - i);
    const std::string head = Oid(run, i);
    for (std::uint32_t k = 0; k < size; ++k, ++i) {
      const std::string id = Oid(run, i);
      bidding.push_back("{\"_id\":{\"$oid\":\"" + id + "\"},\"detail\":\"公告正文" + std::to_string(i) +
                        "\",\"pici\":{\"$numberLong\":\"" + std::to_string(1700000000 + i) + "\"}}");
      std::string ext = "{\"_id\":{\"$oid\":\"" + id + "\"},\"title\":\"采购公告" + std::to_string(i) +
                        "\",\"site\":\"site" + std::to_string(i % 7) +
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

}  // namespace

int main(int argc, char** argv) try {
  fs::path node_bin, workdir;
  std::string uri;
  pid_t store_pid = 0;
  int debug_port = 0;
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--node") node_bin = fs::absolute(Option(i, argc, argv));
    else if (a == "--store") uri = Option(i, argc, argv);
    else if (a == "--store-pid") store_pid = std::stoi(Option(i, argc, argv));
    else if (a == "--debug-port") debug_port = std::stoi(Option(i, argc, argv));
    else if (a == "--workdir") workdir = fs::absolute(Option(i, argc, argv));
    else sizes.push_back(static_cast<std::uint32_t>(std::stoul(a)));
  }
  if (node_bin.empty() || uri.empty() || workdir.empty() || sizes.empty() || debug_port == 0) {
    std::cerr << "usage: batch-bench --node BIN --store URI --store-pid PID --debug-port PORT "
                 "--workdir DIR SIZE [SIZE...]\n";
    return 2;
  }

  Store store(uri);
  std::uint32_t run = 0;
  for (std::uint32_t size : sizes) {
    ++run;
    NodeConfig cfg;
    cfg.store_addr = uri.substr(uri.find("//") + 2);
    cfg.main_db = "bench_main_" + std::to_string(run);
    cfg.extract_db = "bench_extract_" + std::to_string(run);
    const fs::path dir = workdir / ("run" + std::to_string(run));
    cfg.log_file = dir / "prefer-node.log";
    store.DropDatabase(cfg.main_db);
    store.DropDatabase(cfg.extract_db);
    std::string gtid, lteid;
    const Expected expected = Generate(store, cfg, run, size, &gtid, &lteid);

    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "rule.yaml") << "采集字段:\n  title:\n    - type: length\n      min: 0\n"
                                        "      max: 8\n      score: -10\n"
                                        "对比大模型:\n  allExistsAndSame:\n    fields: [buyer:buyer, "
                                        "budget:budget]\n    score: -3\n";
    UdpPeer upstream, next_node;
    cfg.udp_port = FreeUdpPort();
    cfg.next_node_port = next_node.port();
    std::ofstream(dir / "config.yaml") << ConfigYaml(cfg);

    NodeProcess node(node_bin, dir);
    std::this_thread::sleep_for(1s);
    const auto before = StoreCommandCounts(debug_port);
    const double store_cpu0 = store_pid ? CpuSeconds(store_pid) : 0;
    const double node_cpu0 = CpuSeconds(node.pid());
    const auto t0 = std::chrono::steady_clock::now();
    upstream.Send(4, "{\"gtid\":\"" + gtid + "\",\"lteid\":\"" + lteid + "\",\"stype\":\"bidding\"}",
                  cfg.udp_port);
    std::optional<Frame> done;
    while (!done && node.Running() && std::chrono::steady_clock::now() - t0 < 60min) {
      done = next_node.Receive(1s);
      if (done && done->act != 4) done.reset();
    }
    if (!done) {
      std::cerr << "range of " << size << ": the node did not finish; see " << cfg.log_file << "\n";
      return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double node_cpu = CpuSeconds(node.pid()) - node_cpu0;
    const double store_cpu = store_pid ? CpuSeconds(store_pid) - store_cpu0 : 0;
    const long rss = PeakRssKib(node.pid());
    const auto after = StoreCommandCounts(debug_port);
    const auto logs = store.Count(cfg.main_db, "bidding_prefer_log", "{}");
    node.Stop();

    std::printf("\nrange of %u records (groups of 1-5)\n", size);
    std::printf("  wall time              %.2f s, %.1f records/s\n", secs, size / secs);
    std::printf("  node peak RSS          %.1f MiB\n", rss / 1024.0);
    std::printf("  node CPU               %.2f s\n", node_cpu);
    if (store_pid) {
      std::printf("  store CPU              %.2f s  (node/store %.1f %%)\n", store_cpu,
                  store_cpu > 0 ? 100.0 * node_cpu / store_cpu : 0.0);
    }
    std::printf("  store commands per record (measured | algorithm)\n");
    std::map<std::string, double> per_record;
    for (const auto& [cmd, n] : after) {
      const double delta = n - (before.count(cmd) ? before.at(cmd) : 0);
      if (delta > 0) per_record[cmd] = delta / size;
    }
    const std::map<std::string, double> design = {
        {"find", expected.find / size},
        {"update", (expected.update + static_cast<double>(logs)) / size},
        {"insert", static_cast<double>(logs) / size},
    };
    for (const auto& [cmd, v] : per_record) {
      auto d = design.find(cmd);
      if (d != design.end()) {
        std::printf("    %-20s %8.3f | %8.3f\n", cmd.c_str(), v, d->second);
      } else {
        std::printf("    %-20s %8.3f | %8s\n", cmd.c_str(), v,
                    cmd == "getMore" ? "cursor" : "-");
      }
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "batch-bench: " << e.what() << "\n";
  return 1;
}
