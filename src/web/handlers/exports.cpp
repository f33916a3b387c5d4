/*
 * Turns database records into JSON and builds two texts for the administration page, the uptime
 * and the maintenance advice. Each record has one Write function that emits its keys to a sink; a
 * job's writer calls the config's, which calls the user's. The tree forms run the same writers
 * into a JsonTreeWriter, and the documents collect those trees in an array, so a field changed in
 * a writer changes in every output. Nothing here keeps state between calls.
 */
#include "web/handlers/exports.h"

#include <string>
#include <type_traits>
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

std::string Document(const ordered_json& array) { return base::WriteJson(array, 2) + "\n"; }

}  // namespace

void WriteUserJson(base::JsonSink& o, const db::User& u) {
  o.BeginObject();
  o.Key("ID").Uint(u.ID);
  o.Key("Email").String(u.Email);
  // The key stays so that the record keeps its full set of fields, but u.PasswordHash is never
  // read.
  o.Key("PasswordHash").String("");
  o.Key("IsAdmin").Bool(u.IsAdmin);
  o.Key("LastPasswordChange");
  WriteTimeJson(o, u.LastPasswordChange);
  o.Key("FailedLoginAttempts").Int(u.FailedLoginAttempts);
  o.Key("AccountLocked").Bool(u.AccountLocked);
  o.Key("LockoutUntil");
  WriteTimeJson(o, u.LockoutUntil);
  o.Key("Theme").String(u.Theme);
  o.Key("CreatedAt");
  WriteTimeJson(o, u.CreatedAt);
  o.Key("UpdatedAt");
  WriteTimeJson(o, u.UpdatedAt);
  o.EndObject();
}

// Secrets are written empty: an export never carries them.
void WriteConfigJson(base::JsonSink& o, const db::TransferConfig& c) {
  o.BeginObject();
  o.Key("ID").Uint(c.ID);
  // The table decides which settings are written, under what key and in what order.
  for (const db::ConfigField& f : db::kConfigFields) {
    o.Key(f.json);
    if (f.secret) {
      o.String("");
      continue;
    }
    // f.member holds one of several pointer-to-member types; visit picks the actual one, and
    // c.*field reads that setting from this config.
    std::visit(
        [&](auto field) {
          const auto& v = c.*field;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            o.String(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            // Needs its own branch: in the last one a bool would be written as the number 0 or 1.
            // That last branch takes every type other than string and bool as an integer.
            o.Bool(v);
          } else {
            o.Int(v);
          }
        },
        f.member);
  }
  o.Key("CreatedBy").Uint(c.CreatedBy);
  o.Key("User");
  WriteUserJson(o, db::User{});
  o.Key("CreatedAt");
  WriteTimeJson(o, c.CreatedAt);
  o.Key("UpdatedAt");
  WriteTimeJson(o, c.UpdatedAt);
  o.EndObject();
}

void WriteJobJson(base::JsonSink& o, const db::Job& job) {
  o.BeginObject();
  o.Key("ID").Uint(job.ID);
  o.Key("Name").String(job.Name);
  o.Key("ConfigID").Uint(job.ConfigID);
  o.Key("Config");
  WriteConfigJson(o, job.Config);
  o.Key("Schedule").String(job.Schedule);
  o.Key("Enabled").Bool(job.Enabled);
  o.Key("TimeLimitSeconds").Int(job.TimeLimitSeconds);
  o.Key("LastRun");
  WriteTimeJson(o, job.LastRun);
  o.Key("NextRun");
  WriteTimeJson(o, job.NextRun);
  o.Key("CreatedBy").Uint(job.CreatedBy);
  o.Key("User");
  WriteUserJson(o, db::User{});
  o.Key("CreatedAt");
  WriteTimeJson(o, job.CreatedAt);
  o.Key("UpdatedAt");
  WriteTimeJson(o, job.UpdatedAt);
  o.EndObject();
}

