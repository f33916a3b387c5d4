#pragma once

// Text helpers shared by every library: UTF-8 decoding, trimming, quoting as
// Go's error texts show values, ASCII case, and the spellings of booleans.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ferrix::base {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not one: a stray continuation byte, an overlong
// form, a surrogate, or a sequence cut short.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// The character at s[i]. An invalid byte reads as U+FFFD of length 1 with
// valid false, so a loop that steps by length always moves on.
struct Rune {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = true;
};
Rune DecodeRune(std::string_view s, std::size_t i);

// Unicode white space (Go's unicode.IsSpace).
bool IsSpaceRune(char32_t r);

// Length of the white-space character at s[i], or 0 when there is none.
std::size_t SpaceLengthAt(std::string_view s, std::size_t i);

// s without leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// The six ASCII white-space bytes of C's isspace.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// s without leading and trailing bytes from cutset (Go's strings.Trim).
std::string_view Trim(std::string_view s, std::string_view cutset = kAsciiSpace);
std::string_view TrimLeft(std::string_view s, std::string_view cutset = kAsciiSpace);

// s in double quotes as Go's strconv.Quote writes it: quote and backslash
// escaped, control and invalid bytes as \a \n \x07 ..., other unprintable
// characters as \u00a0, the rest as it is.
std::string Quote(std::string_view s);

// Control characters (C0, DEL and the C1 range) written as \n, \r, \t or
// \xHH (\u0085 for C1), so that a value from outside can never start a new
// log line or drive a terminal. Everything else is kept as it is.
std::string EscapeControl(std::string_view text);

// ASCII case only: other bytes compare and copy as they are.
char AsciiLower(char c);
std::string ToLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The spellings Go's strconv.ParseBool accepts (1 t T TRUE true True and
// their false forms); nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s);

// text cut after its first max_chars characters (UTF-8 sequences, counted
// the way SQLite's substr() counts them), with "…" appended when cut.
std::string CutText(std::string text, std::size_t max_chars);

}  // namespace ferrix::base
