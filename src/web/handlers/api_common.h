#pragma once
// Pieces the JSON interface's areas share: answers with one named member, and
// the refusals every endpoint words the same way.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "web/handlers/request.h"

#include "db/records.h"
#include "http/context.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::web::handlers {

// The record the path id names, read by `load` (a store getter taking the
// id); otherwise the answer is written: 404 with `not_found` for an id that
// is not a number or names nothing, 500 "Failed to load <what>: ..." when
// the store fails (a failing store is not the same as a missing record).
template <class Load>
auto LoadFromPath(http::Context& c, Load load, std::string_view not_found, std::string_view what)
    -> std::optional<typename decltype(load(uint64_t{}))::value_type> {
  const auto id = PathID(c);
  if (!id) {
    JSONError(c, 404, not_found);
    return std::nullopt;
  }
  auto record = load(*id);
  if (!record) {
    if (record.error().Is(base::ErrorCode::kNotFound)) {
      JSONError(c, 404, not_found);
    } else {
      JSONError(c, 500, fmt::format("Failed to load {}: {}", what, record.error().message));
    }
    return std::nullopt;
  }
  return std::move(*record);
}

// {"<member>": value} with the interface's escaping.
void JSONAnswer(http::Context& c, int status, std::string_view member,
                nlohmann::ordered_json value);

// The job named by the path id, when the caller may touch it; otherwise the
// answer (404 "Job not found", 403 "You do not have permission to <verb> this
// job", 500 on a store failure) is already written.
std::optional<db::Job> LookUpAPIJob(http::Context& c, db::DB& store, std::string_view verb);

// "Invalid request data: <why>" with status 400.
void InvalidRequest(http::Context& c, std::string_view why);

}  // namespace ferrix::web::handlers
