// Metrics in the Prometheus text exposition format (version 0.0.4): counters,
// gauges and histograms registered once, by name and a fixed set of label
// values, in the process-wide registry, and written out on each scrape.
//
// Updating a metric is a relaxed atomic operation and never takes a lock, so
// counting costs nothing measurable on the scoring path. Registration takes
// the registry's lock and is meant for start-up (or a module's first use);
// the returned references stay valid for the whole process. Any thread may
// update, register or scrape.
#ifndef PREFER_PLATFORM_METRICS_H_
#define PREFER_PLATFORM_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace prefer {

// Label names and values of one series, in the order they are written.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(std::uint64_t n = 1) {
    value_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Cumulative buckets with inclusive upper bounds, plus the count and sum.
class Histogram {
 public:
  // REQUIRES: `bounds` ascending.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  const std::vector<double>& bounds() const { return bounds_; }
  // Per bucket (not cumulative), the last one for +Inf.
  std::vector<std::uint64_t> BucketCounts() const;
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds + 1
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

class MetricRegistry {
 public:
  static MetricRegistry& Global();

  // The series of family `name` with these label values, made on first ask.
  // A family keeps the help text and type of its first registration.
  Counter& GetCounter(std::string_view name, std::string_view help,
                      const MetricLabels& labels = {});
  Gauge& GetGauge(std::string_view name, std::string_view help,
                  const MetricLabels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          const std::vector<double>& bounds,
                          const MetricLabels& labels = {});
  // A gauge whose value `read` gives at each scrape (it must be quick and
  // safe from any thread).
  void AddGaugeFunction(std::string_view name, std::string_view help,
                        std::function<double()> read);

  // Every family in registration order, in the text exposition format.
  std::string Exposition() const;

  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

 private:
  struct Series;
  struct Family;
  Family& FamilyFor(std::string_view name, std::string_view help,
                    std::string_view type) REQUIRES(mu_);
  Series& SeriesFor(Family& family, const MetricLabels& labels) REQUIRES(mu_);

  mutable Mutex mu_;  // guards the families, not the metric values
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
};

// Bounds for latencies in seconds, 1 ms to 30 s.
std::vector<double> LatencyBuckets();

}  // namespace prefer

#endif  // PREFER_PLATFORM_METRICS_H_
