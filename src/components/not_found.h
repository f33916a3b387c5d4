#pragma once

#include <string_view>

#include "components/html.h"

namespace ferrix::components {

// The body of a 404 page: heading (e.g. "Page not found"), one line saying
// what is missing, and the way back.
void NotFound(Html& h, std::string_view heading, std::string_view detail, bool signed_in);

}  // namespace ferrix::components
