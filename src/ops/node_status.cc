#include "ops/node_status.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/config.h"
#include "platform/metrics.h"
#include "platform/mutex.h"
#include "platform/time_text.h"

namespace prefer {
namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

struct Range {
  std::string gtid, lteid;
  Clock::time_point started;
  // For the duration: the wall clock may be set while a range runs.
  std::chrono::steady_clock::time_point steady_started =
      std::chrono::steady_clock::now();
};

struct Ended {
  Range range;
  BatchCounts counts;
  std::string outcome;
  Clock::time_point ended;
};

struct StatusState {
  Mutex mu;
  NodeState state GUARDED_BY(mu) = NodeState::kIdle;
  Clock::time_point since GUARDED_BY(mu) = Clock::now();
  std::optional<Range> current GUARDED_BY(mu);
  std::optional<Ended> last GUARDED_BY(mu);
  std::int64_t queued GUARDED_BY(mu) = 0;
};

StatusState& Get() {
  static StatusState* const status = new StatusState();
  return *status;
}

// Made while the process loads, before the main routine runs, so that "idle
// since" counts from start-up and not from the first question asked.
[[maybe_unused]] const StatusState& kStatusAtLoad = Get();

// UTC, to the second: "2024-05-01T13:45:07Z".
std::string Iso(Clock::time_point t) {
  return UtcSecondsText(Clock::to_time_t(t));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const char* StateName(NodeState s) {
  switch (s) {
    case NodeState::kIdle:
      return "idle";
    case NodeState::kProcessing:
      return "processing";
    case NodeState::kWaitingDownstream:
      return "waiting_downstream";
  }
  return "idle";
}

Json CountsJson(const BatchCounts& c) {
  return Json{
      {"read", c.read},
      {"scored", c.scored},
      {"skipped", Json{{"no_extraction", c.skipped_no_extraction},
                       {"dataging", c.skipped_dataging},
                       {"repeat_without_id", c.skipped_repeat_without_id}}},
      {"failed", c.failed},
      {"preferred_changes", c.preferred_changes},
      {"done", c.done},
      {"resumed_after", c.resumed_after}};
}

Json ConfigJson(const std::string& name) {
  const ConfigSource src = ConfigFile::Named(name).Source();
  if (src.path.empty()) return nullptr;
  return Json{{"path", src.path.string()}, {"loaded", Iso(src.loaded)}};
}

Histogram& BatchDuration() {
  static Histogram& h = MetricRegistry::Global().GetHistogram(
      "prefer_node_batch_duration_seconds",
      "Time from the start of a range's processing until it was announced or "
      "abandoned (the readiness wait not included).",
      {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600});
  return h;
}

// --- the journal's section, given by the journal's own module ---

struct JournalSection {
  Mutex mu;
  std::function<std::string()> section GUARDED_BY(mu);
};

JournalSection& Section() {
  static JournalSection* const s = new JournalSection;  // never freed
  return *s;
}

void AddJournalSection(Json& out) {
  std::function<std::string()> section;
  {
    JournalSection& s = Section();
    MutexLock lock(&s.mu);
    section = s.section;
  }
  if (section) out["journal"] = Json::parse(section(), nullptr, false);
}

}  // namespace

void SetStatusJournalSection(std::function<std::string()> section) {
  JournalSection& s = Section();
  MutexLock lock(&s.mu);
  s.section = std::move(section);
}

void RegisterStatusMetrics() {
  // Once: a second registration would add a second reader of the gauge.
  static const bool registered = [] {
    // Its age tells whether the chain moves, also when no range has come
    // in for a long time (the counters then stand still and say nothing).
    MetricRegistry::Global().AddGaugeFunction(
        "prefer_node_last_range_end_time_seconds",
        "When the processing of the last range ended, Unix time (0 before "
        "the first since start-up).",
        [] {
          StatusState& s = Get();
          MutexLock lock(&s.mu);
          return s.last ? Seconds(s.last->ended.time_since_epoch()) : 0.0;
        });
    BatchDuration();
    return true;
  }();
  (void)registered;
}

void StatusBatchQueued() {
  StatusState& s = Get();
  MutexLock lock(&s.mu);
  ++s.queued;
}

void StatusBatchStarted(const std::string& gtid, const std::string& lteid) {
  StatusState& s = Get();
  MutexLock lock(&s.mu);
  if (s.queued > 0) --s.queued;
  s.state = NodeState::kProcessing;
  s.since = Clock::now();
  s.current = Range{gtid, lteid, s.since};
}

void StatusWaitingDownstream() {
  StatusState& s = Get();
  MutexLock lock(&s.mu);
  s.state = NodeState::kWaitingDownstream;
  s.since = Clock::now();
}

void StatusBatchEnded(const std::string& outcome) {
  const BatchCounts counts = BatchProgressSnapshot();
  std::optional<double> seconds;
  {
    StatusState& s = Get();
    MutexLock lock(&s.mu);
    if (s.current) {
      s.last = Ended{*s.current, counts, outcome, Clock::now()};
      seconds = std::chrono::duration<double>(
                    std::chrono::steady_clock::now() -
                    s.current->steady_started)
                    .count();
    }
  }
  // Outside the status lock: a scrape takes the registry's lock, then
  // this one (for the last range's end).
  if (seconds) BatchDuration().Observe(*seconds);
}

void StatusIdle() {
  StatusState& s = Get();
  MutexLock lock(&s.mu);
  s.state = NodeState::kIdle;
  s.since = Clock::now();
  s.current.reset();
}

std::string StatusJson() {
  Json out;
  {
    StatusState& s = Get();
    MutexLock lock(&s.mu);
    const Clock::time_point now = Clock::now();
    out["state"] = StateName(s.state);
    out["since"] = Iso(s.since);
    out["state_seconds"] = Seconds(now - s.since);
    if (s.current) {
      out["current"] = Json{{"gtid", s.current->gtid},
                            {"lteid", s.current->lteid},
                            {"started", Iso(s.current->started)},
                            {"seconds", Seconds(now - s.current->started)}};
      if (s.state == NodeState::kProcessing) {
        out["current"]["progress"] = CountsJson(BatchProgressSnapshot());
      }
    } else {
      out["current"] = nullptr;
    }
    if (s.last) {
      out["last"] = Json{
          {"gtid", s.last->range.gtid},
          {"lteid", s.last->range.lteid},
          {"outcome", s.last->outcome},
          {"started", Iso(s.last->range.started)},
          {"ended", Iso(s.last->ended)},
          {"duration_seconds", Seconds(s.last->ended - s.last->range.started)},
          {"counts", CountsJson(s.last->counts)}};
    } else {
      out["last"] = nullptr;
    }
    out["queued_batches"] = s.queued;
  }
  out["config"] =
      Json{{"main", ConfigJson("config")}, {"rules", ConfigJson("rule.yaml")}};
  AddJournalSection(out);
  return out.dump();
}

}  // namespace prefer
