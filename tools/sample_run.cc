// The node's main job on the sample data set, end to end: load the sample
// notices, extraction results and site profiles into the store, start the
// node, announce the sample range as the upstream node would, wait for the
// node to tell the next node the range is done, and print what it did.
//
//   prefer-sample --node BIN --data DIR --workdir DIR --store URI
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "driver.h"

namespace fs = std::filesystem;
using namespace prefer::driver;
using namespace std::chrono_literals;

namespace {

// Walks the arguments as name and value pairs and returns the value after the first match. The
// loop ends one short of the last argument, so a name given last with no value counts as missing:
// with `--node a --store`, argc is 4, i stops at 2, and `--store` at 3 is never taken.
std::string Arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  std::cerr << "missing " << name << "\n"
            << "usage: prefer-sample --node BIN --data DIR --workdir DIR "
               "--store URI\n";
  // Status 2 tells a usage error from a failed run, which ends with 1. std::exit skips the
  // destructors of main's locals, so main reads its arguments before it opens the store or starts
  // the node.
  std::exit(2);
}

// The identifier of the first and the last line of a JSON Lines file.
std::pair<std::string, std::string> IdRange(const fs::path& file) {
  std::ifstream in(file);
  // The spelling must match byte for byte, one space after the colon included; a line written
  // otherwise is passed over.
  const std::string key = "\"$oid\": \"";
  std::string first, last;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(key);
    // An ObjectId is 24 hex digits. The key is 9 characters long, so a match at 9 puts the
    // identifier at 18 and the line needs at least 42 characters; a shorter one would give a cut
    // identifier.
    if (at == std::string::npos || line.size() < at + key.size() + 24) continue;
    // First and last go by position in the file, not by value, so the file has to be in ascending
    // `_id` order for the pair to span it. The first `$oid` on a line is the one taken, so `_id`
    // must come before other identifiers. No usable line leaves both empty.
    last = line.substr(at + key.size(), 24);
    if (first.empty()) first = last;
  }
  return {first, last};
}

