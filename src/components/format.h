#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace ferrix::components {

// Byte count with one decimal in powers of 1024: "512 B", "1.5 KB", "2.0 MB"
// (below 1024, and for negative counts, the plain number and " B").
std::string formatBytes(std::int64_t bytes);

// Duration rounded to whole seconds: "42s", "3m 5s", "1h 0m 5s" (hours are
// not folded into days).
std::string formatDuration(std::chrono::nanoseconds duration);

// Duration for people: "250 ms", "11.5 s", "3 min 5 s", "1 h 2 min" (sub-second
// to milliseconds, under a minute to a tenth of a second, beyond that the two
// largest units; negative durations count as 0).
std::string HumanDuration(std::chrono::nanoseconds duration);

// Size text with two decimals: "512 B", "2.00 KB", "5.00 MB", "1.50 GB".
std::string FormatSizeText(std::int64_t bytes);

// Times as pages show them, in the time's own zone:
//   FormatPageDateTime  "Mar 08, 2025 05:51:03"
//   FormatPageDate      "Mar 08, 2025"
//   FormatListDateTime  "2025-03-08 05:51:03"
std::string FormatPageDateTime(const base::Time& t);
std::string FormatPageDate(const base::Time& t);
std::string FormatListDateTime(const base::Time& t);

}  // namespace ferrix::components
