/*
 * Named metrics are handed out as thin wrappers around objects that the Prometheus client's
 * registry owns. A request looks up the family by name, then the series by its label set, and
 * creates whichever is absent, all under one lock; later updates go straight to the client's
 * object and skip that lock. Values that are computed on demand are kept as callbacks, which a
 * scrape runs first, storing their results in ordinary gauges and counters before the client
 * collects and serializes everything.
 */
#include "platform/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace prefer {

void Counter::Inc(std::uint64_t n) {
  c_.Increment(static_cast<double>(n));
}
// The client counts in doubles, so totals are exact up to 2^53.
std::uint64_t Counter::Get() const {
  return static_cast<std::uint64_t>(c_.Value());
}

void Gauge::Set(double v) { g_.Set(v); }
void Gauge::Add(double v) { g_.Increment(v); }
double Gauge::Get() const { return g_.Value(); }

void Histogram::Observe(double v) { h_.Observe(v); }
// Collect builds a snapshot of the whole histogram, buckets included, so this costs more than
// reading a counter. Count and Sum take separate snapshots and may differ by observations made in
// between.
std::uint64_t Histogram::Count() const {
  return h_.Collect().histogram.sample_count;
}
double Histogram::Sum() const { return h_.Collect().histogram.sample_sum; }

// One family of the client's registry and the series made in it, each
// behind the wrapper handed out for it.
struct MetricRegistry::Family {
  std::string name;
  std::string type;  // "counter", "gauge" or "histogram"
  // Just one of these three pointers is set, the one matching `type`; the client's registry owns
  // what it points to.
  prometheus::Family<prometheus::Counter>* counters = nullptr;
  prometheus::Family<prometheus::Gauge>* gauges = nullptr;
  prometheus::Family<prometheus::Histogram>* histograms = nullptr;
  // Shared by all series of a histogram family; stays empty for the other types.
  std::vector<double> bounds;
  // The wrappers sit behind unique_ptr, and no entry is ever removed, so a reference given to a
  // caller survives later insertions.
  std::map<prometheus::Labels, std::unique_ptr<Counter>> counter_series;
  std::map<prometheus::Labels, std::unique_ptr<Gauge>> gauge_series;
  std::map<prometheus::Labels, std::unique_ptr<Histogram>> histogram_series;
};

namespace {

// Labels is an ordered map, so the same pairs in another order name the same series. If a label
// name occurs twice, the first value is kept.
prometheus::Labels ToLabels(const MetricLabels& labels) {
  return prometheus::Labels(labels.begin(), labels.end());
}

// The help text as the exposition format writes it: backslash and newline
// escaped. The client's serializer writes help texts as given.
std::string EscapedHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Declared without a body: a metric type that has no specialization below fails at link time
// instead of getting a wrong name.
template <class Metric>
const char* TypeName();
template <>
const char* TypeName<prometheus::Counter>() {
  return "counter";
}
template <>
const char* TypeName<prometheus::Gauge>() {
  return "gauge";
}
template <>
const char* TypeName<prometheus::Histogram>() {
  return "histogram";
}

}  // namespace

MetricRegistry::MetricRegistry()
    : registry_(std::make_unique<prometheus::Registry>()) {}
// Defined here, where Family and the client's Registry are complete types, because the unique_ptr
// members need that to delete them.
MetricRegistry::~MetricRegistry() = default;

MetricRegistry& MetricRegistry::Global() {
  // Never destroyed: metrics are updated until the process ends.
  static MetricRegistry* const registry = new MetricRegistry();
  return *registry;
}

