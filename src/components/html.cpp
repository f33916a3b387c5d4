/*
 * Builds HTML text by appending to one string, with an escaping step chosen by where a value
 * lands. The anonymous helpers work by byte or by UTF-8 sequence, the free functions turn them
 * into script and URL escapes, and the Html methods add the result to out_, with HTML escaping on
 * top where the first step can leave quotes or ampersands. Script or URL escaping comes first and
 * HTML escaping last, because the browser undoes them in the reverse order.
 */
#include "components/html.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace ferrix::components {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kUnsafeUrl = "about:invalid#unsafe-url";

// Calls ascii(c) for each ASCII byte and other(seq) for each valid multi-byte
// sequence; an invalid byte reaches other() as U+FFFD.
template <typename Ascii, typename Other>
void ForEachChar(std::string_view s, Ascii ascii, Other other) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = base::Utf8SequenceLength(s, i);
    if (n == 1) {
      ascii(s[i]);
    } else if (n == 0) {
      other(kReplacement);
    } else {
      other(s.substr(i, n));
    }
    // An invalid byte has length 0 but must still move i on by one, or the loop would never end.
    i += n == 0 ? 1 : n;
  }
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(code >> shift) & 0xF]);
}

using base::AppendBackslashEscape;

void AppendJsEscaped(std::string& out, std::string_view s) {
  ForEachChar(
      s,
      [&](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // The shared escapes go first; a true result means the character is already written, and
        // going on would write it twice.
        if (AppendBackslashEscape(out, ch)) return;
        switch (c) {
          case '\'':
            out += "\\'";
            break;
          // Harmless in a string, but keep the text inert wherever it is pasted.
          case '<':
          case '>':
          case '&':
            AppendUnicodeEscape(out, c);
            break;
          default:
            if (c < 0x20 || c == 0x7F) {
              AppendUnicodeEscape(out, c);
            } else {
              out.push_back(ch);
            }
        }
      },
      [&](std::string_view seq) {
        // Line terminators in older script engines.
        if (seq == "\xE2\x80\xA8") {
          out += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
          out += "\\u2029";
        } else {
          out += seq;
        }
      });
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The parameter is unsigned so that bytes from 0x80 up still give table indexes 0 to 15: 0xC3
// becomes %C3.
void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

// Reserved characters that keep their meaning in a whole URL. Quote and
// parentheses are encoded so the result is also safe in single quotes.
bool IsUrlStructural(unsigned char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// A URL is safe when it has no scheme (relative) or one of the plain web ones.
bool HasSafeScheme(std::string_view url) {
  // Only a colon that comes before any slash, question mark or hash ends a scheme. In
  // "/history?search=a:b" the first hit is the slash, so the URL is relative; in " javascript:x"
  // the scheme keeps its leading space and matches nothing in the list.
  const std::size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;
  const std::string scheme = base::ToLower(url.substr(0, end));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string EscapeJsString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendJsEscaped(out, text);
  return out;
}

std::string NormalizeUrl(std::string_view url) {
  // The check runs on the raw input, before encoding, and a refused URL is dropped whole.
  if (!HasSafeScheme(url)) return std::string(kUnsafeUrl);
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || IsUrlStructural(c)) {
      out.push_back(ch);
    } else {
      // Works on single bytes, so a two-byte character such as C3 A9 becomes %C3%A9, and an
      // invalid byte such as 0xFF becomes %FF rather than U+FFFD.
      AppendPercent(out, c);
    }
  }
  return out;
}

// A slash is encoded too, so a value cannot add path levels: "a b/c" gives a%20b%2Fc.
std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A real plus sign falls to the branch below and becomes %2B, so it is not read back as a
      // space.
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

Html& Html::Raw(Literal literal) {
  out_ += literal.view();
  return *this;
}

Html& Html::RawTrusted(std::string_view markup) {
  out_ += markup;
  return *this;
}

Html& Html::Append(const Html& other) {
  out_ += other.out_;
  return *this;
}

Html& Html::Text(std::string_view text) {
  base::AppendHtmlEscaped(out_, text);
  return *this;
}

Html& Html::AttrValue(std::string_view value) {
  base::AppendHtmlEscaped(out_, value);
  return *this;
}

Html& Html::Attr(Literal name, std::string_view value) {
  out_.push_back(' ');
  out_ += name.view();
  out_ += "=\"";
  base::AppendHtmlEscaped(out_, value);
  out_.push_back('"');
  return *this;
}

Html& Html::JsonAttr(Literal name, const nlohmann::json& value) {
  return Attr(name, base::WriteJson(value));
}

Html& Html::JsonAttr(Literal name, const nlohmann::ordered_json& value) {
  return Attr(name, base::WriteJson(value));
}

Html& Html::JsString(std::string_view text) {
  // O'Brien becomes O\'Brien for the script, then O\&#39;Brien for the attribute.
  base::AppendHtmlEscaped(out_, EscapeJsString(text));
  return *this;
}

Html& Html::Url(std::string_view url) {
  base::AppendHtmlEscaped(out_, NormalizeUrl(url));
  return *this;
}

// The encoded forms hold only ASCII letters, digits, "-._~%+": nothing to
// escape for HTML.
Html& Html::UrlPathSegment(std::string_view segment) {
  out_ += PathEscape(segment);
  return *this;
}

Html& Html::UrlQueryComponent(std::string_view component) {
  out_ += QueryEscape(component);
  return *this;
}

Html& Html::Int(std::int64_t value) {
  out_ += std::to_string(value);
  return *this;
}

Html& Html::Uint(std::uint64_t value) {
  out_ += std::to_string(value);
  return *this;
}

Html& Html::Bool(bool value) {
  out_ += value ? "true" : "false";
  return *this;
}

}  // namespace ferrix::components