void WriteTimeJson(base::JsonSink& o, const base::Time& t) { o.String(base::FormatRFC3339Nano(t)); }

void WriteTimeJson(base::JsonSink& o, const std::optional<base::Time>& t) {
  if (t) {
    // Dereferencing selects the overload for a plain base::Time; passing t itself would call this
    // function again without end.
    WriteTimeJson(o, *t);
  } else {
    o.Null();
  }
}

namespace {

// Lets the tree forms share the sink writers, so the two cannot drift apart in fields or order.
template <class Record>
ordered_json AsTree(void (*write)(base::JsonSink&, const Record&), const Record& record) {
  base::JsonTreeWriter tree;
  write(tree, record);
  return tree.Take();
}

}  // namespace

ordered_json UserJson(const db::User& u) { return AsTree(&WriteUserJson, u); }
ordered_json ConfigJson(const db::TransferConfig& c) { return AsTree(&WriteConfigJson, c); }
ordered_json JobJson(const db::Job& job) { return AsTree(&WriteJobJson, job); }

std::string ConfigsDocument(const std::vector<db::TransferConfig>& configs) {
  // Starts as an explicit array because a default ordered_json is null, which is what an empty
  // list would otherwise give.
  ordered_json array = ordered_json::array();
  for (const auto& c : configs) array.push_back(ConfigJson(c));
  return Document(array);
}

std::string JobsDocument(const std::vector<db::Job>& jobs) {
  ordered_json array = ordered_json::array();
  for (const auto& j : jobs) array.push_back(JobJson(j));
  return Document(array);
}

// Works in whole minutes, dropping the rest, so 59 seconds gives "0 minutes". For 2945 minutes:
// 2945 / 1440 = 2 days, 2945 / 60 = 49 and 49 % 24 = 1 hour, 2945 % 60 = 5, giving "2 days, 1
// hour, 5 minutes".
std::string FormatUptime(int64_t elapsed_ns) {
  const int64_t minutes_total = elapsed_ns / kNanosPerMinute;
  const int64_t days = minutes_total / (24 * 60);
  const int64_t hours = minutes_total / 60 % 24;
  const int64_t minutes = minutes_total % 60;
  const auto count = [](int64_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  // Once there is a day, the hours are shown even when they are 0.
  if (days >= 1) {
    return fmt::format("{}, {}, {}", count(days, "day"), count(hours, "hour"),
                       count(minutes, "minute"));
  }
  if (hours >= 1) return fmt::format("{}, {}", count(hours, "hour"), count(minutes, "minute"));
  return count(minutes, "minute");
}

std::string MaintenanceMessage(const MaintenanceFigures& f, const base::Time& now) {
  std::vector<std::string> lines;
  // Limits are exclusive: exactly 104857600 bytes, or 1000 rows below, brings no advice.
  if (f.database_bytes && *f.database_bytes > kLargeDatabaseBytes) {
    lines.emplace_back("Database size is large (>100MB). Consider running vacuum to optimize.");
  }
  if (f.history_rows && *f.history_rows > kManyHistoryRows) {
    lines.push_back(fmt::format("Job history contains {} records. Consider clearing old records.",
                                *f.history_rows));
  }
  // Unlike the two figures above, an empty value here produces advice instead of skipping the
  // check.
  if (!f.latest_backup) {
    lines.emplace_back("No database backups found. Consider creating a backup.");
  } else if (const int64_t age = now.Sub(*f.latest_backup); age > kBackupMaxAgeNs) {
    // Whole days, rounded down: a backup 7 days and 1 hour old is past the limit and is reported
    // as 7 days old.
    lines.push_back(fmt::format("Last backup is {} days old. Consider creating a new backup.",
                                age / kNanosPerDay));
  }
  // Returns before the heading is added, so it never appears without a line under it.
  if (lines.empty()) return "";
  std::string out = "Maintenance Recommendations:";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

}  // namespace ferrix::web::handlers
