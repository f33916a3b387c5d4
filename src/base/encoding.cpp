/*
 * Turns bytes into base64 text and back, and escapes characters for string literals and HTML. The
 * encoder indexes an alphabet by 6-bit value and the decoder uses reverse tables built from the
 * same two strings, so both directions agree. Decoding first settles how many characters carry
 * data, then collects their bits and stops at the first bad character with its offset. The
 * escapers append to the caller's string and keep what it already holds.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace ferrix::base {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64Encoding e) { return e == Base64Encoding::kUrl || e == Base64Encoding::kRawUrl; }
bool IsPadded(Base64Encoding e) { return e == Base64Encoding::kStd || e == Base64Encoding::kUrl; }

// Value of each character in the alphabet, -1 for characters outside it.
std::array<int8_t, 256> DecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

std::unexpected<Error> Illegal(size_t at) {
  return Err("illegal base64 data at input byte {}", at);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Encoding encoding) {
  const std::string_view alphabet = IsUrl(encoding) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Without the unsigned char step a signed char such as 0xFB would sign-extend and spill ones
  // over the neighbouring bytes.
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain and the missing ones count as zero. "f" is 0x66, so v is 0x660000
    // and the characters are numbers 25 and 32, "Zg", followed by 3 - 1 = 2 "=" in the padded
    // forms.
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (IsPadded(encoding)) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding encoding) {
  static const std::array<int8_t, 256> kStdTable = DecodeTable(kStdAlphabet);
  static const std::array<int8_t, 256> kUrlTable = DecodeTable(kUrlAlphabet);
  const std::array<int8_t, 256>& table = IsUrl(encoding) ? kUrlTable : kStdTable;

  size_t data_len = text.size();
  if (IsPadded(encoding)) {
    if (text.size() % 4 != 0) {
      // Report the first byte that cannot belong to a padded text.
      for (size_t i = 0; i < text.size(); ++i) {
        if (table[static_cast<unsigned char>(text[i])] < 0) return Illegal(i);
      }
      // All characters are in the alphabet, so the offset is the start of the incomplete last
      // group: 2 / 4 * 4 = 0 for "Zg".
      return Illegal(text.size() / 4 * 4);
    }
    size_t pad = 0;
    while (pad < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
  }
  // Padded text leaves a remainder of 0, 2 or 3 here, so this concerns the raw forms: a lone last
  // character holds 6 bits, too few for a byte. A foreign character earlier in the text is
  // reported first.
  if (data_len % 4 == 1) {
    for (size_t i = 0; i < data_len; ++i) {
      if (table[static_cast<unsigned char>(text[i])] < 0) return Illegal(i);
    }
    return Illegal(data_len - 1);
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Illegal(i);
    // At most 4 bits are pending before each step, so the mask drops only bits already written
    // out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(data_len - 1);
  return out;
}

bool AppendBackslashEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8SequenceLength(text, i);
    // Stepping a single byte gives each bad byte its own U+FFFD and lets a valid character right
    // after it be read normally.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // The index moves past the character here, hence i - 1 in the default branch.
    switch (text[i++]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\0':
        out += kReplacement;
        break;
      default:
        out.push_back(text[i - 1]);
    }
  }
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  AppendHtmlEscaped(out, text);
  return out;
}

}  // namespace ferrix::base
