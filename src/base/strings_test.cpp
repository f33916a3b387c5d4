/*
 * Checks the text helpers mostly through tables of input and expected result, then how error
 * values carry their code. Each table loop prints the input on failure, which is how to find the
 * row that broke. Inputs are written as escaped bytes where the exact encoding matters, so broken
 * UTF-8 can stand beside valid text.
 */
#include "base/strings.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace ferrix::base {
namespace {

using namespace std::literals;

TEST(Utf8Test, SequenceLengthAndDecodedRune) {
  // One length column serves both functions: for an invalid sequence Utf8SequenceLength gives 0,
  // while DecodeRune must give 1 so that callers move on.
  struct Case {
    std::string in;
    std::size_t length;  // 0: not a sequence
    char32_t rune;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE2\x82\xAC", 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0xFFFD},              // stray continuation byte
      {"\xC0\xAF", 0, 0xFFFD},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0xFFFD},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0xFFFD},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD},  // past U+10FFFF
      {"\xE2\x82", 0, 0xFFFD},          // cut short
      {"\xFF", 0, 0xFFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.in, 0), c.length) << c.in;
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.rune) << c.in;
    EXPECT_EQ(r.valid, c.length != 0) << c.in;
    EXPECT_EQ(r.length, c.length == 0 ? 1 : c.length) << c.in;
  }
}

TEST(TrimTest, UnicodeAndCutsetForms) {
  struct Case {
    // The last three fields are the results of TrimSpace, Trim and TrimLeft for the same input.
    // They differ where Unicode space is present, which the byte-based forms leave alone.
    std::string in, space, ascii, left;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b", "a b", "a b \t\n"},
      {"", "", "", ""},
      {" \r\n\v\f ", "", "", ""},
      // U+00A0 and U+3000 are white space; U+200B (zero width) is not.
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // An invalid byte is not white space and stops the trim.
      {" \xFF ", "\xFF", "\xFF", "\xFF "},
      {"x\xC2", "x\xC2", "x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(Trim(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimLeft(c.in), c.left) << c.in;
  }
  // This cutset has no \v, so the outer \v bytes stay and shield the spaces inside them.
  EXPECT_EQ(Trim("\v x \v", " \t\n\r"), "\v x \v");
  EXPECT_EQ(Trim("--x--", "-"), "x");
}

TEST(QuoteTest, AsGoErrorTextsShowValues) {
  // The s suffix keeps the length of the literal, so the embedded NUL is part of the input. The
  // raw strings on the right hold backslashes as they must appear in the output. A C3 at the end
  // of the text lacks its continuation byte and is therefore escaped by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s, R"("\x01\x1f\x7f")"},
      {"nul\0"s, R"("nul\x00")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad \xFF\xC3", R"("bad \xff\xc3")"},
      {"\xC2\xA0\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF", R"("\u00a0\u0085\u2028\ufeff")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(AsciiCaseTest, LowerAndCompare) {
  // C3 89 is a capital E with acute accent, and its bytes must come through unchanged.
  EXPECT_EQ(ToLower("MiXeD-Case_09 \xC3\x89"), "mixed-case_09 \xC3\x89");
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"\xC3\x89", "\xC3\xA9", false},  // not Unicode folding
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(EqualsIgnoreCase(a, b), want) << a << " " << b;
}

TEST(ParseBoolTest, TheSpellingsGoAccepts) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true);
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false);
  }
  // The padded forms show that the caller has to trim first.
  for (std::string_view bad : {"", "yes", "on", "tRUE", " true", "2", "true\n"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

TEST(CutTextTest, CountsCharactersNotBytes) {
  EXPECT_EQ(CutText("abcdef", 3), "abc\u2026");
  EXPECT_EQ(CutText("abc", 3), "abc");
  // Three characters in six bytes: the cut falls at byte 4, not at byte 2.
  EXPECT_EQ(CutText("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\u2026");
  // The empty text has no character beyond the limit, so not even a limit of 0 adds an ellipsis.
  EXPECT_EQ(CutText("", 0), "");
}

// Callers can branch on the code instead of the text, so it has to survive each step that changes
// the message.
TEST(ErrorTest, CodeTravelsWithTheTextAndThroughWrap) {
  const Result<int> missing = Err(ErrorCode::kNotFound, "no {} here", "row");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no row here");
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  // Wrap puts its context and a colon in front of the message and keeps kNotFound.
  const Status wrapped = Wrap("loading", missing.error());
  EXPECT_EQ(wrapped.error().message, "loading: no row here");
  EXPECT_TRUE(wrapped.error().Is(ErrorCode::kNotFound));
  // The same text without a code counts as kUnknown; nothing is derived from the wording.
  const Status plain = Err("no row here");
  EXPECT_TRUE(plain.error().Is(ErrorCode::kUnknown));
}

}  // namespace
}  // namespace ferrix::base
