#include "web/handlers/exports.h"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/layout.h"
#include "db/config_fields.h"

namespace ferrix::web::handlers {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kNanosPerMinute = 60'000'000'000LL;
constexpr int64_t kLargeDatabaseBytes = 104857600;  // 100 MiB
constexpr int64_t kManyHistoryRows = 1000;
constexpr int64_t kBackupMaxAgeNs = 7LL * 24 * 3600 * 1'000'000'000LL;
constexpr int64_t kNanosPerDay = 24LL * 3600 * 1'000'000'000LL;

ordered_json TimeJson(const base::Time& t) { return base::FormatRFC3339Nano(t); }

ordered_json TimeJson(const std::optional<base::Time>& t) {
  return t ? TimeJson(*t) : ordered_json(nullptr);
}

std::string Document(const ordered_json& array) { return base::WriteJson(array, 2) + "\n"; }

}  // namespace

ordered_json UserJson(const db::User& u) {
  ordered_json j;
  j["ID"] = u.ID;
  j["Email"] = u.Email;
  j["PasswordHash"] = "";
  j["IsAdmin"] = u.IsAdmin;
  j["LastPasswordChange"] = TimeJson(u.LastPasswordChange);
  j["FailedLoginAttempts"] = u.FailedLoginAttempts;
  j["AccountLocked"] = u.AccountLocked;
  j["LockoutUntil"] = TimeJson(u.LockoutUntil);
  j["Theme"] = u.Theme;
  j["CreatedAt"] = TimeJson(u.CreatedAt);
  j["UpdatedAt"] = TimeJson(u.UpdatedAt);
  return j;
}

// Secrets are written empty: an export never carries them.
ordered_json ConfigJson(const db::TransferConfig& c) {
  ordered_json j;
  j["ID"] = c.ID;
  for (const db::ConfigField& f : db::kConfigFields) {
    auto& member = j[std::string(f.json)];
    if (f.secret) {
      member = "";
    } else {
      std::visit([&](auto field) { member = c.*field; }, f.member);
    }
  }
  j["CreatedBy"] = c.CreatedBy;
  j["User"] = UserJson(db::User{});
  j["CreatedAt"] = TimeJson(c.CreatedAt);
  j["UpdatedAt"] = TimeJson(c.UpdatedAt);
  return j;
}

ordered_json JobJson(const db::Job& job) {
  ordered_json j;
  j["ID"] = job.ID;
  j["Name"] = job.Name;
  j["ConfigID"] = job.ConfigID;
  j["Config"] = ConfigJson(job.Config);
  j["Schedule"] = job.Schedule;
  j["Enabled"] = job.Enabled;
  j["TimeLimitSeconds"] = job.TimeLimitSeconds;
  j["LastRun"] = TimeJson(job.LastRun);
  j["NextRun"] = TimeJson(job.NextRun);
  j["CreatedBy"] = job.CreatedBy;
  j["User"] = UserJson(db::User{});
  j["CreatedAt"] = TimeJson(job.CreatedAt);
  j["UpdatedAt"] = TimeJson(job.UpdatedAt);
  return j;
}

std::string ConfigsDocument(const std::vector<db::TransferConfig>& configs) {
  ordered_json array = ordered_json::array();
  for (const auto& c : configs) array.push_back(ConfigJson(c));
  return Document(array);
}

std::string JobsDocument(const std::vector<db::Job>& jobs) {
  ordered_json array = ordered_json::array();
  for (const auto& j : jobs) array.push_back(JobJson(j));
  return Document(array);
}

std::string FormatUptime(int64_t elapsed_ns) {
  const int64_t minutes_total = elapsed_ns / kNanosPerMinute;
  const int64_t days = minutes_total / (24 * 60);
  const int64_t hours = minutes_total / 60 % 24;
  const int64_t minutes = minutes_total % 60;
  const auto count = [](int64_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (days >= 1) {
    return fmt::format("{}, {}, {}", count(days, "day"), count(hours, "hour"),
                       count(minutes, "minute"));
  }
  if (hours >= 1) return fmt::format("{}, {}", count(hours, "hour"), count(minutes, "minute"));
  return count(minutes, "minute");
}

std::string MaintenanceMessage(const MaintenanceFigures& f, const base::Time& now) {
  std::vector<std::string> lines;
  if (f.database_bytes && *f.database_bytes > kLargeDatabaseBytes) {
    lines.emplace_back("Database size is large (>100MB). Consider running vacuum to optimize.");
  }
  if (f.history_rows && *f.history_rows > kManyHistoryRows) {
    lines.push_back(fmt::format("Job history contains {} records. Consider clearing old records.",
                                *f.history_rows));
  }
  if (!f.latest_backup) {
    lines.emplace_back("No database backups found. Consider creating a backup.");
  } else if (const int64_t age = now.Sub(*f.latest_backup); age > kBackupMaxAgeNs) {
    lines.push_back(fmt::format("Last backup is {} days old. Consider creating a new backup.",
                                age / kNanosPerDay));
  }
  if (lines.empty()) return "";
  std::string out = "Maintenance Recommendations:";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

}  // namespace ferrix::web::handlers
