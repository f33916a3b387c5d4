#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace ferrix::base {

// Writes t in a reference-time layout: the layout shows how the moment
// Mon Jan 2 15:04:05 MST 2006 (UTC-7) would be written, and every element of
// that moment is replaced by the same element of t, in t's own offset and zone.
// Text that starts no element is copied unchanged.
std::string FormatLayout(const Time& t, std::string_view layout);

inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// "2025-03-08T05:51:03+01:00" (whole seconds) and the same with the fraction
// of the second, trailing zeros dropped ("...03.5+01:00"); "Z" at offset zero.
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);

}  // namespace ferrix::base
