#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ferrix::db {

// A point in time as the store writes it: local time,
// "2006-01-02 15:04:05.999999999-07:00" (fraction only when not zero, trailing
// zeros dropped). The zero time is "0001-01-01 00:00:00+00:00".
std::string FormatDbTime(const base::Time& t);

// Reads the stored form and the other usual SQLite spellings: "T" instead of
// the space, "Z" or "+hh:mm"/"+hhmm"/"+hh" offsets, no offset (read as UTC,
// like SQLite's own date functions), no seconds, no fraction, a date alone.
// The result keeps the offset it was written with.
base::Result<base::Time> ParseDbTime(std::string_view text);

}  // namespace ferrix::db
