#include "tvqMetrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

// A page of each kind, byte for byte: HELP and TYPE lines, labels in their
// order, a family without samples, and a histogram's cumulative buckets
// ending in +Inf with its _sum and _count.
TEST(MetricsText, EachKindOfFamilyByteForByte) {
  const std::vector<TtvqMetricFamily> families = {
      {"app_requests_total", "Requests served.", mtCounter,
       {{{{"code", "200"}, {"method", "get"}}, 1027}, {{{"code", "400"}, {"method", "post"}}, 3}}, {}},
      {"app_temperature", "Heat.", mtGauge, {{{}, -2.5}}, {}},
      {"app_empty", "Nothing yet.", mtGauge, {}, {}},
      {"app_fanout", "Fan-out.", mtHistogram, {}, {{{}, {0, 1, 5}, {2, 0, 3, 1}, 17}}},
  };
  EXPECT_EQ(tvqWriteMetrics(families),
            "# HELP app_requests_total Requests served.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{code=\"200\",method=\"get\"} 1027\n"
            "app_requests_total{code=\"400\",method=\"post\"} 3\n"
            "# HELP app_temperature Heat.\n"
            "# TYPE app_temperature gauge\n"
            "app_temperature -2.5\n"
            "# HELP app_empty Nothing yet.\n"
            "# TYPE app_empty gauge\n"
            "# HELP app_fanout Fan-out.\n"
            "# TYPE app_fanout histogram\n"
            "app_fanout_bucket{le=\"0\"} 2\n"
            "app_fanout_bucket{le=\"1\"} 2\n"
            "app_fanout_bucket{le=\"5\"} 5\n"
            "app_fanout_bucket{le=\"+Inf\"} 6\n"
            "app_fanout_sum 17\n"
            "app_fanout_count 6\n");
}

// A histogram with labels puts "le" after them, on every bucket.
TEST(MetricsText, AHistogramsLabelsComeBeforeItsBound) {
  const std::vector<TtvqMetricFamily> families = {
      {"h", "x", mtHistogram, {}, {{{{"kind", "a"}}, {2.5}, {1, 1}, 4.75}}}};
  EXPECT_EQ(tvqWriteMetrics(families),
            "# HELP h x\n# TYPE h histogram\n"
            "h_bucket{kind=\"a\",le=\"2.5\"} 1\nh_bucket{kind=\"a\",le=\"+Inf\"} 2\n"
            "h_sum{kind=\"a\"} 4.75\nh_count{kind=\"a\"} 2\n");
}

TEST(MetricsText, EscapesLabelValuesAndHelpTexts) {
  EXPECT_EQ(tvqMetricLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(tvqMetricHelpText("a\\b\"c\nd"), "a\\\\b\"c\\nd");  // quotes stay in HELP
  const std::vector<TtvqMetricFamily> families = {{"m", "line one\nline two", mtGauge, {{{{"v", "say \"hi\""}}, 1}}, {}}};
  EXPECT_EQ(tvqWriteMetrics(families), "# HELP m line one\\nline two\n# TYPE m gauge\nm{v=\"say \\\"hi\\\"\"} 1\n");
}

TEST(MetricsText, ValuesAsTheFormatWritesThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {9007199254740991.0, "9007199254740991"},
      {0.25, "0.25"},
      {1797163184.28, "1797163184.28"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvqMetricValue(c.value), c.text) << c.text;
}

// A value goes into the first bucket whose bound it does not pass; the
// buckets are kept per bucket and only the writer adds them up.
TEST(MetricsHistogram, ObservationsLandInTheirBucketsFromManyThreads) {
  TtvqAtomicHistogram histogram({0, 1, 10});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&histogram] {
      for (std::uint64_t value : {0, 1, 2, 10, 11, 1000}) histogram.Observe(value);
    });
  for (std::thread& t : threads) t.join();
  const TtvqMetricHistogram read = histogram.Read();
  EXPECT_EQ(read.Bounds, (std::vector<double>{0, 1, 10}));
  EXPECT_EQ(read.Counts, (std::vector<std::uint64_t>{4, 4, 8, 8}));
  EXPECT_EQ(read.Sum, 4.0 * (0 + 1 + 2 + 10 + 11 + 1000));
}

}  // namespace
