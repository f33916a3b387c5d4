/*
 * Returns the release string, which the build can set through FERRIX_VERSION.
 */
#include "base/version.h"

#ifndef FERRIX_VERSION
#define FERRIX_VERSION "0.0.0"
#endif

namespace ferrix::base {

std::string_view Version() { return FERRIX_VERSION; }

}  // namespace ferrix::base
