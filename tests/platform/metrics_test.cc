/*
 * Checks a metric registry mainly through the text it exposes. Exact lines are searched for in the
 * result of Exposition, and the same text goes through ParseExposition, which gives a map from
 * name and labels to value. Counters, gauges and histograms are updated through references the
 * registry returns, while function metrics are read when the text is built. The last test shares
 * such references between threads and compares the totals directly.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metrics_parse.h"

namespace prefer {
namespace {

using ::prefer::testing::ParseExposition;

TEST(MetricsTest, ExpositionKeepsNamesHelpLabelsAndBucketsAndParses) {
  MetricRegistry r;
  r.GetCounter("t_frames_total", "Frames.\nSecond line \\ here.",
               {{"act", "4"}})
      .Inc(3);
  // Another label set adds a second series to the same family, shown as 0 although it is never
  // incremented.
  r.GetCounter("t_frames_total", "ignored", {{"act", "0"}});
  r.GetGauge("t_odd_labels", "Label values that need escapes.",
             {{"v", "a\"b\\c\nd"}})
      .Set(-1.5);
  // Bucket counts are cumulative and their bounds inclusive. 0.1 and 0.5 give 2 at 0.5, 0.7 makes
  // 3 at 1, nothing is added at 2, and 3.0 is counted only in the +Inf bucket, which reaches 4.
  Histogram& h = r.GetHistogram("t_seconds", "Durations.", {0.5, 1, 2});
  for (double v : {0.1, 0.5, 0.7, 3.0}) h.Observe(v);
  r.AddGaugeFunction("t_fn", "Computed.",
                     [] { return std::numeric_limits<double>::infinity(); });
  r.GetCounter("t_two_labels_total", "Two labels.",
               {{"op", "find"}, {"outcome", "ok"}})
      .Inc();

  const std::string text = r.Exposition();
  // Help texts escaped, each family typed; the help of a later
  // registration of the same family is not taken.
  for (const char* line :
       {"# HELP t_frames_total Frames.\\nSecond line \\\\ here.\n",
        "# TYPE t_frames_total counter\n",
        "# HELP t_odd_labels Label values that need escapes.\n",
        "# TYPE t_odd_labels gauge\n", "# TYPE t_seconds histogram\n",
        "# HELP t_fn Computed.\n", "# TYPE t_fn gauge\n",
        "t_frames_total{act=\"4\"} 3\n", "t_frames_total{act=\"0\"} 0\n",
        "t_odd_labels{v=\"a\\\"b\\\\c\\nd\"} -1.5\n",
        "t_seconds_bucket{le=\"0.5\"} 2\n", "t_seconds_bucket{le=\"+Inf\"} 4\n",
        "t_seconds_count 4\n", "t_fn +Inf\n",
        "t_two_labels_total{op=\"find\",outcome=\"ok\"} 1\n"}) {
    // The expected strings end in a newline, so a longer value such as 30 in place of 3 would not
    // match.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("ignored"), std::string::npos) << text;

  std::string error;
  auto samples = ParseExposition(text, &error);
  ASSERT_TRUE(samples) << error;
  EXPECT_EQ(samples->at("t_frames_total{act=\"4\"}"), 3);
  EXPECT_EQ(samples->at("t_frames_total{act=\"0\"}"), 0);
  EXPECT_EQ(samples->at("t_seconds_bucket{le=\"0.5\"}"), 2);
  EXPECT_EQ(samples->at("t_seconds_bucket{le=\"1\"}"), 3);
  EXPECT_EQ(samples->at("t_seconds_bucket{le=\"2\"}"), 3);
  EXPECT_EQ(samples->at("t_seconds_bucket{le=\"+Inf\"}"), 4);
  // A series without labels is keyed with empty braces.
  EXPECT_EQ(samples->at("t_seconds_count{}"), 4);
  // 0.1 and 0.7 have no exact binary form, so the sum is compared with a tolerance.
  EXPECT_DOUBLE_EQ(samples->at("t_seconds_sum{}"), 4.3);
}

// A running total read at each scrape: the counter follows it up, and a
// reading that went back (a reset of its source) does not take it down.
TEST(MetricsTest, ACounterFunctionFollowsItsRunningTotalUpOnly) {
  MetricRegistry r;
  double total = 0;
  // The callback captures total by reference, so each assignment in the loop is what the next
  // exposition reads.
  r.AddCounterFunction("t_cpu_seconds_total", "CPU.", [&] { return total; });
  std::string error;
  // After 4.25 a reading of 2 still shows 4.25, and 4.5 then shows 4.5, not 6.75: the counter
  // holds the highest total and does not add up growth since the reset.
  for (const auto& [reading, shown] :
       std::vector<std::pair<double, double>>{
           {0, 0}, {1.5, 1.5}, {4.25, 4.25}, {2, 4.25}, {4.5, 4.5}}) {
    total = reading;
    const std::string text = r.Exposition();
    EXPECT_NE(text.find("# TYPE t_cpu_seconds_total counter\n"),
              std::string::npos)
        << text;
    auto samples = ParseExposition(text, &error);
    ASSERT_TRUE(samples) << error;
    EXPECT_DOUBLE_EQ(samples->at("t_cpu_seconds_total{}"), shown) << reading;
  }
}

TEST(MetricsTest, AFamilyKeepsItsType) {
  MetricRegistry r;
  r.GetCounter("t_kind", "A counter.");
  // The conflict ends the process, so it runs in a child and is recognised by its message.
  EXPECT_DEATH(r.GetGauge("t_kind", "Now a gauge."),
               "metric t_kind registered as counter and gauge");
}

TEST(MetricsTest, TheParserRejectsAMalformedLine) {
  std::string error;
  // The label set has no closing brace.
  EXPECT_FALSE(ParseExposition("# TYPE x counter\nx{a=\"1\" 2\n", &error));
  EXPECT_NE(error.find("does not parse"), std::string::npos) << error;
}

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  MetricRegistry r;
  Counter& c = r.GetCounter("t_total", "Count.");
  Histogram& h = r.GetHistogram("t_h", "Hist.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        // The values alternate between 0 and 1, so each thread adds 5000 and four add 20000. Whole
        // numbers of this size are exact in a double, which allows the plain comparison of the
        // sum.
        h.Observe(i % 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(), 40000u);
  EXPECT_EQ(h.Count(), 40000u);
  EXPECT_EQ(h.Sum(), 20000);
}

}  // namespace
}  // namespace prefer
