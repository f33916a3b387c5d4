/*
 * Checks the exact output of the Html escapes and of the plain functions behind them. The table
 * tests walk Case pairs, input and wanted output, and print the input on a failure; each check
 * gets a fresh Html, so no case sees another's text. The other tests build a longer fragment and
 * compare it as a whole.
 */
#include "components/html.h"

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

// Raw output takes literals only.
static_assert(std::is_constructible_v<Literal, const char (&)[4]>);
// A run-time pointer or string must not convert to Literal. If one of these conversions began to
// compile, Raw would accept outside data unescaped.
static_assert(!std::is_constructible_v<Literal, const char*>);
static_assert(!std::is_constructible_v<Literal, std::string>);
static_assert(!std::is_constructible_v<Literal, std::string_view>);

struct Case {
  std::string in;
  std::string want;
};

const std::string kFffd = "\xEF\xBF\xBD";

TEST(HtmlTest, TextAndAttributeEscapes) {
  // The NUL entry gives its length, 5, because a string built from the bare literal would end at
  // the zero byte. Bad input counts per byte: the three-byte surrogate gives three replacement
  // characters and the overlong pair gives two.
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &#34;c&#34;"},
      {"&amp; stays text", "&amp;amp; stays text"},
      {"back\\slash\nnew line", "back\\slash\nnew line"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0x", 5), "nul" + kFffd + "x"},
      {"bad \xFF byte", "bad " + kFffd + " byte"},
      {"cut \xC3", "cut " + kFffd},
      {"overlong \xC0\xAF", "overlong " + kFffd + kFffd},
      {"surrogate \xED\xA0\x80", "surrogate " + kFffd + kFffd + kFffd},
      {"stray \x80<", "stray " + kFffd + "&lt;"},
  };
  for (const auto& c : cases) {
    // str() returns a reference into the temporary Html, which lives until the end of the full
    // expression, long enough for the comparison.
    EXPECT_EQ(Html().Text(c.in).str(), c.want) << c.in;
    EXPECT_EQ(Html().AttrValue(c.in).str(), c.want) << c.in;
    EXPECT_EQ(EscapeHtml(c.in), c.want) << c.in;
  }
}

TEST(HtmlTest, NamedAttributeIsQuotedAndEscaped) {
  Html h;
  h.Raw("<input").Attr("value", "x\" onfocus=\"alert(1)").Raw(">");
  EXPECT_EQ(h.str(), "<input value=\"x&#34; onfocus=&#34;alert(1)\">");
}

TEST(HtmlTest, JsStringInsideAttribute) {
  const Case cases[] = {
      {"plain", "plain"},
      {"O'Brien", "O\\&#39;Brien"},
      {"back\\slash", "back\\\\slash"},
      {"'}; alert(1); x = {a: '", "\\&#39;}; alert(1); x = {a: \\&#39;"},
      {"say \"hi\"", "say \\&#34;hi\\&#34;"},
      {"</script><b>", "\\u003c/script\\u003e\\u003cb\\u003e"},
      {"a&b", "a\\u0026b"},
      {"one\ntwo\r\nthree\tfour", "one\\ntwo\\r\\nthree\\tfour"},
      {"bell\x07 del\x7F", "bell\\u0007 del\\u007f"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"\\'", "\\\\\\&#39;"},
      {"bad \xFF", "bad " + kFffd},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Html().JsString(c.in).str(), c.want) << c.in;
  }
  // The plain function stops after the script step, so the quote is \' with no HTML entity.
  EXPECT_EQ(EscapeJsString("it's <b>\n"), "it\\'s \\u003cb\\u003e\\n");
}

TEST(HtmlTest, JsonAttributeHoldsValidJsonAfterUnescaping) {
  Html h;
  h.JsonAttr("hx-vals",
             nlohmann::ordered_json{{"page", 2}, {"pageSize", 10}, {"search", "a\"b\\<c>&'"}});
  EXPECT_EQ(h.str(),
            " hx-vals=\"{&#34;page&#34;:2,&#34;pageSize&#34;:10,"
            "&#34;search&#34;:&#34;a\\&#34;b\\\\\\u003cc\\u003e\\u0026&#39;&#34;}\"");

  Html sorted;
  // Plain json sorts its keys, so page comes out first although search is listed first;
  // ordered_json above keeps the listed order.
  sorted.JsonAttr("hx-vals", nlohmann::json{{"search", ""}, {"page", 1}});
  EXPECT_EQ(sorted.str(), " hx-vals=\"{&#34;page&#34;:1,&#34;search&#34;:&#34;&#34;}\"");
}

TEST(HtmlTest, UrlsAreNormalizedAndUnsafeSchemesRefused) {
  const std::string refused = "about:invalid#unsafe-url";
  // An ampersand that is legal in a URL still comes out as &amp;, since Url escapes for HTML last.
  // The refused entries cover mixed case, a leading space and a tab inside the scheme.
  const Case cases[] = {
      {"/configs/12", "/configs/12"},
      {"https://example.com/a?x=1&y=2#top", "https://example.com/a?x=1&amp;y=2#top"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"mailto:ops@example.com", "mailto:ops@example.com"},
      {"/history?search=a:b", "/history?search=a:b"},
      {"/path with space/\"q\"<x>", "/path%20with%20space/%22q%22%3Cx%3E"},
      {"/it's(1)", "/it%27s%281%29"},
      {"/caf\xC3\xA9/\xFF", "/caf%C3%A9/%FF"},
      {"/already%2Fencoded", "/already%2Fencoded"},
      {"javascript:alert(1)", refused},
      {"JavaScript:alert(1)", refused},
      {" javascript:alert(1)", refused},
      {"java\tscript:alert(1)", refused},
      {"data:text/html,<script>", refused},
      {"vbscript:x", refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Html().Url(c.in).str(), c.want) << c.in;
  }
}

TEST(HtmlTest, UrlComponents) {
  // In a segment even the percent sign is encoded, so %f gives %25f, while a whole URL keeps %2F
  // as it is.
  const Case paths[] = {
      {"ferrix_backup_2025-03-08_10-00-00.db", "ferrix_backup_2025-03-08_10-00-00.db"},
      {"a b/c?d#e%f", "a%20b%2Fc%3Fd%23e%25f"},
      {"<x>'\"&", "%3Cx%3E%27%22%26"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(Html().UrlPathSegment(c.in).str(), c.want) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
  }
  const Case queries[] = {
      {"failed job", "failed+job"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"\"<'>", "%22%3C%27%3E"},
  };
  for (const auto& c : queries) {
    EXPECT_EQ(Html().UrlQueryComponent(c.in).str(), c.want) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
  }
}

TEST(HtmlTest, BuildsInOrder) {
  // The text is escaped once, here; Append copies finished markup, so its &lt; is not escaped
  // again.
  Html inner;
  inner.Raw("<b>").Text("1 < 2").Raw("</b>");
  Html h;
  h.Raw("<p data-n=\"")
      .Int(-4)
      .Raw("\" data-u=\"")
      .Uint(18446744073709551615u)
      .Raw("\" x-data=\"{ on: ")
      .Bool(true)
      .Raw(", off: ")
      .Bool(false)
      .Raw(" }\">")
      .Append(inner)
      .RawTrusted("<i></i>")
      .Raw("</p>");
  EXPECT_EQ(h.str(),
            "<p data-n=\"-4\" data-u=\"18446744073709551615\" x-data=\"{ on: true, off: false }\">"
            "<b>1 &lt; 2</b><i></i></p>");
  const std::string taken = h.Take();
  EXPECT_FALSE(taken.empty());
}

}  // namespace
}  // namespace ferrix::components
