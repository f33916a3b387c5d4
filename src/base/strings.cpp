/*
 * Decodes UTF-8 by hand and builds white-space trimming and quoting on top of it.
 * Utf8SequenceLength decides what is valid, DecodeRune turns its 0 into a one-byte U+FFFD, and
 * TrimSpace and Quote see characters only through DecodeRune. The remaining functions compare
 * single bytes and accept any input. The trimming functions return views into the caller's text,
 * which must outlive them, while quoting, escaping and lowering build new strings.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace ferrix::base {

// s[i] is read without a check, so i must be below s.size(). Later bytes are read only after cont
// has found them inside the string.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only encode characters below U+0080, which have a
  // one-byte form.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Below 90 the value would be under U+10000 and fit in three bytes.
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    // F4 90 would start at U+110000, past the last Unicode character.
    if (c == 0xF4 && byte(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

Rune DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t n = Utf8SequenceLength(s, i);
  if (n == 0) return Rune{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return Rune{b0, 1, true};
  // Indexed by sequence length: a lead byte carries 5, 4 or 3 value bits for 2, 3 or 4 bytes. The
  // first two entries are never used, since those lengths have returned above.
  constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t r = b0 & kLeadMask[n];
  // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC, the
  // euro sign.
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Rune{r, n, true};
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the typographic spaces; U+200B, zero width, lies just outside.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::size_t SpaceLengthAt(std::string_view s, std::size_t i) {
  const Rune r = DecodeRune(s, i);
  return r.valid && IsSpaceRune(r.value) ? r.length : 0;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = SpaceLengthAt(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t start = e - 1;
    // Goes back over at most three continuation bytes, as no sequence is longer than four.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    const std::size_t n = SpaceLengthAt(s, start);
    // The character must end exactly at e. In C2 A0 80 the space found at C2 is two bytes long and
    // leaves a stray 80 behind it, so trimming stops there.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The cutset is a set of bytes, so a multi-byte character in it would match each of its bytes
// separately. When everything is cut, the result is an empty view at the end of s.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  const std::size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return s.substr(s.size());
  // The last kept byte exists because the first one was found. For "--x--" and "-", both are at 2,
  // giving length 1.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const std::size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    const char32_t c = r.value;
    if (!r.valid) {
      // The raw byte is printed, since c holds only the replacement U+FFFD here. A real U+FFFD in
      // the text is valid and is copied as it is.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7F) {
      // The control characters with a letter escape were taken by the branches above, so their
      // order matters.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0xFEFF ||
               (c != ' ' && IsSpaceRune(c))) {
      // Four digits are enough because no character that reaches this branch lies above U+FEFF.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(i, r.length));
    }
    i += r.length;
  }
  out += '"';
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Matches whole spellings without trimming or folding case, so "tRUE" and " true" give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string CutText(std::string text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the start of one character too many, so text that fits exactly gets no
    // ellipsis. With "abcdef" and 3 it happens at index 3, on a character boundary, and the result
    // has four characters including the ellipsis.
    if (chars++ == max_chars) {
      text.resize(i);
      text += "\u2026";
      break;
    }
  }
  return text;
}

}  // namespace ferrix::base
