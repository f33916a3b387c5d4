#pragma once

#include <cstdint>
#include <string>

namespace ferrix::base {

// Elapsed time as Go prints a duration: "850ns", "12.3µs", "4.56ms", "1.5s",
// "2m3.25s", "1h0m0s", "0s"; negative values get a leading "-".
std::string FormatDuration(int64_t ns);

}  // namespace ferrix::base
