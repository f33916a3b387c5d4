#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrix::base {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not one: a stray continuation byte, an overlong
// form, a surrogate, or a sequence cut short.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// text cut after its first max_chars characters (UTF-8 sequences, counted
// the way SQLite's substr() counts them), with "…" appended when cut.
std::string CutText(std::string text, std::size_t max_chars);

// & < > ' " as &amp; &lt; &gt; &#39; &#34; — safe in element text and in
// double- or single-quoted attribute values.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string EscapeHtml(std::string_view text);

// Control characters (C0, DEL and the C1 range) written as \n, \r, \t or
// \xHH (\u0085 for C1), so that a value from outside can never start a new
// log line or drive a terminal. Everything else is kept as it is.
std::string EscapeControl(std::string_view text);

}  // namespace ferrix::base
