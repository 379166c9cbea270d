/*
 * Compares the produced text with literal expected output, where a doubled backslash in the C++
 * source stands for one on the page. The first test covers the header lines, number formats and
 * escaping, the second the series of a histogram.
 */
#include "host/metrics/metrics_text.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(MetricsTextTest, FamiliesSamplesAndEscapedLabels) {
  MetricsText text;
  text.Family("orva_terminal_ssh_port", "gauge", "The SSH daemon's port.\nSecond line \\ here");
  text.Sample("orva_terminal_ssh_port", {}, 2222);
  text.Family("orva_api_requests_total", "counter", "Answers.");
  // The label value holds a quote, a backslash and a newline, the three characters that labels
  // escape.
  text.Sample("orva_api_requests_total", {{"api", "A\"b\\c\nd"}, {"code", "0"}}, 3);
  // Sample does not check the name against the family last started; this one is here for its
  // fractional value.
  text.Sample("orva_start_time_seconds", {}, 1766683200.25);
  EXPECT_EQ(text.text(),
            "# HELP orva_terminal_ssh_port The SSH daemon's port.\\nSecond line \\\\ here\n"
            "# TYPE orva_terminal_ssh_port gauge\n"
            "orva_terminal_ssh_port 2222\n"
            "# HELP orva_api_requests_total Answers.\n"
            "# TYPE orva_api_requests_total counter\n"
            "orva_api_requests_total{api=\"A\\\"b\\\\c\\nd\",code=\"0\"} 3\n"
            "orva_start_time_seconds 1766683200.25\n");
}

TEST(MetricsTextTest, HistogramHasEveryBucketThenSumAndCount) {
  LatencyHistogram histogram;
  // 2 ms lies between the bounds 0.001 and 0.0025, so the count changes from 0 to 1 there and
  // stays 1 up to +Inf.
  histogram.Observe(std::chrono::milliseconds(2));
  MetricsText text;
  text.Histogram("orva_call_seconds", {{"method", "get"}}, histogram.Read());
  const std::string& out = text.text();
  EXPECT_NE(out.find("orva_call_seconds_bucket{method=\"get\",le=\"0.001\"} 0\n"),
            std::string::npos);
  EXPECT_NE(out.find("orva_call_seconds_bucket{method=\"get\",le=\"0.0025\"} 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("orva_call_seconds_bucket{method=\"get\",le=\"+Inf\"} 1\n"),
            std::string::npos);
  EXPECT_NE(out.find("orva_call_seconds_sum{method=\"get\"} 0.002\n"), std::string::npos);
  EXPECT_NE(out.find("orva_call_seconds_count{method=\"get\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace orva_host
