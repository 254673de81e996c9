// Acknowledgement latency benchmark: a real node started twice in a fresh
// folder, a flood of "bidding" announcements at a fixed rate from a UDP peer,
// and the time from each frame's send to its acknowledgement. Two kinds of
// frames: ranges with usable identifiers (recorded in the journal before
// they are acknowledged) and ranges whose identifiers are not record
// identifiers (acknowledged at once, never recorded: the same handler
// without the journal). Prints p50, p99 and the largest latency of each, and
// how many frames went unanswered. Then the same flood of notifications of
// another kind (passed on to the next node), once with a next node that
// never answers and once with one that acknowledges every notification it
// gets, with the journal's size after each.
//
//   ack-bench --node BIN --store HOST:PORT --rules FILE --workdir DIR
//             [--rate FRAMES_PER_S] [--seconds S]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"

namespace fs = std::filesystem;
using namespace prefer::driver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string node, store, rules, workdir;
  int rate = 5000;
  int seconds = 4;
};

// 24 hexadecimal digits for frame `i` of run `run`; with `usable` false, a
// text of the same length that is not an identifier.
std::string IdText(int run, int i, bool usable) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%07x%016x", usable ? "f" : "z", run, i);
  return buf;
}

struct Figures {
  std::size_t sent = 0, answered = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t next_got = 0;         // notifications the next node received
  std::uintmax_t journal_bytes = 0;  // journal.db and its -wal after the run
};

enum class Mode {
  kPlain,        // "bidding" with unusable identifiers: not recorded
  kJournal,      // "bidding" ranges: recorded before the acknowledgement
  kOtherSilent,  // another kind, passed on; the next node never answers
  kOtherAcking,  // another kind; the next node acknowledges each one
};

const char* DirName(Mode m) {
  switch (m) {
    case Mode::kPlain:
      return "plain";
    case Mode::kJournal:
      return "journal";
    case Mode::kOtherSilent:
      return "other-silent";
    case Mode::kOtherAcking:
      return "other-acking";
  }
  return "x";
}

