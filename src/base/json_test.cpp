/*
 * Checks the JSON output against literal texts for escaping, indentation and member order, then
 * checks that the different ways of writing a tree agree. Replay turns a tree into sink calls, so
 * one list of trees can test JsonWriter against WriteJson and JsonTreeWriter against the tree it
 * started from.
 */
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

// "b" is inserted before "a" to show that ordered_json keeps insertion order, while the plain json
// value moves "error" ahead of "message".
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

// Feeds a tree to a sink call by call, as a handler writing from records does.
void Replay(const nlohmann::ordered_json& v, JsonSink& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      out.BeginObject();
      for (const auto& [k, e] : v.items()) {
        out.Key(k);
        Replay(e, out);
      }
      out.EndObject();
      return;
    case nlohmann::json::value_t::array:
      out.BeginArray();
      for (const auto& e : v) Replay(e, out);
      out.EndArray();
      return;
    case nlohmann::json::value_t::string:
      out.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out.Bool(v.get<bool>());
      return;
    // The library keeps unsigned and signed integers as separate kinds; 18446744073709551615 fits
    // uint64_t alone and would be lost through Int.
    case nlohmann::json::value_t::number_unsigned:
      out.Uint(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out.Int(v.get<int64_t>());
      return;
    // A float would end up here as null, since the sink has no call for one, so the trees below
    // hold integers as their numbers.
    default:
      out.Null();
  }
}

TEST(JsonWriter, WritesWhatWriteJsonWritesForTheSameTree) {
  using OJ = nlohmann::ordered_json;
  std::string controls;
  // All 32 control bytes, used below both as a key and as a value.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<OJ> cases = {
      OJ::object(),
      OJ::array(),
      OJ{{"a", OJ::array()}, {"b", OJ::object()}, {"c", OJ::array({OJ::object(), OJ::array()})}},
      OJ{{"z", 1}, {"a", -9223372036854775807LL - 1}, {"m", 18446744073709551615ULL}},
      OJ{{"t", true}, {"f", false}, {"n", nullptr}, {"e", ""}},
      OJ{{controls, controls}, {"\"\\/", "<script>&</script>"}},
      OJ::array(
          {"\xE2\x80\xA8\xE2\x80\xA9", "Z\xC3\xBCrich \xF0\x9F\x98\x80", "\xFF\xC3(\xED\xA0\x80"}),
      OJ{{"runs", OJ::array({OJ{{"ID", 1}, {"Job", OJ{{"User", OJ{{"ID", 0}}}}}, {"End", nullptr}},
                             OJ{{"ID", 2}, {"Job", OJ::object()}, {"End", "x"}}})}},
  };
  for (const OJ& tree : cases) {
    std::string text;
    JsonWriter writer(text);
    Replay(tree, writer);
    EXPECT_EQ(text, WriteJson(tree)) << tree.dump();

    JsonTreeWriter rebuilt;
    Replay(tree, rebuilt);
    EXPECT_EQ(rebuilt.Take(), tree) << tree.dump();

    std::string via_tree;  // a tree handed to the writer as one value
    JsonWriter wrapped(via_tree);
    // The 7 after the tree shows that Tree leaves the comma state as any other value does.
    wrapped.BeginArray().Tree(tree).Int(7).EndArray();
    EXPECT_EQ(via_tree, "[" + WriteJson(tree) + ",7]");
  }
}

}  // namespace
}  // namespace ferrix::base
