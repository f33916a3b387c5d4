/*
 * Compares the written text in full for counters and histograms built inside each test, which
 * leaves the process-wide set from Server() untouched. Process figures differ from run to run, so
 * for them only the presence of the metrics is checked, plus a descriptor count other than 0.
 */
#include "base/metrics.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrix::base::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Metrics, CountersWriteOneSampleEachWithEscapedLabels) {
  CounterFamily c("t_requests_total", "Requests.", {"method", "path"});
  c.Add({"GET", "/a\"b\\c\nd"});
  // The same label values as above, so this adds to that entry: 1 + 2 gives the 3 expected below.
  c.Add({"GET", "/a\"b\\c\nd"}, 2);
  c.Add({"POST", "/"});
  std::string out;
  c.Write(out);
  EXPECT_EQ(out,
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{method=\"GET\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
            "t_requests_total{method=\"POST\",path=\"/\"} 1\n");

  // A counter without labels is shown at zero before anything happened.
  CounterFamily plain("t_plain_total", "Plain.", {});
  std::string p;
  plain.Write(p);
  // The leading newline ties the match to the start of a sample line, away from the header lines
  // that also hold the name.
  EXPECT_THAT(p, HasSubstr("\nt_plain_total 0\n"));
}

TEST(Metrics, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Histogram h("t_seconds", "Durations.", {0.1, 1});
  // 0.1 sits exactly on a bound and must count under le="0.1", together with 0.05. 3.0 is above
  // both bounds and shows only in +Inf.
  for (double v : {0.05, 0.1, 0.5, 3.0}) h.Observe(v);
  std::string out;
  h.Write(out);
  EXPECT_EQ(out,
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{le=\"0.1\"} 2\n"
            "t_seconds_bucket{le=\"1\"} 3\n"
            "t_seconds_bucket{le=\"+Inf\"} 4\n"
            "t_seconds_sum 3.65\n"
            "t_seconds_count 4\n");
}

TEST(Metrics, ValuesAndProcessFigures) {
  EXPECT_EQ(FormatValue(12), "12");
  EXPECT_EQ(FormatValue(0.25), "0.25");
  EXPECT_EQ(FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(FormatValue(NAN), "NaN");
  std::string out;
  WriteProcessMetrics(out);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds",
                           "process_start_time_seconds", "process_cpu_seconds_total"}) {
    EXPECT_THAT(out, HasSubstr(std::string("# TYPE ") + name)) << name;
  }
  // A running test has descriptors open, so 0 would mean that /proc/self/fd was not counted.
  EXPECT_THAT(out, Not(HasSubstr("process_open_fds 0\n")));
}

}  // namespace
}  // namespace ferrix::base::metrics