// Finds the family by a linear search or registers it with the client. The caller holds mu_ across
// this call and its own series lookup, so two threads asking for one new name cannot both register
// it.
template <class Metric>
MetricRegistry::Family& MetricRegistry::FamilyFor(std::string_view name,
                                                  std::string_view help) {
  const std::string type = TypeName<Metric>();
  for (auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type) {
      // Two declarations of one name disagree: the code is wrong, and no
      // caller could go on with a series of the wrong type.
      std::fprintf(stderr, "metric %s registered as %s and %s\n",
                   f->name.c_str(), f->type.c_str(), type.c_str());
      std::abort();
    }
    return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = std::string(name);
  f->type = type;
  if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
    f->counters = &prometheus::BuildCounter()
                       .Name(f->name)
                       .Help(EscapedHelp(help))
                       .Register(*registry_);
  } else if constexpr (std::is_same_v<Metric, prometheus::Gauge>) {
    f->gauges = &prometheus::BuildGauge()
                     .Name(f->name)
                     .Help(EscapedHelp(help))
                     .Register(*registry_);
  } else {
    f->histograms = &prometheus::BuildHistogram()
                         .Name(f->name)
                         .Help(EscapedHelp(help))
                         .Register(*registry_);
  }
  // Moving the pointer into the list leaves the Family where it is, so references to it outlast
  // growth of the vector.
  families_.push_back(std::move(f));
  return *families_.back();
}

Counter& MetricRegistry::GetCounter(std::string_view name,
                                    std::string_view help,
                                    const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Family& f = FamilyFor<prometheus::Counter>(name, help);
  const prometheus::Labels key = ToLabels(labels);
  auto& series = f.counter_series[key];
  // operator[] has just made an empty slot for an unseen label set; a filled slot means the series
  // exists and is returned unchanged.
  if (!series) series = std::make_unique<Counter>(f.counters->Add(key));
  return *series;
}

Gauge& MetricRegistry::GetGauge(std::string_view name, std::string_view help,
                                const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Family& f = FamilyFor<prometheus::Gauge>(name, help);
  const prometheus::Labels key = ToLabels(labels);
  auto& series = f.gauge_series[key];
  if (!series) series = std::make_unique<Gauge>(f.gauges->Add(key));
  return *series;
}

Histogram& MetricRegistry::GetHistogram(std::string_view name,
                                        std::string_view help,
                                        const std::vector<double>& bounds,
                                        const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Family& f = FamilyFor<prometheus::Histogram>(name, help);
  // Must run before the lookup below inserts a slot, which would make the map non-empty. Later
  // calls with other bounds get the first ones, so all series of the family share the same
  // buckets.
  if (f.histogram_series.empty()) f.bounds = bounds;
  const prometheus::Labels key = ToLabels(labels);
  auto& series = f.histogram_series[key];
  if (!series) {
    series = std::make_unique<Histogram>(
        f.histograms->Add(key, prometheus::Histogram::BucketBoundaries(
                                   f.bounds.begin(), f.bounds.end())),
        f.bounds);
  }
  return *series;
}

void MetricRegistry::AddGaugeFunction(std::string_view name,
                                      std::string_view help,
                                      std::function<double()> read) {
  // GetGauge takes mu_ itself, so it has to finish before the lock is taken here. The stored
  // pointer stays good because series are never removed.
  Gauge& gauge = GetGauge(name, help);
  MutexLock lock(&mu_);
  functions_.emplace_back(&gauge, std::move(read));
}

void MetricRegistry::AddCounterFunction(std::string_view name,
                                        std::string_view help,
                                        std::function<double()> read) {
  MutexLock lock(&mu_);
  Family& f = FamilyFor<prometheus::Counter>(name, help);
  // Points at the client's own counter instead of a wrapper, since a scrape has to add fractional
  // gains and Counter::Inc takes whole numbers only.
  counter_functions_.emplace_back(&f.counters->Add({}), std::move(read));
}

std::string MetricRegistry::Exposition() const {
  {
    MutexLock lock(&mu_);
    // Callbacks run with mu_ held: one that registers a metric or asks for a scrape would
    // deadlock. The lock also keeps two scrapes from adding the same gain twice.
    for (const auto& [gauge, read] : functions_) gauge->Set(read());
    // The client's counters only go up: each scrape adds what the running
    // total gained since the last one.
    for (const auto& [counter, read] : counter_functions_) {
      // With the counter at 100, a reading of 120 adds 20; a reading of 90 gives -10 and adds
      // nothing.
      const double gained = read() - counter->Value();
      if (gained > 0) counter->Increment(gained);
    }
  }
  // Done after mu_ is released, so that serializing a long text does not hold up registrations;
  // the client's registry does its own locking.
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

// Ascending, as histogram bounds must be. The client adds the +Inf bucket itself, so a latency of
// 45 seconds is counted there.
std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
          0.25,  0.5,    1,     2.5,  5,     10,   30};
}

}  // namespace prefer
