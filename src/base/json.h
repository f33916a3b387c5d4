#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrix::base {

// JSON text as Go's encoder writes it: "<", ">", "&", U+2028 and U+2029 as
// \u003c-style escapes, invalid UTF-8 replaced by \ufffd, object keys in the
// order of the value (nlohmann::json sorts them, ordered_json keeps insertion
// order). indent < 0 writes compact text; otherwise that many spaces per level.
std::string WriteJson(const nlohmann::json& value, int indent = -1);
std::string WriteJson(const nlohmann::ordered_json& value, int indent = -1);

// A JSON string literal (with quotes) in the same escaping.
std::string JsonQuote(std::string_view text);

// Where a value is written member by member: straight into JSON text
// (JsonWriter) or into a tree (JsonTreeWriter). Keys go before each member's
// value inside an object; the caller keeps the nesting right.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual JsonSink& BeginObject() = 0;
  virtual JsonSink& EndObject() = 0;
  virtual JsonSink& BeginArray() = 0;
  virtual JsonSink& EndArray() = 0;
  virtual JsonSink& Key(std::string_view key) = 0;
  virtual JsonSink& String(std::string_view value) = 0;
  virtual JsonSink& Int(int64_t value) = 0;
  virtual JsonSink& Uint(uint64_t value) = 0;
  virtual JsonSink& Bool(bool value) = 0;
  virtual JsonSink& Null() = 0;
  // A value already held as a tree.
  virtual JsonSink& Tree(const nlohmann::ordered_json& value) = 0;
};

// Compact JSON text appended to a string as it is written, byte for byte
// what WriteJson gives for the same tree; no tree is built.
class JsonWriter final : public JsonSink {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter& BeginObject() override;
  JsonWriter& EndObject() override;
  JsonWriter& BeginArray() override;
  JsonWriter& EndArray() override;
  JsonWriter& Key(std::string_view key) override;
  JsonWriter& String(std::string_view value) override;
  JsonWriter& Int(int64_t value) override;
  JsonWriter& Uint(uint64_t value) override;
  JsonWriter& Bool(bool value) override;
  JsonWriter& Null() override;
  JsonWriter& Tree(const nlohmann::ordered_json& value) override;

 private:
  void BeforeValue();
  std::string& out_;
  bool first_ = true;   // nothing written yet in the open object or array
  bool keyed_ = false;  // a key was written and waits for its value
};

// The same calls building an ordered_json tree (for what needs a tree: a
// comparison, an indented document). The tree's destructor may allocate
// while it frees; a failure there ends the process, as for any tree.
// NOLINTNEXTLINE(bugprone-exception-escape)
class JsonTreeWriter final : public JsonSink {
 public:
  JsonTreeWriter& BeginObject() override;
  JsonTreeWriter& EndObject() override;
  JsonTreeWriter& BeginArray() override;
  JsonTreeWriter& EndArray() override;
  JsonTreeWriter& Key(std::string_view key) override;
  JsonTreeWriter& String(std::string_view value) override;
  JsonTreeWriter& Int(int64_t value) override;
  JsonTreeWriter& Uint(uint64_t value) override;
  JsonTreeWriter& Bool(bool value) override;
  JsonTreeWriter& Null() override;
  JsonTreeWriter& Tree(const nlohmann::ordered_json& value) override;
  nlohmann::ordered_json Take() { return std::move(root_); }

 private:
  nlohmann::ordered_json& Place(nlohmann::ordered_json value);
  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
};

// An object key folded for matching it against a field name whatever its
// letter case: ASCII letters lowered, and the two non-ASCII letters that fold
// onto ASCII ones (U+017F long s, U+212A Kelvin sign) turned into "s" and "k".
// Other bytes stay, so such a key never equals an ASCII field name.
std::string FoldKey(std::string_view key);

// "an object", "an array", "a string", "a boolean", "a number" or "null", for
// error texts about a value of the wrong type.
std::string_view JsonKindName(nlohmann::json::value_t type);

}  // namespace ferrix::base
