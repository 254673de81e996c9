// The operator's dashboard and the Prometheus rules, proven against the real
// thing: the dashboard file read as Grafana reads it (every panel with what an
// operator needs), then Debian's Prometheus, on loopback with a one-second
// scrape, scraping a real node that processes a range on the test store, and
// asked through its HTTP query API for every panel's query (taken from the
// dashboard file, so a panel added later is checked too), the dashboard's
// variable query, and every recording and alert expression it loaded.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"
#include "process.h"
#include "testutil.h"

namespace prefer::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// What Grafana puts for $__rate_interval with a one-second scrape (it takes
// at least four scrape intervals); the test fills in the variables of a
// panel's query as Grafana does before it asks Prometheus.
constexpr const char* kRateInterval = "1m";

fs::path DashboardFile() {
  return SourceDir() / "deploy" / "grafana" / "prefer-node.json";
}
fs::path RulesDir() { return SourceDir() / "deploy" / "prometheus"; }
const std::vector<std::string>& RuleFiles() {
  static const std::vector<std::string> files = {"rules.yml", "alerts.yml"};
  return files;
}

Json Dashboard() {
  return Json::parse(ReadFile(DashboardFile()), nullptr,
                     /*allow_exceptions=*/false);
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every metric name of the node's own (plain, or recorded from them: both
// hold "prefer_node_") that `expr` names.
std::set<std::string> NodeMetricNames(const std::string& expr) {
  static const std::regex name(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), name);
       it != std::sregex_iterator(); ++it) {
    if (it->str().find("prefer_node_") != std::string::npos) {
      out.insert(it->str());
    }
  }
  return out;
}

struct Panel {
  std::string title;
  std::vector<std::string> exprs;
};

// The panels that show data (rows only group them), with their queries.
std::vector<Panel> DataPanels(const Json& dashboard) {
  std::vector<Panel> out;
  for (const Json& p : dashboard.value("panels", Json::array())) {
    if (p.value("type", "") == "row") continue;
    Panel panel{p.value("title", ""), {}};
    for (const Json& t : p.value("targets", Json::array())) {
      panel.exprs.push_back(t.value("expr", ""));
    }
    out.push_back(panel);
  }
  return out;
}

