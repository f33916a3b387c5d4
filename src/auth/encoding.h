#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::auth {

// The four base64 forms in common use: standard or URL-safe alphabet, with or
// without "=" padding.
enum class Base64Encoding {
  kStd,     // A-Z a-z 0-9 + /, padded
  kRawStd,  // A-Z a-z 0-9 + /, no padding
  kUrl,     // A-Z a-z 0-9 - _, padded
  kRawUrl,  // A-Z a-z 0-9 - _, no padding (token segments)
};

std::string Base64Encode(std::string_view bytes, Base64Encoding encoding);

// Strict decoding: only the form's alphabet, padding exactly where the form
// needs it (never in the raw forms), no line breaks, and unused low bits of the
// last character zero, so every byte string has exactly one accepted text.
// Errors read "illegal base64 data at input byte N".
base::Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding);

// n bytes from the operating system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace ferrix::auth
