/*
 * Turns metric families into the Prometheus text page: formatted values, escaped label and help
 * text, one line per sample, and histogram buckets made cumulative. TtvqAtomicHistogram counts
 * observations into fixed buckets with relaxed atomics, and its Read copies them into a
 * TtvqMetricHistogram that tvqWriteMetrics writes.
 */
#include "tvqMetrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

std::string tvqMetricValue(double aValue) {
  if (std::isnan(aValue)) return "NaN";
  if (std::isinf(aValue)) return aValue > 0 ? "+Inf" : "-Inf";
  // Counts up to 2^53 are exact in a double; they are written as integers.
  if (aValue == std::floor(aValue) && std::fabs(aValue) < 9007199254740992.0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", aValue);
    return text;
  }
  // The shortest text that reads back as the same double.
  char text[40];
  // The shortest form of a double is at most 24 characters, so this buffer is large enough and ptr
  // marks the end of the text.
  const auto end = std::to_chars(text, text + sizeof text, aValue).ptr;
  return std::string(text, end);
}

namespace {

// Label values escape the double quote as well; HELP text escapes only the backslash and the line
// feed.
std::string Escaped(std::string_view aText, bool aQuotes) {
  std::string out;
  out.reserve(aText.size());
  for (const char ch : aText) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '"' && aQuotes) out += "\\\"";
    else out += ch;
  }
  return out;
}

void AppendLabels(std::string& aOut, const TtvqMetricLabels& aLabels, const char* aExtraName = nullptr,
                  const std::string& aExtraValue = {}) {
  // With no labels and no extra label the braces are left out, giving a line such as "name 5".
  if (aLabels.empty() && !aExtraName) return;
  aOut += '{';
  bool first = true;
  for (const auto& [name, value] : aLabels) {
    if (!first) aOut += ',';
    first = false;
    // Label names are written as given; only the values are escaped.
    aOut += name + "=\"" + tvqMetricLabelValue(value) + '"';
  }
  if (aExtraName) {
    if (!first) aOut += ',';
    aOut += std::string(aExtraName) + "=\"" + aExtraValue + '"';
  }
  aOut += '}';
}

const char* TypeName(TtvqMetricType aType) {
  switch (aType) {
    case mtCounter: return "counter";
    case mtHistogram: return "histogram";
    // Gauge, and any value outside the three cases, falls through to "gauge".
    case mtGauge: break;
  }
  return "gauge";
}

}  // namespace

std::string tvqMetricLabelValue(std::string_view aText) { return Escaped(aText, true); }
std::string tvqMetricHelpText(std::string_view aText) { return Escaped(aText, false); }

std::string tvqWriteMetrics(const std::vector<TtvqMetricFamily>& aFamilies) {
  std::string out;
  for (const TtvqMetricFamily& family : aFamilies) {
    out += "# HELP " + family.Name + ' ' + tvqMetricHelpText(family.Help) + '\n';
    out += "# TYPE " + family.Name + ' ' + TypeName(family.Type) + '\n';
    for (const TtvqMetricSample& sample : family.Samples) {
      out += family.Name;
      AppendLabels(out, sample.Labels);
      out += ' ' + tvqMetricValue(sample.Value) + '\n';
    }
    for (const TtvqMetricHistogram& histogram : family.Histograms) {
      // With Bounds {1,5} and Counts {2,0,3}, the lines are le="1" 2, le="5" 2 and le="+Inf" 5,
      // and _count is 5.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < histogram.Counts.size(); ++i) {
        cumulative += histogram.Counts[i];
        const std::string bound =
            i < histogram.Bounds.size() ? tvqMetricValue(histogram.Bounds[i]) : std::string("+Inf");
        out += family.Name + "_bucket";
        AppendLabels(out, histogram.Labels, "le", bound);
        out += ' ' + std::to_string(cumulative) + '\n';
      }
      out += family.Name + "_sum";
      AppendLabels(out, histogram.Labels);
      out += ' ' + tvqMetricValue(histogram.Sum) + '\n';
      out += family.Name + "_count";
      AppendLabels(out, histogram.Labels);
      // The final running total is the number of observations; it is 0 when Counts is empty.
      out += ' ' + std::to_string(cumulative) + '\n';
    }
  }
  return out;
}

// ---------------------------------------------------------------- TtvqAtomicHistogram

TtvqAtomicHistogram::TtvqAtomicHistogram(std::vector<double> aBounds)
    : FBounds(std::move(aBounds)), FCounts(std::make_unique<std::atomic<std::uint64_t>[]>(FBounds.size() + 1)) {}

void TtvqAtomicHistogram::Observe(std::uint64_t aValue) {
  // This finds the first bound that is not below the value, so a value equal to a bound counts in
  // that bound's bucket. With bounds {10,100}, 10 goes to slot 0, 50 to slot 1 and 500 to slot 2,
  // the slot past every bound.
  const auto at = std::lower_bound(FBounds.begin(), FBounds.end(), static_cast<double>(aValue));
  FCounts[static_cast<std::size_t>(at - FBounds.begin())].fetch_add(1, std::memory_order_relaxed);
  FSum.fetch_add(aValue, std::memory_order_relaxed);
}

TtvqMetricHistogram TtvqAtomicHistogram::Read() const {
  TtvqMetricHistogram out;
  out.Bounds = FBounds;
  out.Counts.reserve(FBounds.size() + 1);
  // Each slot is loaded on its own, so the copy is not one instant's state.
  for (std::size_t i = 0; i <= FBounds.size(); ++i) out.Counts.push_back(FCounts[i].load(std::memory_order_relaxed));
  out.Sum = static_cast<double>(FSum.load(std::memory_order_relaxed));
  return out;
}
