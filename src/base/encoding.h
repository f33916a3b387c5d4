#pragma once

// Encodings shared by every library: base64 in its four forms and HTML
// escaping.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::base {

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
Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding);

// " \ and the line break, carriage return and tab as \" \\ \n \r \t, the
// escapes that JSON and script strings share; false (nothing appended) for
// any other byte.
bool AppendBackslashEscape(std::string& out, char c);

// & < > ' " as &amp; &lt; &gt; &#39; &#34; (safe in element text and in
// double- or single-quoted attribute values); NUL and every byte that is not
// part of valid UTF-8 become U+FFFD, so no page or mail carries them.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string EscapeHtml(std::string_view text);

}  // namespace ferrix::base
