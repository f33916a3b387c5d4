/*
 * Renders metrics by appending text to a string the caller owns, so several Write calls can build
 * up one page. Counters and histograms keep their numbers under a mutex of their own, which both
 * updates and Write take; names, help, labels and bounds are const and are read without it.
 * Process figures are not stored but read from /proc on each call. Each metric starts with the
 * same two header lines, and sample values go through FormatValue.
 */
#include "base/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ferrix::base::metrics {
namespace {

// The help text goes in unescaped, so it must not contain a line break.
void WriteHeader(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Pairs names and values by position, so values must come in the order of the label names. Gives
// {method="GET",code="200"}, or an empty string without braces when there is nothing to show, as
// the sample of a plain counter needs.
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra = {}) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", names[i], EscapeLabel(values[i]));
  }
  if (!extra.empty()) {
    if (!out.empty()) out += ',';
    out += extra;
  }
  return out.empty() ? out : "{" + out + "}";
}

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Works character by character in one pass, so the backslashes it adds are not escaped again.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double is exact and fits in int64_t, so 12.0 becomes "12". NaN and
  // infinities must be gone by here, because converting them to an integer is undefined.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void WriteSingle(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, double value) {
  WriteHeader(out, name, type, help);
  out += fmt::format("{} {}\n", name, FormatValue(value));
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {
  // The empty vector is also the key that Add({}) uses, so later counts land on this same entry.
  if (labels_.empty()) values_[{}] = 0;  // a plain counter is shown from the start
}

// A label set seen for the first time starts at 0 and has a sample line from then on. `by` must
// not be negative, since Prometheus takes a falling counter for a restart.
void CounterFamily::Add(const std::vector<std::string>& values, double by) {
  std::lock_guard lock(mu_);
  values_[values] += by;
}

double CounterFamily::Value(const std::vector<std::string>& values) const {
  std::lock_guard lock(mu_);
  // find, unlike operator[], leaves the map alone, so asking for an unknown label set does not
  // create a sample.
  auto it = values_.find(values);
  return it == values_.end() ? 0 : it->second;
}

void CounterFamily::Write(std::string& out) const {
  WriteHeader(out, name_, "counter", help_);
  std::lock_guard lock(mu_);
  // The map is sorted by label values, so the order of lines is the same on each call.
  for (const auto& [values, v] : values_) {
    out += fmt::format("{}{} {}\n", name_, Labels(labels_, values), FormatValue(v));
  }
}

// bounds must be ascending and leave out +Inf, which has the extra last bucket. buckets_ can take
// its size from bounds_ because bounds_ is declared, and so initialized, first.
Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      buckets_(bounds_.size() + 1, 0) {}

// Finds the first bound not below the value; a value equal to a bound belongs to it, as "le"
// demands. With bounds 0.1 and 1, 0.1 goes to bucket 0, 0.5 to bucket 1 and 3 to bucket 2.
void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  // One lock covers all three changes, so that Write never sees a count that disagrees with the
  // buckets.
  std::lock_guard lock(mu_);
  ++buckets_[i];
  sum_ += value;
  ++count_;
}

uint64_t Histogram::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Histogram::Write(std::string& out) const {
  WriteHeader(out, name_, "histogram", help_);
  std::lock_guard lock(mu_);
  // Sums the separate buckets on the way out: counts of 2, 1 and 1 are written as 2, 3 and, for
  // +Inf, count_, which is 4.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += buckets_[i];
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name_, FormatValue(bounds_[i]), cumulative);
  }
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name_, count_);
  out += fmt::format("{}_sum {}\n{}_count {}\n", name_, FormatValue(sum_), name_, count_);
}

void WriteProcessMetrics(std::string& out) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  long long size_pages = 0, resident_pages = 0;
  // The first two fields of statm are total and resident size in pages, hence the multiplication
  // by the page size. If the file cannot be read both stay 0.
  std::istringstream(ReadFile("/proc/self/statm")) >> size_pages >> resident_pages;
  WriteSingle(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
              static_cast<double>(resident_pages) * static_cast<double>(page));
  WriteSingle(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
              static_cast<double>(size_pages) * static_cast<double>(page));

  int fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++fds;
    }
    ::closedir(d);
    --fds;  // the directory stream's own descriptor
  }
  WriteSingle(out, "process_open_fds", "gauge", "Number of open file descriptors.", fds);

  // Fields after the command name (which may hold spaces) of /proc/self/stat:
  // utime and stime are the 14th and 15th, starttime the 22nd, in clock ticks.
  const std::string stat = ReadFile("/proc/self/stat");
  // The last ')' is the one that ends the command name, since the name may itself contain
  // parentheses.
  const size_t close = stat.rfind(')');
  double cpu = 0, start_ticks = 0;
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    // close + 2 skips the parenthesis and the space after it, so the first word read here is field
    // 3.
    for (int i = 3; fields >> f; ++i) {
      if (i == 14 || i == 15) cpu += std::stod(f);
      if (i == 22) {
        start_ticks = std::stod(f);
        break;
      }
    }
  }
  double boot = 0;
  std::istringstream proc_stat(ReadFile("/proc/stat"));
  for (std::string line; std::getline(proc_stat, line);) {
    // btime is the boot time in seconds since the epoch, while starttime counts from boot. With
    // btime 1000, 250 start ticks and 100 ticks a second, the process started at 1002.5.
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  WriteSingle(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
              ticks > 0 ? cpu / static_cast<double>(ticks) : 0);
  WriteSingle(out, "process_start_time_seconds", "gauge",
              "Start time of the process since the Unix epoch in seconds.",
              boot + (ticks > 0 ? start_ticks / static_cast<double>(ticks) : 0));
}

// The first call makes the set; initialization of a local static is thread-safe, so threads that
// race here get the same object.
ServerMetrics& Server() {
  static ServerMetrics* metrics = new ServerMetrics();  // never destroyed: used until exit
  return *metrics;
}

}  // namespace ferrix::base::metrics