Figures Flood(const Args& a, int run, Mode mode) {
  const bool usable = mode != Mode::kPlain;
  const bool other = mode == Mode::kOtherSilent || mode == Mode::kOtherAcking;
  const std::string stype = other ? "other" : "bidding";
  const fs::path dir = fs::path(a.workdir) / DirName(mode);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(a.rules, dir / "rule.yaml");
  NodeConfig c;
  c.store_addr = a.store;
  c.main_db = "ackbench_" + std::to_string(run);
  c.extract_db = c.main_db;
  c.udp_port = FreeUdpPort();
  UdpPeer next;
  c.next_node_port = next.port();
  c.log_file = dir / "node.log";
  std::ofstream(dir / "config.yaml") << ConfigYaml(c);
  NodeProcess node(a.node, dir);
  // The next node: acknowledges what it gets, as a node of the chain does,
  // when asked to.
  std::atomic<bool> next_on{true};
  std::atomic<std::size_t> next_got{0};
  std::thread next_node([&] {
    while (next_on) {
      std::optional<Frame> f = next.Receive(50ms);
      if (!f || f->act != 4) continue;
      ++next_got;
      if (mode != Mode::kOtherAcking) continue;
      // {"gtid":ID,"lteid":ID,"stype":"other"}: the key is ID-ID-other.
      const std::size_t at = f->payload.find("\"gtid\":\"");
      if (at == std::string::npos) continue;
      const std::string id = f->payload.substr(at + 8, 24);
      next.Send(0, id + "-" + id + "-" + stype, c.udp_port);
    }
  });
  // Ready once it answers.
  UdpPeer upstream;
  for (int i = 0; i < 100; ++i) {
    upstream.Send(4, "{\"gtid\":\"x\",\"lteid\":\"y\",\"stype\":\"probe\"}",
                  c.udp_port);
    if (upstream.Receive(100ms)) break;
  }
  while (upstream.Receive(200ms)) {
  }

  const int total = a.rate * a.seconds;
  std::vector<Clock::time_point> sent_at(total);
  std::vector<double> latency_ms;
  latency_ms.reserve(total);
  std::map<std::string, int> index;
  for (int i = 0; i < total; ++i) {
    index[IdText(run, i, usable) + "-" + IdText(run, i, usable) + "-" +
          stype] = i;
  }
  std::atomic<bool> sending{true};
  std::mutex mu;
  std::thread receiver([&] {
    auto quiet_since = Clock::now();
    for (;;) {
      std::optional<Frame> f = upstream.Receive(50ms);
      const auto now = Clock::now();
      if (!f) {
        if (!sending && now - quiet_since > 2s) return;
        continue;
      }
      quiet_since = now;
      auto it = index.find(f->payload);
      if (it == index.end()) continue;
      std::lock_guard<std::mutex> hold(mu);
      latency_ms.push_back(
          std::chrono::duration<double, std::milli>(now - sent_at[it->second])
              .count());
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    const auto due = start + std::chrono::microseconds(
                                 static_cast<long>(i) * 1000000 / a.rate);
    std::this_thread::sleep_until(due);
    const std::string id = IdText(run, i, usable);
    {
      std::lock_guard<std::mutex> hold(mu);
      sent_at[i] = Clock::now();
    }
    upstream.Send(4,
                  "{\"gtid\":\"" + id + "\",\"lteid\":\"" + id +
                      "\",\"stype\":\"" + stype + "\"}",
                  c.udp_port);
  }
  sending = false;
  receiver.join();
  next_on = false;
  next_node.join();
  node.Stop();

  Figures f;
  f.next_got = next_got;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(
        dir / "node.state" / (std::string("journal.db") + suffix), ec);
    if (!ec) f.journal_bytes += n;
  }
  f.sent = total;
  f.answered = latency_ms.size();
  std::sort(latency_ms.begin(), latency_ms.end());
  auto pct = [&](double p) {
    if (latency_ms.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(p * latency_ms.size());
    return latency_ms[std::min(latency_ms.size() - 1, at)];
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  f.max_ms = latency_ms.empty() ? 0 : latency_ms.back();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-38s sent %6zu answered %6zu lost %5zu  p50 %8.3f ms  "
              "p99 %8.3f ms  max %8.3f ms  next node got %6zu  journal "
              "%.2f MiB\n",
              name, f.sent, f.answered, f.sent - f.answered, f.p50_ms,
              f.p99_ms, f.max_ms, f.next_got,
              static_cast<double>(f.journal_bytes) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << k << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--node") a.node = value();
    else if (k == "--store") a.store = value();
    else if (k == "--rules") a.rules = value();
    else if (k == "--workdir") a.workdir = value();
    else if (k == "--rate") a.rate = std::stoi(value());
    else if (k == "--seconds") a.seconds = std::stoi(value());
    else {
      std::cerr << "usage: ack-bench --node BIN --store HOST:PORT --rules FILE "
                   "--workdir DIR [--rate N] [--seconds S]\n";
      return 2;
    }
  }
  if (a.node.empty() || a.store.empty() || a.rules.empty() ||
      a.workdir.empty()) {
    std::cerr << "ack-bench: --node, --store, --rules and --workdir are "
                 "required\n";
    return 2;
  }
  const int run = static_cast<int>(::getpid());
  std::printf("acknowledgement latency, %d frames/s for %d s\n", a.rate,
              a.seconds);
  const Figures plain = Flood(a, run, Mode::kPlain);
  Print("without the journal (not recorded)", plain);
  const Figures journal = Flood(a, run, Mode::kJournal);
  Print("with the journal (recorded first)", journal);
  if (plain.p50_ms > 0 && plain.p99_ms > 0) {
    std::printf("ratio journal/plain: p50 %.2f  p99 %.2f\n",
                journal.p50_ms / plain.p50_ms, journal.p99_ms / plain.p99_ms);
  }
  const Figures silent = Flood(a, run, Mode::kOtherSilent);
  Print("other kind, next node silent", silent);
  const Figures acking = Flood(a, run, Mode::kOtherAcking);
  Print("other kind, next node acknowledges", acking);
  return 0;
}