// The dashboard as Grafana's current dashboard model has it: the data source
// a variable, an instance variable, rows, and every panel with a title, a
// description, a unit, and queries on that data source, filtered by the
// instance variable, whose rates run over $__rate_interval.
TEST(DashboardFileTest, IsAGrafanaDashboardWhosePanelsAreComplete) {
  Json d = Dashboard();
  ASSERT_FALSE(d.is_discarded()) << DashboardFile() << " is not valid JSON";
  EXPECT_GE(d.value("schemaVersion", 0), 36);
  EXPECT_FALSE(d.value("title", "").empty());
  EXPECT_FALSE(d.value("uid", "").empty());

  std::map<std::string, Json> vars;
  for (Json& v : d["templating"]["list"]) vars[v.value("name", "")] = v;
  ASSERT_TRUE(vars.count("datasource"));
  EXPECT_EQ(vars["datasource"]["type"], "datasource");
  EXPECT_EQ(vars["datasource"]["query"], "prometheus");
  ASSERT_TRUE(vars.count("instance"));
  EXPECT_EQ(vars["instance"]["type"], "query");
  EXPECT_EQ(vars["instance"]["multi"], true);
  EXPECT_EQ(vars["instance"]["datasource"]["uid"], "${datasource}");

  const Json source = {{"type", "prometheus"}, {"uid", "${datasource}"}};
  static const std::regex selector(R"(([A-Za-z_:][A-Za-z0-9_:]*)\{([^}]*)\})");
  static const std::regex range(R"(\[([^\]]*)\])");
  std::set<int> ids;
  int rows = 0;
  Json& panels = d["panels"];
  ASSERT_TRUE(panels.is_array() && !panels.empty());
  EXPECT_EQ(panels[0]["type"], "row") << "the first panel opens a row";
  for (Json& p : panels) {
    const std::string title = p.value("title", "");
    EXPECT_FALSE(title.empty()) << p.dump();
    EXPECT_TRUE(ids.insert(p.value("id", -1)).second)
        << "panel id not unique: " << title;
    const Json g = p["gridPos"];
    const int x = g.value("x", -1), w = g.value("w", 0), h = g.value("h", 0);
    EXPECT_TRUE(x >= 0 && w > 0 && h > 0 && x + w <= 24 && g.contains("y"))
        << title << " gridPos " << g.dump();
    if (p["type"] == "row") {
      ++rows;
      continue;
    }
    EXPECT_FALSE(p.value("description", "").empty()) << title;
    EXPECT_EQ(p["datasource"], source) << title;
    const Json unit = p["fieldConfig"]["defaults"]["unit"];
    EXPECT_TRUE(unit.is_string() && !unit.get<std::string>().empty())
        << title << " has no unit";
    ASSERT_TRUE(p["targets"].is_array() && !p["targets"].empty()) << title;
    std::set<std::string> refs;
    for (Json& t : p["targets"]) {
      const std::string expr = t.value("expr", "");
      EXPECT_FALSE(expr.empty()) << title;
      EXPECT_TRUE(refs.insert(t.value("refId", "")).second) << title;
      EXPECT_EQ(t["datasource"], source) << title;
      // Each of the node's series is selected for the chosen instances.
      std::set<std::string> filtered;
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), selector);
           it != std::sregex_iterator(); ++it) {
        if ((*it)[1].str().find("prefer_node_") == std::string::npos) continue;
        const bool has = (*it)[2].str().find(R"(instance=~"$instance")") !=
                         std::string::npos;
        EXPECT_TRUE(has) << title << ": " << it->str();
        if (has) filtered.insert((*it)[1].str());
      }
      EXPECT_EQ(filtered, NodeMetricNames(expr))
          << title << ": a series without the instance filter in " << expr;
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), range);
           it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), "$__rate_interval") << title << ": " << expr;
      }
    }
  }
  EXPECT_GE(rows, 6);
}

// Debian's Prometheus on a loopback port, with a storage folder of its own
// under the build folder; killed, and its folder removed, when it goes.
class Prometheus {
 public:
  explicit Prometheus(std::uint16_t target_port)
      : port_(FreeTcpPort()),
        dir_(fs::current_path() / UniqueName("prometheus")) {
    fs::create_directories(dir_ / "data");
    std::ostringstream config;
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "rule_files:\n";
    for (const std::string& f : RuleFiles()) {
      config << "  - " << (RulesDir() / f).string() << "\n";
    }
    config << "scrape_configs:\n"
              "  - job_name: prefer-node\n"
              "    static_configs:\n"
              "      - targets: [\"127.0.0.1:"
           << target_port << "\"]\n";
    std::ofstream(dir_ / "prometheus.yml") << config.str();
    process_ = std::make_unique<Process>(Process::Options{
        Binary(),
        {"--config.file=" + (dir_ / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir_ / "data").string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
        dir_,
        {}});
  }
  ~Prometheus() {
    process_.reset();  // killed and reaped first
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  static fs::path Binary() {
    for (const char* p : {"/usr/bin/prometheus", "/usr/local/bin/prometheus"}) {
      if (fs::exists(p)) return p;
    }
    return {};
  }

  bool WaitReady(std::chrono::milliseconds wait) {
    return WaitUntil(
        [&] {
          httplib::Result r = Client().Get("/-/ready");
          return r && r->status == 200;
        },
        wait);
  }

  // The API's answer to GET `path` with `params`; a JSON null when there
  // was none or it did not parse.
  Json Api(const std::string& path, const httplib::Params& params = {}) {
    httplib::Result r = Client().Get(path, params, httplib::Headers{});
    if (!r) return nullptr;
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
  }
  Json Query(const std::string& expr) {
    return Api("/api/v1/query", {{"query", expr}});
  }

  std::string Log() const { return process_->Stderr(); }
  const fs::path& dir() const { return dir_; }

 private:
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(20);
    return c;
  }

  std::uint16_t port_;
  fs::path dir_;
  std::unique_ptr<Process> process_;
};

// How a query went: "" when it ran and returned at least one series, else
// what was wrong.
std::string Outcome(const Json& answer, bool need_series) {
  if (answer.is_null()) return "no answer";
  if (answer.value("status", "") != "success") {
    return answer.value("errorType", "") + ": " + answer.value("error", "");
  }
  if (answer.contains("warnings")) {
    return "warnings " + answer["warnings"].dump();
  }
  const Json data = answer.value("data", Json::object());
  if (need_series && data.value("result", Json::array()).empty()) {
    return "no series";
  }
  return "";
}

class DashboardTest : public E2eNodeTest {
 protected:
  DashboardTest() : http_port_(FreeTcpPort()) {}

