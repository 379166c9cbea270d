// The Prometheus text exposition format, version 0.0.4: one "# HELP" and
// "# TYPE" line per family, then its samples, label values escaped.
//
// Not thread-safe; one writer per page.
#ifndef ORVA_HOST_METRICS_TEXT_H_
#define ORVA_HOST_METRICS_TEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/metrics/call_metrics.h"

namespace orva_host {

constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

class MetricsText {
 public:
  // Starts the family `name` of `type` ("gauge", "counter", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family last started (or a suffixed series of it).
  void Sample(std::string_view name, const MetricLabels& labels, double value);
  // The _bucket, _sum and _count series of the histogram family `name`.
  void Histogram(std::string_view name, const MetricLabels& labels,
                 const LatencyHistogram::Snapshot& snapshot);

  // The whole of `other` (complete families) after this text.
  void Append(const MetricsText& other) { text_.append(other.text_); }

  const std::string& text() const { return text_; }

 private:
  void Labels(const MetricLabels& labels, std::string_view extra_name = {},
              std::string_view extra_value = {});
  void Value(double value);

  std::string text_;
};

}  // namespace orva_host

#endif  // ORVA_HOST_METRICS_TEXT_H_
