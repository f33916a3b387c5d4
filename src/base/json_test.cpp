#include "base/json.h"

#include <gtest/gtest.h>

namespace ferrix::base {
namespace {

TEST(WriteJson, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"quote\" back\\ nl\n tab\t", R"("quote\" back\\ nl\n tab\t")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(WriteJson, IndentAndOrder) {
  nlohmann::ordered_json v;
  v["b"] = 1;
  v["a"] = nlohmann::ordered_json::array({true, nullptr});
  v["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(WriteJson(v, 2),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {}\n}");
  nlohmann::json sorted = {{"message", "x"}, {"error", "y"}};
  EXPECT_EQ(WriteJson(sorted), R"({"error":"y","message":"x"})");
}

}  // namespace
}  // namespace ferrix::base
