#pragma once

#include <string_view>

namespace ferrix::base {

// The release this binary was built as (the project version in CMakeLists.txt).
std::string_view Version();

}  // namespace ferrix::base
