/*
 * Checks ParseCron from both sides: the exact message for each rejected expression, and the bit
 * masks that a valid one yields. The error cases sit in a table and are compared as whole strings,
 * so a change in wording or in the order of the checks makes a row fail. The accepted case reads
 * the masks directly, star bit included, and ends with the white space rules of SplitFields.
 */
#include "scheduler/cron_parse.h"

#include <gtest/gtest.h>

namespace ferrix::scheduler {
namespace {

// In the "-5" row the hyphen splits the element into "" and "5", so the empty low end fails before
// any negative number is seen.
TEST(ParseCron, Errors) {
  struct {
    std::string_view spec;
    std::string_view want;
  } cases[] = {
      {"", "empty spec string"},
      {"* * * *", "expected exactly 6 fields, found 4: [* * * *]"},
      {"0 * * * * * *", "expected exactly 6 fields, found 7: [0 * * * * * *]"},
      {"   ", "expected exactly 6 fields, found 0: []"},
      {"CRON_TZ=UTC 30 2 * * *", "expected exactly 6 fields, found 5: [30 2 * * *]"},
      {"TZ=UTC", "expected exactly 6 fields, found 0: []"},
      {"@daily", "parser does not accept descriptors: @daily"},
      {"TZ=UTC @every 5m", "parser does not accept descriptors: @every 5m"},
      {"CRON_TZ=Mars/Olympus 0 * * * * *",
       "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=../etc/passwd 0 * * * * *",
       "provided bad location ../etc/passwd: time: invalid location name"},
      {"x * * * * *", R"(failed to parse int from x: strconv.Atoi: parsing "x": invalid syntax)"},
      {"0 -5 * * * *", R"(failed to parse int from : strconv.Atoi: parsing "": invalid syntax)"},
      {"0 0 0 * foo *",
       R"(failed to parse int from foo: strconv.Atoi: parsing "foo": invalid syntax)"},
      {"99999999999999999999 * * * * *",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"*/-1 * * * * *", "negative number (-1) not allowed: -1"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * *", "too many slashes: */2/3"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"5/0 * * * * *", "step of range should be a positive number: 5/0"},
      {"0 0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"0 0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 5-3 * * *", "beginning of range (5) beyond end of range (3): 5-3"},
      {"0 0 0 * DEC-jan *", "beginning of range (12) beyond end of range (1): DEC-jan"},
      // Only the first bad field is reported.
      {"0 99 99 * * *", "end of range (99) above maximum (59): 99"},
  };
  for (const auto& c : cases) {
    auto s = ParseCron(c.spec);
    // ASSERT ends the test here, so error() is not read from a result that holds a schedule.
    ASSERT_FALSE(s.has_value()) << c.spec;
    EXPECT_EQ(s.error().message, c.want) << c.spec;
  }
}

TEST(ParseCron, FieldsAndNames) {
  auto s = ParseCron("0,30 1-3 */6 ? jan-MAR,Dec sun,Sat");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->second, (1ull << 0) | (1ull << 30));
  // Bit n stands for the value n, so 1-3 sets bits 1, 2 and 3 and leaves bit 0 clear.
  EXPECT_EQ(s->minute, 0b1110ull);
  EXPECT_EQ(s->hour, (1ull << 0) | (1ull << 6) | (1ull << 12) | (1ull << 18));
  // "?" gives the star bit plus days 1 to 31: 31 ones, moved up by one because there is no day 0.
  EXPECT_EQ(s->dom, SpecSchedule::kStarBit | (((1ull << 31) - 1) << 1));
  EXPECT_EQ(s->month, 0b1110ull | (1ull << 12));
  EXPECT_EQ(s->dow, (1ull << 0) | (1ull << 6));
  // White space of any kind and amount separates fields.
  EXPECT_TRUE(ParseCron(" 0\t*  *\n* * *\xc2\xa0").has_value());
  // The literal is broken after \xa0 because a hex escape takes in every hex digit that follows,
  // and 'b' is one.
  EXPECT_EQ(SplitFields("a\xc2\xa0"
                        "b\xe3\x80\x80 c"),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ferrix::scheduler