  // Every sample name in the node's own exposition.
  std::set<std::string> ExportedNames() {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_read_timeout(10);
    httplib::Result r = c.Get("/metrics");
    std::set<std::string> out;
    if (!r) return out;
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      out.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return out;
  }

  std::uint16_t http_port_;
};

TEST_F(DashboardTest, EveryPanelAndRuleRunsOnARealPrometheusScrapingANode) {
  ASSERT_FALSE(Prometheus::Binary().empty())
      << "Debian's prometheus package is needed (scripts/install-deps.sh)";
  Json dashboard = Dashboard();
  ASSERT_FALSE(dashboard.is_discarded());

  dir_.Write("rule.yaml", kE2eRules);
  WriteConfig(ConfigText(next_.port(),
                         "scoringPoolSize: 1\npreferPoolSize: 1\n"
                         "metrics:\n  addr: \"127.0.0.1:" +
                             std::to_string(http_port_) + "\"\n"));
  auto node = StartRunning();
  Prometheus prometheus(http_port_);
  ASSERT_TRUE(prometheus.WaitReady(60s)) << prometheus.Log();
  const std::string instance = "127.0.0.1:" + std::to_string(http_port_);

  // A range with a scored record, a skipped one and a duplicate pair whose
  // preferred record changes, processed and recorded as indexed downstream.
  const std::string a = Id("d1", 1), skipped = Id("d1", 2), head = Id("d1", 3),
                    dup = Id("d1", 4);
  store_.Insert("bidding", {Doc(a).Json(), Doc(skipped).Json(),
                            Doc(head).Json(), Doc(dup).Json()});
  store_.Insert(k19, {Doc(a).Text("title", "best").Json(),
                      Doc(head).Text("title", "x").Json(),
                      Doc(dup)
                          .I32("repeat", 1)
                          .Text("repeat_id", head)
                          .Text("title", "best")
                          .Json()});
  Announce(a, dup);
  ASSERT_TRUE(NextPayload(next_)) << LogText();
  store_.MarkReady(dup);

  // Prometheus has scraped the node after the range ended.
  const std::string finished =
      R"(prefer_node_batches_finished_total{job="prefer-node",instance=")" +
      instance + R"("} >= 1)";
  ASSERT_TRUE(WaitUntil(
      [&] { return Outcome(prometheus.Query(finished), true).empty(); }, 90s))
      << "Prometheus never saw the finished range\n"
      << prometheus.Log() << LogText();

  // The rules Prometheus loaded from the files: as many as the files hold,
  // each evaluated without error.
  std::size_t in_files = 0;
  for (const std::string& f : RuleFiles()) {
    std::istringstream in(ReadFile(RulesDir() / f));
    for (std::string line; std::getline(in, line);) {
      in_files += line.find("- alert:") != std::string::npos ||
                  line.find("- record:") != std::string::npos;
    }
  }
  Json rules;
  auto rule_list = [&] {
    std::vector<Json> out;
    for (Json& g : rules["data"]["groups"]) {
      for (Json& r : g["rules"]) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        rules = prometheus.Api("/api/v1/rules");
        if (rules.is_null()) return false;
        for (const Json& r : rule_list()) {
          if (r.value("health", "") == "unknown") return false;
        }
        return true;
      },
      60s))
      << rules.dump();
  std::set<std::string> recorded;
  std::vector<std::pair<std::string, std::string>> rule_exprs;
  for (const Json& r : rule_list()) {
    EXPECT_EQ(r.value("health", ""), "ok")
        << r.value("name", "") << ": " << r.value("lastError", "");
    if (r.value("type", "") == "recording") {
      recorded.insert(r.value("name", ""));
    }
    rule_exprs.emplace_back(r.value("name", ""), r.value("query", ""));
  }
  EXPECT_EQ(rule_exprs.size(), in_files) << rules.dump();

  // The panels' queries as Grafana would send them for this node.
  std::vector<std::pair<std::string, std::string>> panel_exprs;
  for (const Panel& p : DataPanels(dashboard)) {
    for (const std::string& e : p.exprs) {
      std::string expr = Replace(e, "$__rate_interval", kRateInterval);
      expr = Replace(expr, "$instance", instance);
      EXPECT_EQ(expr.find('$'), std::string::npos)
          << p.title << ": a variable the test does not know in " << e;
      panel_exprs.emplace_back(p.title, expr);
    }
  }
  ASSERT_FALSE(panel_exprs.empty());

  // Every name the queries use is one the node exports or a rule records.
  const std::set<std::string> exported = ExportedNames();
  ASSERT_FALSE(exported.empty());
  auto check_names = [&](const std::string& what, const std::string& expr) {
    for (const std::string& name : NodeMetricNames(expr)) {
      EXPECT_TRUE(exported.count(name) || recorded.count(name))
          << what << ": the node exports no series " << name;
    }
  };

  // Each panel query returns series once the range is done; poll, as the
  // recorded series and the rate windows fill as scrapes come in. A query
  // that Prometheus refuses (one that does not parse, say) does not heal:
  // it is not asked again.
  std::map<std::size_t, std::string> failures;  // by index into panel_exprs
  std::set<std::size_t> pending;
  for (std::size_t i = 0; i < panel_exprs.size(); ++i) pending.insert(i);
  WaitUntil(
      [&] {
        for (auto it = pending.begin(); it != pending.end();) {
          const Json answer = prometheus.Query(panel_exprs[*it].second);
          const std::string outcome = Outcome(answer, true);
          failures[*it] = outcome;
          const bool refused =
              answer.is_object() && answer.value("status", "") == "error";
          it = outcome.empty() || refused ? pending.erase(it) : std::next(it);
        }
        return pending.empty();
      },
      60s);
  for (const auto& [i, outcome] : failures) {
    if (outcome.empty()) continue;
    ADD_FAILURE() << panel_exprs[i].first << ": " << panel_exprs[i].second
                  << "\n  " << outcome;
  }
  for (const auto& [title, expr] : panel_exprs) check_names(title, expr);

  // The rules' expressions run through the query API too (an alert that does
  // not fire returns nothing, which is no failure).
  for (const auto& [name, expr] : rule_exprs) {
    EXPECT_EQ(Outcome(prometheus.Query(expr), false), "") << name << ": "
                                                          << expr;
    check_names(name, expr);
  }

  // The instance variable lists this node.
  std::string definition;
  for (Json& v : dashboard["templating"]["list"]) {
    if (v["name"] == "instance") definition = v.value("definition", "");
  }
  static const std::regex label_values(
      R"(label_values\(\s*([^,]+?)\s*,\s*([A-Za-z_]+)\s*\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(definition, m, label_values)) << definition;
  EXPECT_EQ(m[2].str(), "instance");
  check_names("the instance variable", m[1].str());
  const Json values = prometheus.Api("/api/v1/label/instance/values",
                                     {{"match[]", m[1].str()}});
  EXPECT_NE(values.value("data", Json::array()).dump().find(instance),
            std::string::npos)
      << values.dump();
}

}  // namespace
}  // namespace prefer::testing
