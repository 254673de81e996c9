#include "ops/http_endpoint.h"

#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "db/handles.h"
#include "ops/journal_metrics.h"
#include "ops/node_status.h"
#include "platform/config.h"
#include "platform/http_server.h"
#include "platform/http_server_config.h"
#include "platform/listen_address.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "runtime/node_state.h"

namespace prefer {
namespace {

constexpr auto kPingBound = std::chrono::seconds(2);
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// The stores that do not answer a ping within the bound. The pings run at
// once on their own threads; one that hangs past the bound is left to end on
// its own (the store client's own time limits end it within seconds).
std::vector<std::string> StoresNotAnswering() {
  struct Probe {
    const char* name;
    MongodbSim* handle;
  };
  const Probe probes[] = {
      {"main", Mgo_Main}, {"extract", Mgo_Extract}, {"site", Mgo_Site}};
  std::vector<std::pair<const char*, std::shared_future<bool>>> pending;
  for (const Probe& p : probes) {
    if (p.handle == nullptr) {
      pending.emplace_back(p.name, std::shared_future<bool>());
      continue;
    }
    auto task = std::make_shared<std::packaged_task<bool()>>(
        [h = p.handle] { return h->Ping(); });
    pending.emplace_back(p.name, task->get_future().share());
    std::thread([task] { (*task)(); }).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + kPingBound;
  std::vector<std::string> failing;
  for (auto& [name, answer] : pending) {
    if (!answer.valid() ||
        answer.wait_until(deadline) != std::future_status::ready ||
        !answer.get()) {
      failing.emplace_back(name);
    }
  }
  return failing;
}

// How often the web configuration's files are looked at for a change.
constexpr auto kWebConfigPoll = std::chrono::seconds(1);

// What tells a change of the files: each one's inode, size and change times
// (an edit in place, a rename over it, a renewed certificate).
std::string FilesStamp(const std::vector<std::filesystem::path>& files) {
  std::string stamp;
  for (const std::filesystem::path& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      stamp += "missing;";
      continue;
    }
    stamp += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
             ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ":" +
             std::to_string(st.st_ctim.tv_sec) + "." +
             std::to_string(st.st_ctim.tv_nsec) + ";";
  }
  return stamp;
}

// Reads the web configuration again whenever one of its files changes; a
// read that fails keeps the configuration in use and says why in the log,
// once per change. Runs until the process ends.
void WatchWebConfig(BoundedHttpServer* server, std::filesystem::path path) {
  std::vector<std::filesystem::path> files = server->web_config()->files();
  std::string seen = FilesStamp(files);
  for (;;) {
    std::this_thread::sleep_for(kWebConfigPoll);
    const std::string now = FilesStamp(files);
    if (now == seen) continue;
    seen = now;
    Result<std::shared_ptr<const WebConfig>> read = ReadWebConfig(path);
    if (!read.ok()) {
      Log({"metrics.webConfigFile not reloaded, the previous one stays:",
           read.status().message()});
      continue;
    }
    files = (*read)->files();
    seen = FilesStamp(files);
    server->SetWebConfig(*std::move(read));
    Log({"metrics.webConfigFile reloaded:", path.string()});
  }
}

void Route(httplib::Server& server) {
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricRegistry::Global().Exposition(), kMetricsType);
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    if (udpclient.Receiving()) {
      res.set_content("ok\n", "text/plain");
    } else {
      res.status = 503;
      res.set_content("receive loop not running\n", "text/plain");
    }
  });
  server.Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    const std::vector<std::string> failing = StoresNotAnswering();
    const std::optional<std::string> journal = JournalWriteProblem();
    if (failing.empty() && !journal) {
      res.set_content("ok\n", "text/plain");
      return;
    }
    std::string text;
    if (!failing.empty()) {
      text = "stores not answering:";
      for (const std::string& name : failing) text += " " + name;
      text += "\n";
      // Why, where a store refused the node (credentials, TLS) at its last
      // ping that ended: this one, or an earlier one that outlived its bound.
      for (const std::string& name : failing) {
        const MongodbSim* h = name == "main"      ? Mgo_Main
                              : name == "extract" ? Mgo_Extract
                                                  : Mgo_Site;
        if (h == nullptr) continue;
        if (const std::string why = h->LastRefusal(); !why.empty()) {
          text += "mongodb." + name + ": " + why + "\n";
        }
      }
    }
    if (journal) text += *journal + "\n";
    res.status = 503;
    res.set_content(text, "text/plain");
  });
  server.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusJson() + "\n", "application/json");
  });
}

}  // namespace

Status StartHttpEndpoint() {
  const std::string addr = ConfigText(settings::kMetricsAddr.path);
  if (addr.empty()) return Status::Ok();
  const std::optional<ListenAddress> listen = ParseListenAddress(addr);
  if (!listen) {
    return Status::Error("metrics.addr " + addr +
                         " is not host:port (a port of 1 to 65535 in digits)");
  }
  // The same probe as the operator tool's, for a reason in the refusal.
  if (const Status probe = ProbeListen(*listen); !probe.ok()) {
    return Status::Error("cannot listen for HTTP on metrics.addr " + addr +
                         ": " + probe.message());
  }
  const std::string web_config_file =
      ConfigText(settings::kMetricsWebConfigFile.path);
  std::shared_ptr<const WebConfig> web_config;
  if (!web_config_file.empty()) {
    Result<std::shared_ptr<const WebConfig>> read =
        ReadWebConfig(web_config_file);
    if (!read.ok()) return read.status();
    web_config = *std::move(read);
  }
  // Never destroyed: it serves until the process ends.
  auto* server = new BoundedHttpServer();
  server->SetWebConfig(web_config);
  Route(*server);
  if (!server->bind_to_port(listen->host, listen->port)) {
    delete server;
    return Status::Error("cannot listen for HTTP on metrics.addr " + addr);
  }
  std::thread([server] { server->listen_after_bind(); }).detach();
  if (web_config) {
    std::thread(WatchWebConfig, server,
                std::filesystem::path(web_config_file))
        .detach();
  }
  return Status::Ok();
}

}  // namespace prefer
