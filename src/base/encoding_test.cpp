/*
 * Runs the base64 and HTML functions over tables of inputs and expected results. Valid pairs are
 * checked in both directions, refused texts by their exact error message including the byte
 * offset, and HTML escaping through both the returning and the appending function.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

using namespace std::literals;

TEST(Base64, KnownVectorsInAllFourForms) {
  struct Case {
    std::string_view bytes, std, raw_url;
  };
  // The last two rows hit values 62 or 63, where the alphabets differ; the sv suffix keeps the
  // trailing NUL, which a plain literal would lose.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe\x00"sv, "++++AA==", "----AA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes, Base64Encoding::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.bytes, Base64Encoding::kRawUrl), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std, Base64Encoding::kStd).value(), c.bytes);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64Encoding::kRawUrl).value(), c.bytes);
    std::string url(c.std);
    for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(Base64Encode(c.bytes, Base64Encoding::kUrl), url);
    EXPECT_EQ(Base64Decode(url, Base64Encoding::kUrl).value(), c.bytes);
    // Without a "=" find returns npos and substr keeps the whole text.
    EXPECT_EQ(Base64Decode(c.std.substr(0, c.std.find('=')), Base64Encoding::kRawStd).value(),
              c.bytes);
  }
}

TEST(Base64, RefusesAnythingButTheOneCanonicalText) {
  struct Case {
    std::string_view text;
    Base64Encoding encoding;
    std::string_view error;
  };
  // In "Zg=A" the last character is not "=", so nothing is stripped and the "=" at byte 2 fails
  // the table lookup. "Zh" accumulates 25 * 64 + 33 = 1633, whose low 4 bits are 1 instead of 0.
  const Case cases[] = {
      {"Zg==", Base64Encoding::kRawUrl, "illegal base64 data at input byte 2"},
      {"Zg", Base64Encoding::kStd, "illegal base64 data at input byte 0"},
      {"Zg=", Base64Encoding::kStd, "illegal base64 data at input byte 2"},
      {"Z", Base64Encoding::kRawUrl, "illegal base64 data at input byte 0"},
      {"Zh", Base64Encoding::kRawUrl, "illegal base64 data at input byte 1"},  // stray low bits
      {"Zm9v!", Base64Encoding::kRawUrl, "illegal base64 data at input byte 4"},
      {"+/8", Base64Encoding::kRawUrl, "illegal base64 data at input byte 0"},
      {"-_8=", Base64Encoding::kStd, "illegal base64 data at input byte 0"},
      {"Zm9v\nYmFy", Base64Encoding::kRawStd, "illegal base64 data at input byte 4"},
      {"Zg=A", Base64Encoding::kStd, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text, c.encoding);
    // ASSERT ends the test here, because error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(EscapeHtmlTest, MarkupQuotesNulAndInvalidBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"(<a href="x">Tom & 'Jerry'</a>)",
       "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\0b"s, "a" + fffd + "b"},
      {"bad \xFF", "bad " + fffd},
      {"overlong \xC0\xAF<", "overlong " + fffd + fffd + "&lt;"},
      {"cut \xE2\x82", "cut " + fffd + fffd},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapeHtml(in), want) << in;
    // Starting from "x" shows that the text is appended and not assigned.
    std::string appended = "x";
    AppendHtmlEscaped(appended, in);
    EXPECT_EQ(appended, "x" + want) << in;
  }
}

}  // namespace
}  // namespace ferrix::base
