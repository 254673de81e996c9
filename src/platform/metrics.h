// Metrics in the Prometheus text exposition format (version 0.0.4), kept by
// the Prometheus C++ client (prometheus-cpp, core library): counters, gauges
// and histograms registered once, by name and a fixed set of label values,
// in the process-wide registry, and written out by the client's text
// serializer on each scrape.
//
// Counter and gauge updates are atomic operations without a lock; a histogram
// observation takes the client's short per-histogram lock. Registration takes
// the registry's lock and is meant for start-up (or a module's first use);
// the returned references stay valid for the life of the registry (the
// process-wide one is never destroyed). Any thread may update, register or
// scrape.
#ifndef PREFER_PLATFORM_METRICS_H_
#define PREFER_PLATFORM_METRICS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace prefer {

// Label names and values of one series.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  explicit Counter(prometheus::Counter& c) : c_(c) {}
  void Inc(std::uint64_t n = 1);
  std::uint64_t Get() const;

 private:
  prometheus::Counter& c_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge& g) : g_(g) {}
  void Set(double v);
  void Add(double v);
  double Get() const;

 private:
  prometheus::Gauge& g_;
};

// Cumulative buckets with inclusive upper bounds, plus the count and sum.
class Histogram {
 public:
  Histogram(prometheus::Histogram& h, std::vector<double> bounds)
      : h_(h), bounds_(std::move(bounds)) {}
  void Observe(double v);

  const std::vector<double>& bounds() const { return bounds_; }
  std::uint64_t Count() const;
  double Sum() const;

 private:
  prometheus::Histogram& h_;
  const std::vector<double> bounds_;
};

class MetricRegistry {
 public:
  static MetricRegistry& Global();

  // The series of family `name` with these label values, made on first ask.
  // A family keeps the help text (and, for histograms, the bounds) of its
  // first registration; asking for a name under another type is a
  // programming error that ends the process with a message naming both.
  Counter& GetCounter(std::string_view name, std::string_view help,
                      const MetricLabels& labels = {}) EXCLUDES(mu_);
  Gauge& GetGauge(std::string_view name, std::string_view help,
                  const MetricLabels& labels = {}) EXCLUDES(mu_);
  // REQUIRES: `bounds` ascending.
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          const std::vector<double>& bounds,
                          const MetricLabels& labels = {}) EXCLUDES(mu_);
  // A gauge whose value `read` gives at each scrape (it must be quick and
  // safe from any thread).
  void AddGaugeFunction(std::string_view name, std::string_view help,
                        std::function<double()> read) EXCLUDES(mu_);

  // A counter whose running total `read` gives at each scrape (quick, safe
  // from any thread, and never decreasing: a smaller reading leaves the
  // counter where it is).
  void AddCounterFunction(std::string_view name, std::string_view help,
                          std::function<double()> read) EXCLUDES(mu_);

  // Every family, in the text exposition format.
  std::string Exposition() const EXCLUDES(mu_);

  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

 private:
  struct Family;
  template <class Metric>
  Family& FamilyFor(std::string_view name, std::string_view help)
      REQUIRES(mu_);

  const std::unique_ptr<prometheus::Registry> registry_;
  mutable Mutex mu_;  // guards the lists below, not the metric values
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::vector<std::pair<Gauge*, std::function<double()>>> functions_
      GUARDED_BY(mu_);
  std::vector<std::pair<prometheus::Counter*, std::function<double()>>>
      counter_functions_ GUARDED_BY(mu_);
};

// Bounds for latencies in seconds, 1 ms to 30 s.
std::vector<double> LatencyBuckets();

}  // namespace prefer

#endif  // PREFER_PLATFORM_METRICS_H_
