#include "ops/http_endpoint.h"

#include <httplib.h>

#include <chrono>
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
#include "platform/listen_address.h"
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
  // Never destroyed: it serves until the process ends.
  auto* server = new BoundedHttpServer();
  Route(*server);
  if (!server->bind_to_port(listen->host, listen->port)) {
    delete server;
    return Status::Error("cannot listen for HTTP on metrics.addr " + addr);
  }
  std::thread([server] { server->listen_after_bind(); }).detach();
  return Status::Ok();
}

}  // namespace prefer
