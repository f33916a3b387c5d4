#pragma once

#include <string>
#include <string_view>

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

// An object key folded for matching it against a field name whatever its
// letter case: ASCII letters lowered, and the two non-ASCII letters that fold
// onto ASCII ones (U+017F long s, U+212A Kelvin sign) turned into "s" and "k".
// Other bytes stay, so such a key never equals an ASCII field name.
std::string FoldKey(std::string_view key);

// "an object", "an array", "a string", "a boolean", "a number" or "null", for
// error texts about a value of the wrong type.
std::string_view JsonKindName(nlohmann::json::value_t type);

}  // namespace ferrix::base
