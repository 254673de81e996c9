#include "platform/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace prefer {

struct MetricRegistry::Series {
  MetricLabels labels;
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
};

struct MetricRegistry::Family {
  std::string name, help, type;
  std::vector<std::unique_ptr<Series>> series;
};

namespace {

// Numbers as Prometheus reads them: shortest round-trip digits, and the
// special values spelled its way.
std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

// Help text escapes backslash and newline; label values also the quote.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string LabelText(const MetricLabels& labels,
                      const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  bool first = true;
  auto add = [&](const std::pair<std::string, std::string>& l) {
    if (!first) out += ",";
    first = false;
    out += l.first + "=\"" + Escape(l.second, true) + "\"";
  };
  for (const auto& l : labels) add(l);
  if (extra != nullptr) add(*extra);
  return out + "}";
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i] = 0;
}

void Histogram::Observe(double v) {
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::BucketCounts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return out;
}

MetricRegistry::MetricRegistry() = default;
MetricRegistry::~MetricRegistry() = default;

MetricRegistry& MetricRegistry::Global() {
  // Never destroyed: metrics are updated until the process ends.
  static MetricRegistry* const registry = new MetricRegistry();
  return *registry;
}

MetricRegistry::Family& MetricRegistry::FamilyFor(std::string_view name,
                                                  std::string_view help,
                                                  std::string_view type) {
  for (auto& f : families_) {
    if (f->name == name) {
      if (f->type != type) {
        throw std::logic_error("metric " + f->name + " registered as " +
                               f->type + " and " + std::string(type));
      }
      return *f;
    }
  }
  families_.push_back(std::make_unique<Family>(
      Family{std::string(name), std::string(help), std::string(type), {}}));
  return *families_.back();
}

MetricRegistry::Series& MetricRegistry::SeriesFor(Family& family,
                                                  const MetricLabels& labels) {
  for (auto& s : family.series) {
    if (s->labels == labels) return *s;
  }
  family.series.push_back(std::make_unique<Series>());
  family.series.back()->labels = labels;
  return *family.series.back();
}

Counter& MetricRegistry::GetCounter(std::string_view name,
                                    std::string_view help,
                                    const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Series& s = SeriesFor(FamilyFor(name, help, "counter"), labels);
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& MetricRegistry::GetGauge(std::string_view name, std::string_view help,
                                const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Series& s = SeriesFor(FamilyFor(name, help, "gauge"), labels);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& MetricRegistry::GetHistogram(std::string_view name,
                                        std::string_view help,
                                        const std::vector<double>& bounds,
                                        const MetricLabels& labels) {
  MutexLock lock(&mu_);
  Series& s = SeriesFor(FamilyFor(name, help, "histogram"), labels);
  if (!s.histogram) s.histogram = std::make_unique<Histogram>(bounds);
  return *s.histogram;
}

void MetricRegistry::AddGaugeFunction(std::string_view name,
                                      std::string_view help,
                                      std::function<double()> read) {
  MutexLock lock(&mu_);
  SeriesFor(FamilyFor(name, help, "gauge"), {}).read = std::move(read);
}

std::string MetricRegistry::Exposition() const {
  MutexLock lock(&mu_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name + " " + Escape(f->help, false) + "\n";
    out += "# TYPE " + f->name + " " + f->type + "\n";
    for (const auto& s : f->series) {
      if (s->counter) {
        out += f->name + LabelText(s->labels, nullptr) + " " +
               std::to_string(s->counter->Get()) + "\n";
      } else if (s->gauge || s->read) {
        const double v = s->read ? s->read() : s->gauge->Get();
        out += f->name + LabelText(s->labels, nullptr) + " " + FormatNumber(v) +
               "\n";
      } else if (s->histogram) {
        const Histogram& h = *s->histogram;
        const std::vector<std::uint64_t> counts = h.BucketCounts();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
          cumulative += counts[i];
          const std::pair<std::string, std::string> le{
              "le",
              i < h.bounds().size() ? FormatNumber(h.bounds()[i]) : "+Inf"};
          out += f->name + "_bucket" + LabelText(s->labels, &le) + " " +
                 std::to_string(cumulative) + "\n";
        }
        // The count is the +Inf bucket, so the two never disagree within
        // one scrape while observations go on.
        out += f->name + "_sum" + LabelText(s->labels, nullptr) + " " +
               FormatNumber(h.Sum()) + "\n";
        out += f->name + "_count" + LabelText(s->labels, nullptr) + " " +
               std::to_string(cumulative) + "\n";
      }
    }
  }
  return out;
}

std::vector<double> LatencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
          0.25,  0.5,    1,     2.5,  5,     10,   30};
}

}  // namespace prefer
