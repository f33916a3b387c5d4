#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace ferrix::components {

// Markup of our own: constructible only from a string literal (or another
// constant expression), so outside data can never be written unescaped by
// accident. Keep named ones as `constexpr Literal kName = "...";` to choose
// between them at run time.
class Literal {
 public:
  template <std::size_t N>
  consteval Literal(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// An append-only HTML document. Every value goes through the method for the
// place it lands in; each escapes for that place:
//
//   h.Raw("<a class=\"btn-secondary\" href=\"/configs/").Int(id).Raw("\">")
//    .Text(config.Name).Raw("</a>");
//   h.Raw("<form x-data=\"{ name: '").JsString(name).Raw("' }\">");
//   h.Raw("<button").JsonAttr("hx-vals", nlohmann::json{{"page", 2}}).Raw(">");
//
// Invalid UTF-8 in a value becomes U+FFFD, so the page is always valid UTF-8.
class Html {
 public:
  // Our own markup, written as is.
  Html& Raw(Literal literal);
  // Markup made by our own code at run time (for example by another Html);
  // never for outside data.
  Html& RawTrusted(std::string_view markup);
  Html& Append(const Html& other);

  // Element text: & < > ' " as &amp; &lt; &gt; &#39; &#34;.
  Html& Text(std::string_view text);
  // The value of a double-quoted attribute, without the quotes (same escapes).
  Html& AttrValue(std::string_view value);
  // ` name="value"`, the value escaped.
  Html& Attr(Literal name, std::string_view value);
  // ` name="json"`: the JSON text (with \u003c-style escapes) attribute-escaped,
  // for hx-vals and the like.
  Html& JsonAttr(Literal name, const nlohmann::json& value);
  Html& JsonAttr(Literal name, const nlohmann::ordered_json& value);

  // The inside of a single-quoted script string that stands in a
  // double-quoted attribute, such as an Alpine x-data object or an onclick
  // argument: escaped for the script string, then for the attribute.
  Html& JsString(std::string_view text);

  // A whole URL in an attribute (href, src, action). Bytes that may not stand
  // in a URL are percent-encoded (existing %XX kept); a scheme other than
  // http, https or mailto (javascript:, data:, ...) is refused and
  // "about:invalid#unsafe-url" written instead.
  Html& Url(std::string_view url);
  // One path segment of a URL: everything but A-Z a-z 0-9 - . _ ~ encoded.
  Html& UrlPathSegment(std::string_view segment);
  // One query-string key or value: as a path segment, but space as "+".
  Html& UrlQueryComponent(std::string_view component);

  // Numbers and flags, which need no escaping.
  Html& Int(std::int64_t value);
  Html& Uint(std::uint64_t value);
  Html& Bool(bool value);  // true / false, for script objects

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

// The escapes above as plain functions, for texts that are not going into a
// page (headers, log lines) or for tests.
using base::EscapeHtml;                               // text and attribute values
std::string EscapeJsString(std::string_view text);    // inside '...' in a script
std::string NormalizeUrl(std::string_view url);       // as Html::Url, before HTML escaping
std::string PathEscape(std::string_view segment);     // as Html::UrlPathSegment
std::string QueryEscape(std::string_view component);  // as Html::UrlQueryComponent

}  // namespace ferrix::components
