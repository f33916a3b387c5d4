#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace ferrix::scheduler {

// Reads the clock; the default is base::Time::Now (local time).
using Clock = std::function<base::Time()>;

// The destination name of a file under an output pattern. "${date:LAYOUT}"
// becomes the time written in that reference-time layout (the clock is read
// once per placeholder), then "${filename}" the name without its extension,
// then "${ext}" the extension with its dot. Never fails; the result may hold
// "/" and then names a file in subdirectories.
std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename);
std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename,
                                 const base::Time& now);
std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename,
                                 const Clock& clock);

// The part of name from its last "." on, when no "/" follows that dot; else "".
std::string_view FileExtension(std::string_view name);

}  // namespace ferrix::scheduler
