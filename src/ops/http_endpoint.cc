#include "ops/http_endpoint.h"

#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ops/journal_metrics.h"
#include "ops/node_status.h"
#include "platform/config.h"
#include "platform/http_server.h"
#include "platform/http_server_config.h"
#include "platform/listen_address.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/stop_request.h"

namespace prefer {
namespace {

constexpr auto kPingBound = std::chrono::seconds(2);
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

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

}  // namespace

// The stores that do not answer a ping within the bound. The pings run at
// once on threads of their own; one that hangs past the bound is joined
// later, once it has ended (the store client's own time limits end it within
// seconds).
std::vector<std::string> HttpEndpoint::StoresNotAnswering() {
  struct Probe {
    const char* name;
    MongodbSim* handle;
  };
  const Probe probes[] = {{"main", parts_.stores.main.get()},
                          {"extract", parts_.stores.extract.get()},
                          {"site", parts_.stores.site.get()}};
  std::vector<std::pair<const char*, std::shared_future<bool>>> pending;
  {
    MutexLock hold(&pings_mu_);
    std::erase_if(pings_, [](Ping& p) {
      if (!p.ended->load()) return false;
      p.thread.join();
      return true;
    });
    for (const Probe& p : probes) {
      if (p.handle == nullptr) {
        pending.emplace_back(p.name, std::shared_future<bool>());
        continue;
      }
      auto task = std::make_shared<std::packaged_task<bool()>>(
          [h = p.handle] { return h->Ping(); });
      pending.emplace_back(p.name, task->get_future().share());
      auto ended = std::make_shared<std::atomic<bool>>(false);
      pings_.push_back(Ping{std::thread([task, ended] {
                              (*task)();
                              ended->store(true);
                            }),
                            ended});
    }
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

// Reads the web configuration again whenever one of its files changes; a
// read that fails keeps the configuration in use and says why in the log,
// once per change. Runs until a stop is requested.
void HttpEndpoint::WatchWebConfig(std::filesystem::path path) {
  BoundedHttpServer* server = server_.get();
  std::vector<std::filesystem::path> files = server->web_config()->files();
  std::string seen = FilesStamp(files);
  while (SleepUnlessStopped(kWebConfigPoll)) {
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

void HttpEndpoint::Route() {
  BoundedHttpServer& server = *server_;
  server.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricRegistry::Global().Exposition(), kMetricsType);
  });
  server.Get("/healthz", [this](const httplib::Request&,
                                httplib::Response& res) {
    if (parts_.endpoint.Receiving()) {
      res.set_content("ok\n", "text/plain");
    } else {
      res.status = 503;
      res.set_content("receive loop not running\n", "text/plain");
    }
  });
  server.Get("/readyz", [this](const httplib::Request&,
                               httplib::Response& res) {
    const std::vector<std::string> failing = StoresNotAnswering();
    const std::optional<std::string> journal =
        JournalWriteProblem(parts_.journal);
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
        const MongodbSim* h = name == "main"
                                  ? parts_.stores.main.get()
                              : name == "extract" ? parts_.stores.extract.get()
                                                  : parts_.stores.site.get();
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
  server.Get("/status", [this](const httplib::Request&,
                               httplib::Response& res) {
    res.set_content(parts_.status.ToJson() + "\n", "application/json");
  });
}

HttpEndpoint::HttpEndpoint(HttpEndpointParts parts)
    : parts_(parts), server_(std::make_unique<BoundedHttpServer>()) {}

HttpEndpoint::~HttpEndpoint() {
  // A stop before the listener runs would be lost, and the listener would
  // serve on.
  while (listener_.joinable() && !server_->is_running() &&
         !listener_ended_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
  if (web_config_watch_.joinable()) web_config_watch_.join();
  // Joins the handler threads: no request runs on past this point, so none
  // starts a ping after those below are joined.
  server_.reset();
  std::vector<Ping> pings;
  {
    MutexLock hold(&pings_mu_);
    pings.swap(pings_);
  }
  for (Ping& p : pings) p.thread.join();
}

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(
    HttpEndpointParts parts) {
  const std::string addr = ConfigText(settings::kMetricsAddr.path);
  if (addr.empty()) return std::unique_ptr<HttpEndpoint>();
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
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint(parts));
  endpoint->server_->SetWebConfig(web_config);
  endpoint->Route();
  if (!endpoint->server_->bind_to_port(listen->host, listen->port)) {
    return Status::Error("cannot listen for HTTP on metrics.addr " + addr);
  }
  BoundedHttpServer* server = endpoint->server_.get();
  std::atomic<bool>* ended = &endpoint->listener_ended_;
  endpoint->listener_ = std::thread([server, ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  if (web_config) {
    endpoint->web_config_watch_ =
        std::thread([e = endpoint.get(), path = std::filesystem::path(
                                             web_config_file)] {
          e->WatchWebConfig(path);
        });
  }
  return endpoint;
}

}  // namespace prefer
