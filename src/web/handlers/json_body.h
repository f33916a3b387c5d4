#pragma once
// Reading JSON request bodies the way a Go client expects its structs to be
// read: keys matched whatever their letter case, unknown keys ignored, null
// leaving a field as it was, and a value of the wrong JSON type refusing the
// whole body. Shared by the codecs of every API record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace ferrix::web::handlers {

// The body as one JSON object; nothing but white space may follow it.
base::Result<nlohmann::ordered_json> ParseObject(std::string_view body);

// A non-null value into a field of that type; the error names the field.
base::Status ReadText(const nlohmann::ordered_json& v, std::string_view field, std::string& out);
base::Status ReadBool(const nlohmann::ordered_json& v, std::string_view field, bool& out);
base::Status ReadInt(const nlohmann::ordered_json& v, std::string_view field, int64_t& out);
base::Status ReadUint(const nlohmann::ordered_json& v, std::string_view field, uint64_t& out);
base::Status ReadTime(const nlohmann::ordered_json& v, std::string_view field, base::Time& out);

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<base::Time> ParseRFC3339(std::string_view s);

// RFC 3339 text of a time, null for an absent one.
nlohmann::ordered_json TimeAnswer(const base::Time& t);
nlohmann::ordered_json TimeAnswer(const std::optional<base::Time>& t);

}  // namespace ferrix::web::handlers
