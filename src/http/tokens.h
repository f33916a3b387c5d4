#pragma once

// Byte classes and quoting shared by the parsers of this library.

#include <string>
#include <string_view>

namespace ferrix::http {

// Go's quoting of a short byte string in error texts.
std::string GoQuote(std::string_view s);
// A byte of an HTTP token (RFC 9110 tchar).
bool IsTokenChar(unsigned char c);
// Without leading and trailing blanks, tabs and line breaks.
std::string_view TrimAscii(std::string_view s);

}  // namespace ferrix::http
