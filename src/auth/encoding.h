#pragma once

#include <cstddef>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace ferrix::auth {

// Base64 lives in base; token code names it from here.
using base::Base64Decode;
using base::Base64Encode;
using base::Base64Encoding;

// n bytes from the operating system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace ferrix::auth
