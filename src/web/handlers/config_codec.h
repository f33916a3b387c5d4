#pragma once
// A configuration read from a posted form or a JSON body, and the JSON the
// API answers with. All three walk the field list (db/config_fields.h).
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/records.h"
#include "http/context.h"

namespace ferrix::web::handlers {

// Fills config from the posted form keys; absent keys leave their fields as
// they are. A value that does not convert fails the whole binding and leaves
// config untouched.
base::Status BindConfigForm(http::Context& c, db::TransferConfig& config);

// Applies the members of a request object to the record, in document order.
base::Status DecodeConfig(std::string_view body, db::TransferConfig& config);

// The record as the API shows it: passwords and secret keys empty.
nlohmann::ordered_json ConfigAnswerJson(const db::TransferConfig& config);

}  // namespace ferrix::web::handlers