// Polls by reading the whole log again every 100 ms. A log that does not exist yet reads as empty,
// so the wait can begin before the node has created it. A line left by an earlier run would match
// at once, which is why main empties the working directory first.
bool WaitForLine(const fs::path& log, const std::string& word,
                 std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
    if (all.find(word) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

// The node's /status document; a discarded value when it does not answer.
nlohmann::json StatusOf(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5);
  httplib::Result res = client.Get("/status");
  if (!res || res->status != 200) return nlohmann::json::value_t::discarded;
  // With exceptions turned off, a malformed body also comes back discarded, so callers have one
  // value to check for no connection, a status other than 200 and bad JSON.
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Notifications the node's journal still holds undelivered, as /status
// reports them; -1 when it cannot tell.
long long Undelivered(int port) {
  const nlohmann::json status = StatusOf(port);
  if (status.is_discarded() || !status["journal"].is_object() ||
      !status["journal"]["notifications_undelivered"].is_number()) {
    return -1;
  }
  return status["journal"]["notifications_undelivered"].get<long long>();
}

// Why the last batch skipped records, as the node counts them.
std::string SkipReasons(const nlohmann::json& status) {
  if (status.is_discarded() || !status["last"].is_object()) return "";
  const auto& s = status["last"]["counts"]["skipped"];
  return std::to_string(s["no_extraction"].get<long long>()) +
         " without an extraction result, " +
         std::to_string(s["dataging"].get<long long>()) +
         " still being extracted, " +
         std::to_string(s["repeat_without_id"].get<long long>()) +
         " duplicates without a group";
}

// The records the last batch scored, as the node counts them; -1 when the
// node does not tell.
long long ScoredByTheBatch(const nlohmann::json& status) {
  // -1 stays apart from a real count of 0; the summary relies on that before it subtracts.
  if (status.is_discarded() || !status["last"].is_object()) return -1;
  return status["last"]["counts"]["scored"].get<long long>();
}

// The last batch's counts as the node reports them on /status.
std::string BatchFromStatus(const nlohmann::json& status) {
  if (status.is_discarded()) return "(the node's /status did not answer)";
  if (!status["last"].is_object()) return "(no batch in the node's /status)";
  const auto& c = status["last"]["counts"];
  const auto& skipped = c["skipped"];
  char line[256];
  // The skipped figure is the sum of the three reasons that SkipReasons spells out: 2, 1 and 3
  // give 6. A reason added there belongs in this sum too.
  std::snprintf(line, sizeof line,
                "read %lld, scored %lld, skipped %lld, failed %lld, "
                "preferred-record changes %lld, in %.1f s",
                c["read"].get<long long>(), c["scored"].get<long long>(),
                skipped["no_extraction"].get<long long>() +
                    skipped["dataging"].get<long long>() +
                    skipped["repeat_without_id"].get<long long>(),
                c["failed"].get<long long>(),
                c["preferred_changes"].get<long long>(),
                status["last"]["duration_seconds"].get<double>());
  return line;
}

// The try covers the whole function, so an exception from the store, the file system or JSON
// access ends in the handler below. The locals are destroyed before that handler runs, so a node
// already started is stopped first.
int main(int argc, char** argv) try {
  // Paths are made absolute because the node runs in the working directory, where a relative path
  // would point somewhere else.
  const fs::path node_bin = fs::absolute(Arg(argc, argv, "--node"));
  const fs::path data = fs::absolute(Arg(argc, argv, "--data"));
  const fs::path workdir = fs::absolute(Arg(argc, argv, "--workdir"));
  const std::string uri = Arg(argc, argv, "--store");

  NodeConfig cfg;
  cfg.store_addr = uri.substr(uri.find("//") + 2);
  cfg.log_file = workdir / "log" / "prefer-node.log";

  std::cout << "loading the sample data set from " << data.string() << "\n";
  Store store(uri);
  // Whatever these databases held is lost. Starting empty keeps earlier documents out of the
  // counts below, which cover whole collections. The first two names repeat the defaults in
  // NodeConfig and must change with them.
  for (const char* db : {"prefer_main", "prefer_extract", "editor", "spider"})
    store.DropDatabase(db);
  const auto notices =
      store.LoadJsonLines(cfg.main_db, "bidding", data / "bidding.jsonl");
  const auto r19 = store.LoadJsonLines(cfg.extract_db, "result_20220219",
                                       data / "result_20220219.jsonl");
  const auto r18 = store.LoadJsonLines(cfg.extract_db, "result_20220218",
                                       data / "result_20220218.jsonl");
  const auto sites = store.LoadJsonLines("editor", "site", data / "site.jsonl");
  store.LoadJsonLines("editor", "site_login", data / "site_login.jsonl");
  store.LoadJsonLines("spider", "spider_compete",
                      data / "spider_compete.jsonl");
  std::cout << "  " << notices << " notices, " << r19 + r18
            << " extraction results, " << sites << " site profiles\n";

  // Has to be counted before the node starts, since the run itself changes `isprefer`.
  const auto marked_before =
      store.Count(cfg.main_db, "bidding", "{\"isprefer\":1}");

  // The data directory must not lie inside the working directory, or rule.yaml would be deleted
  // before it is copied.
  fs::remove_all(workdir);
  fs::create_directories(workdir);
  fs::copy_file(data / "rule.yaml", workdir / "rule.yaml");
  UdpPeer upstream;
  UdpPeer next_node;
  // Both peers are already bound here, so the system cannot hand one of their ports to the node.
  cfg.udp_port = FreeUdpPort();
  cfg.next_node_port = next_node.port();
  cfg.metrics_port = FreeTcpPort();
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before the node starts.
  std::ofstream(workdir / "config.yaml") << ConfigYaml(cfg);

  NodeProcess node(node_bin, workdir);
  // The announcement goes out once, and a datagram sent before the node listens would be lost. The
  // text must match what the node logs.
  if (!WaitForLine(cfg.log_file, "Udp服务监听", 30s)) {
    std::cerr << "the node did not start; see " << cfg.log_file.string()
              << "\n";
    return 1;
  }

  const auto [gtid, lteid] = IdRange(data / "bidding.jsonl");
  const std::string announce = "{\"gtid\":\"" + gtid + "\",\"lteid\":\"" +
                               lteid + "\",\"stype\":\"bidding\",\"key\":\"" +
                               gtid + "-" + lteid + "-bidding\"}";
  std::cout << "announcing the range " << gtid << " .. " << lteid
            << " to the node on port " << cfg.udp_port << "\n";
  // Taken before the send, so the reported time includes the acknowledgement.
  const auto started = std::chrono::steady_clock::now();
  upstream.Send(4, announce, cfg.udp_port);
  auto ack = upstream.Receive(10s);
  if (!ack) {
    std::cerr << "no acknowledgement from the node\n";
    return 1;
  }
  std::cout << "  acknowledged: " << ack->payload << "\n";

  std::optional<Frame> done;
  // Waiting in slices of one second lets the loop notice within about a second that the node has
  // exited, instead of sitting out the ten minutes.
  while (!done && node.Running() &&
         std::chrono::steady_clock::now() - started < 10min) {
    done = next_node.Receive(1s);
  }
  if (!done) {
    std::cerr << "the node did not notify the next node; see "
              << cfg.log_file.string() << "\n";
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  std::cout << "  the next node was told (" << seconds
            << " s): " << done->payload << "\n";
  // Play the next node too: acknowledge, so that the notification leaves the
  // node's journal and a later start in this folder sends nothing again.
  {
    const auto payload = nlohmann::json::parse(done->payload, nullptr, false);
    auto text = [&](const char* key) {
      return payload.is_object() && payload[key].is_string()
                 ? payload[key].get<std::string>()
                 : std::string();
    };
    // Built from the notification's own fields, not from the announced range, so that it names
    // what the node sent: A, B and bidding give `A-B-bidding`. A payload that is not a JSON object
    // gives `--`.
    const std::string key =
        text("gtid") + "-" + text("lteid") + "-" + text("stype");
    next_node.Send(0, key, cfg.udp_port);  // 0: a reply frame
    std::cout << "  the next node acknowledged: " << key << "\n";
  }
  long long undelivered = -1;
  // The first poll comes at once, and the break skips the sleep. An answer of -1 counts as not yet
  // known and is asked again. Running out of time is no failure: the last value goes into the
  // summary.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    undelivered = Undelivered(cfg.metrics_port);
    if (undelivered == 0) break;
  }

  // Play the downstream stage: record the range as indexed, so the node
  // releases the batch lock at its next readiness check.
  store.InsertJson(cfg.main_db, "bidding_processing_ids",
                   {"{\"lteid\":\"" + lteid + "\",\"dataprocess\":9}"});

  // Fetched once, while the node still runs, so the batch line and the scored and skipped figures
  // come from the same answer.
  const nlohmann::json status = StatusOf(cfg.metrics_port);
  const std::string batch = BatchFromStatus(status);
  const long long by_batch = ScoredByTheBatch(status);

  const auto scored = store.Count(cfg.main_db, "bidding",
                                  "{\"prefer_score\":{\"$exists\":true}}");
  const auto preferred =
      store.Count(cfg.main_db, "bidding", "{\"isprefer\":1}");
  const auto demoted = store.Count(cfg.main_db, "bidding", "{\"isprefer\":-1}");
  const auto logs = store.Count(cfg.main_db, "bidding_prefer_log", "{}");
  // Group members are the stored scores less those the batch reports: 120 stored and 100 by the
  // batch leave 20. When the batch count is unknown, 0 is printed instead of a difference with -1.
  std::cout << "\nsummary\n"
            << "  records in the range:               " << notices << "\n"
            << "  records the batch scored:           " << by_batch
            << "  (it skipped " << SkipReasons(status) << ")\n"
            << "  group members scored beside them:   "
            << (by_batch < 0 ? 0 : static_cast<long long>(scored) - by_batch)
            << "  (skipped records that are members of a scored record's "
               "duplicate group: scored when its preferred record is "
               "chosen)\n"
            << "  records with a stored score:        " << scored << "\n"
            << "  preferred records:                  " << preferred << "\n"
            << "  demoted records:                    " << demoted << " of "
            << marked_before
            << " marked preferred before the run  (no longer the best of "
               "their group)\n"
            << "  preference log records:             " << logs << "\n"
            << "  notifications left undelivered:     "
            << (undelivered < 0 ? std::string("(not told)")
                                : std::to_string(undelivered))
            << "\n"
            << "  the node's own counts:              " << batch << "\n"
            << "  node metrics (while it ran):        http://127.0.0.1:"
            << cfg.metrics_port
            << "/metrics (also /status, /healthz, /readyz)\n"
            << "  node log file:                      "
            << cfg.log_file.string() << "\n"
            << "  node working directory:             " << workdir.string()
            << "\n";
  // The early returns above leave this to the destructor.
  node.Stop();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "prefer-sample: " << e.what() << "\n";
  return 1;
}
