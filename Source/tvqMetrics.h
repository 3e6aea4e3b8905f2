// Public: the server's metrics. The families and samples of a scrape, the
// writer of their text in the Prometheus text exposition format (version
// 0.0.4: "# HELP" and "# TYPE" lines, one line per sample, a histogram's
// cumulative buckets with "+Inf", its _sum and _count), and the counters
// that the connections move as things happen: relaxed atomics, so that the
// write path pays an uncontended add and a scrape reads without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- a scrape's text

enum TtvqMetricType { mtCounter, mtGauge, mtHistogram };

using TtvqMetricLabels = std::vector<std::pair<std::string, std::string>>;

struct TtvqMetricSample {
  TtvqMetricLabels Labels;
  double Value = 0;
};

// Buckets as counted: Counts[i] observations at most Bounds[i] (and above
// the bound before), the last count those above every bound; the writer
// makes them cumulative.
struct TtvqMetricHistogram {
  TtvqMetricLabels Labels;
  std::vector<double> Bounds;
  std::vector<std::uint64_t> Counts;  // Bounds.size() + 1
  double Sum = 0;
};

struct TtvqMetricFamily {
  std::string Name;  // a counter's ends in "_total"
  std::string Help;
  TtvqMetricType Type = mtGauge;
  std::vector<TtvqMetricSample> Samples;        // counters and gauges
  std::vector<TtvqMetricHistogram> Histograms;  // histograms
};

// A sample value as the format writes it: integers without a fraction,
// "+Inf", "-Inf", "NaN", others with the digits that read back the same.
std::string tvqMetricValue(double aValue);
// A label value with backslash, double quote and line feed escaped.
std::string tvqMetricLabelValue(std::string_view aText);
// A HELP text with backslash and line feed escaped.
std::string tvqMetricHelpText(std::string_view aText);
// The page: each family's HELP and TYPE lines and its samples, in the
// order given. A family with no sample still has its two lines.
std::string tvqWriteMetrics(const std::vector<TtvqMetricFamily>& aFamilies);

// The Content-Type of the page.
inline constexpr const char* kTvqMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// ---------------------------------------------------------------- counters

// A histogram with fixed bounds (ascending), counted with relaxed atomics.
class TtvqAtomicHistogram {
 public:
  explicit TtvqAtomicHistogram(std::vector<double> aBounds);
  void Observe(std::uint64_t aValue);
  // A consistent enough copy for a scrape: the buckets may run a few
  // observations ahead of the sum, never behind by more than a scrape's time.
  TtvqMetricHistogram Read() const;

 private:
  std::vector<double> FBounds;
  std::unique_ptr<std::atomic<std::uint64_t>[]> FCounts;
  std::atomic<std::uint64_t> FSum{0};
};

// The sub-protocol slots: 0 for a connection without one, then the server's
// sub-protocols in the order they were registered; the last slot takes any
// beyond. Fixed, so that the label sets stay the same from scrape to scrape.
inline constexpr int kTvqProtocolSlots = 8;

// What one sub-protocol's connections carried. One cache line each, so that
// connections of different sub-protocols do not share one.
struct alignas(64) TtvqTrafficSlot {
  std::atomic<std::uint64_t> MessagesIn{0}, MessagesOut{0}, BytesIn{0}, BytesOut{0};
};

struct TtvqTrafficCounters {
  std::array<TtvqTrafficSlot, kTvqProtocolSlots> Slots;
  TtvqTrafficSlot& operator[](int aSlot) { return Slots[static_cast<std::size_t>(aSlot)]; }
};

inline void tvqCount(std::atomic<std::uint64_t>& aCounter, std::uint64_t aBy = 1) {
  aCounter.fetch_add(aBy, std::memory_order_relaxed);
}
