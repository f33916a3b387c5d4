#pragma once

// The export documents and the figures of the administration page, as plain
// functions of their inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "db/records.h"

namespace ferrix::web::handlers {

// Records as the export documents and the dashboard's JSON views write them:
// every field under its own name, in field order. The related user is never
// written; its place holds the empty user. Secrets and password hashes never
// leave the server this way: they are always "".
nlohmann::ordered_json UserJson(const db::User& user);
nlohmann::ordered_json ConfigJson(const db::TransferConfig& config);
nlohmann::ordered_json JobJson(const db::Job& job);

// The whole file: an indented array and a newline ("[]\n" when empty).
std::string ConfigsDocument(const std::vector<db::TransferConfig>& configs);
std::string JobsDocument(const std::vector<db::Job>& jobs);

// "2 days, 0 hours, 5 minutes", "1 hours, 30 minutes", "0 minutes".
std::string FormatUptime(int64_t elapsed_ns);

// The maintenance recommendations, or "" when there is nothing to recommend.
// A figure that could not be read is nullopt and skips its check.
struct MaintenanceFigures {
  std::optional<int64_t> database_bytes;
  std::optional<int64_t> history_rows;
  std::optional<base::Time> latest_backup;  // none: no backup at all
};
std::string MaintenanceMessage(const MaintenanceFigures& figures, const base::Time& now);

}  // namespace ferrix::web::handlers
