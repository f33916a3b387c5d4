#pragma once

// The export documents and the figures of the administration page, as plain
// functions of their inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "db/records.h"

namespace ferrix::web::handlers {

// Records as the export documents and the dashboard's JSON views write them:
// every field under its own name, in field order. The related user is never
// written; its place holds the empty user. Secrets and password hashes never
// leave the server this way: they are always "".
// The Write* forms write the same straight into a sink (JSON text or a tree).
nlohmann::ordered_json UserJson(const db::User& user);
nlohmann::ordered_json ConfigJson(const db::TransferConfig& config);
nlohmann::ordered_json JobJson(const db::Job& job);
void WriteUserJson(base::JsonSink& out, const db::User& user);
void WriteConfigJson(base::JsonSink& out, const db::TransferConfig& config);
void WriteJobJson(base::JsonSink& out, const db::Job& job);
// RFC 3339 with nanoseconds; null for an absent optional time.
void WriteTimeJson(base::JsonSink& out, const base::Time& t);
void WriteTimeJson(base::JsonSink& out, const std::optional<base::Time>& t);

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
