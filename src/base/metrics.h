#pragma once

// Process-wide counters and histograms, written out in the Prometheus text
// exposition format (0.0.4). Cheap to update from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrix::base::metrics {

// A counter per set of label values ("GET", "200"); the label names are fixed
// when it is made.
class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labels);
  void Add(const std::vector<std::string>& values, double by = 1);
  double Value(const std::vector<std::string>& values) const;
  // "# HELP", "# TYPE" and one sample line per label set.
  void Write(std::string& out) const;

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

// A histogram without labels: cumulative buckets, sum and count.
class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  void Observe(double value);
  void Write(std::string& out) const;
  uint64_t Count() const;

 private:
  const std::string name_, help_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> buckets_;  // per bound, not cumulative; one more for +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

// "# HELP", "# TYPE" and the one sample of a metric without labels.
void WriteSingle(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, double value);
// A label value with \, " and newline escaped as the format wants.
std::string EscapeLabel(std::string_view value);
// A sample value: integers without a fraction, +Inf/-Inf/NaN by name.
std::string FormatValue(double value);

// Resident memory, open descriptors, start time and CPU seconds of this
// process, read from /proc (process_* metrics).
void WriteProcessMetrics(std::string& out);

// The metrics the server keeps in memory, one set per process.
struct ServerMetrics {
  CounterFamily runs{"ferrix_runs_total", "Job runs ended, by final status.", {"status"}};
  CounterFamily files_transferred{
      "ferrix_files_transferred_total", "Files moved to their destination by job runs.", {}};
  CounterFamily files_failed{"ferrix_files_failed_total", "Files job runs failed to move.", {}};
  CounterFamily bytes_transferred{
      "ferrix_bytes_transferred_total", "Bytes moved to their destination by job runs.", {}};
  Histogram run_duration{"ferrix_run_duration_seconds",
                         "Duration of job runs from start to end.",
                         {1, 5, 15, 60, 300, 900, 3600, 4 * 3600, 24 * 3600}};
  Histogram scheduler_lateness{"ferrix_scheduler_lateness_seconds",
                               "How late scheduled firings started after their planned second.",
                               {0.01, 0.05, 0.1, 0.5, 1, 2, 5, 30, 120}};
  CounterFamily http_requests{"ferrix_http_requests_total",
                              "HTTP requests answered, by method and status code.",
                              {"method", "code"}};
  Histogram http_duration{"ferrix_http_request_duration_seconds",
                          "Time from a request's arrival to its answer.",
                          {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};
  CounterFamily notifications_failed{"ferrix_notifications_failed_total",
                                     "Notifications (mail and the like) that could not be sent.",
                                     {}};
};
ServerMetrics& Server();

}  // namespace ferrix::base::metrics
