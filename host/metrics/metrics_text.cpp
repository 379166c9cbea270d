/*
 * Builds the page by appending to one string, so the order of calls is the order of the output: a
 * family's header first, then its samples. Each sample is a name, optional labels and a value that
 * ends the line. A histogram is written through the same label and value steps, one line per
 * bucket.
 */
#include "host/metrics/metrics_text.h"

#include <cmath>
#include <cstdio>

namespace orva_host {

namespace {

// HELP text escapes backslash and newline; label values also the quote.
void AppendEscaped(std::string_view value, bool quote, std::string* out) {
  for (const char c : value) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (quote && c == '"') {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

// %g drops trailing zeros, so the bounds read 0.0005, 0.25 or 10.
std::string BoundText(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).push_back(' ');
  AppendEscaped(help, false, &text_);
  text_.append("\n# TYPE ").append(name).push_back(' ');
  text_.append(type).push_back('\n');
}

void MetricsText::Labels(const MetricLabels& labels, std::string_view extra_name,
                         std::string_view extra_value) {
  // Without labels not even empty braces are written.
  if (labels.empty() && extra_name.empty()) return;
  text_.push_back('{');
  bool first = true;
  auto label = [&](std::string_view name, std::string_view value) {
    if (!first) text_.push_back(',');
    first = false;
    text_.append(name).append("=\"");
    AppendEscaped(value, true, &text_);
    text_.push_back('"');
  };
  for (const auto& [name, value] : labels) label(name, value);
  if (!extra_name.empty()) label(extra_name, extra_value);
  text_.push_back('}');
}

void MetricsText::Value(double value) {
  char text[64];
  if (std::isnan(value)) {
    std::snprintf(text, sizeof text, "NaN");
  } else if (std::isinf(value)) {
    std::snprintf(text, sizeof text, value > 0 ? "+Inf" : "-Inf");
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // Whole numbers, such as counts, appear without exponent or fraction: 2222 and not 2.222e+03.
    // From 1e15 on the branch below is used.
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    // Fifteen significant digits keep 1766683200.25 whole and still print 0.002 as 0.002.
    std::snprintf(text, sizeof text, "%.15g", value);
  }
  text_.push_back(' ');
  text_.append(text).push_back('\n');
}

void MetricsText::Sample(std::string_view name, const MetricLabels& labels, double value) {
  text_.append(name);
  Labels(labels);
  Value(value);
}

void MetricsText::Histogram(std::string_view name, const MetricLabels& labels,
                            const LatencyHistogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    text_.append(bucket);
    // The text of the bound is a temporary string that lives until Labels returns, so Labels may
    // view it but must not keep the view. The index past the last bound is the +Inf bucket.
    Labels(labels, "le",
           i < LatencyHistogram::kBounds.size() ? BoundText(LatencyHistogram::kBounds[i]) : "+Inf");
    Value(static_cast<double>(snapshot.cumulative[i]));
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sum_seconds);
  // The count is taken from the +Inf bucket, so the two lines agree within one snapshot.
  Sample(std::string(name) + "_count", labels, static_cast<double>(snapshot.cumulative.back()));
}

}  // namespace orva_host
