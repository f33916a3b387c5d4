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

}  // namespace ferrix::base
