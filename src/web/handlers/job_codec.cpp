/*
 * Turns a JSON request body into changes on a job, and a job into the JSON of an answer. DecodeJob
 * walks the body's members and looks each key up in one table, whose entries check the value and
 * then store it or drop it. The entries write to a copy of the job and to a set of flags, and both
 * reach the caller only once the whole body has passed. JobAnswerJson writes the same names the
 * table knows, so a field added to one side normally needs its counterpart on the other.
 */
#include "web/handlers/job_codec.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "notify/checks.h"
#include "web/handlers/json_body.h"

namespace ferrix::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// A time the body may carry but never sets: checked, then dropped.
base::Status CheckTime(const Json& v, std::string_view field) {
  base::Time ignored;
  return ReadTime(v, field, ignored);
}

// A whole number from low to high, or the field's refusal.
base::Status ReadInRange(const Json& v, std::string_view field, int64_t low, int64_t high,
                         int64_t& out) {
  // Read into a local so that out keeps its value when the type or the range is wrong. Both ends
  // are accepted: with 0 to 10, 10 passes and 11 is refused.
  int64_t n = 0;
  if (auto st = ReadInt(v, field, n); !st) return st;
  if (n < low || n > high) {
    return base::Err("{}: must be a whole number from {} to {}", field, low, high);
  }
  out = n;
  return {};
}

// A list of alert addresses, each one checked.
base::Status ReadAddresses(const Json& v, db::Job& job) {
  if (!v.is_array()) return base::Err("NotifyEmails: must be a list of e-mail addresses");
  // Built aside and swapped in at the end: one bad entry refuses the whole list, and an empty
  // array clears the job's addresses. The body's list replaces the old one rather than adding to
  // it, and repeated addresses are kept.
  std::vector<std::string> out;
  for (const Json& item : v) {
    if (!item.is_string()) return base::Err("NotifyEmails: must be a list of e-mail addresses");
    const std::string address = item.get<std::string>();
    if (auto st = notify::CheckAlertAddress(address); !st) {
      return base::Err("NotifyEmails: {}", st.error().message);
    }
    out.push_back(address);
  }
  job.NotifyEmails = std::move(out);
  return {};
}

// One key a body may carry, with the step that checks its value. The step gets the job and the
// flags but may leave both alone, as the entries for read-only fields do.
struct JobField {
  std::string_view name;
  std::function<base::Status(const Json&, db::Job&, JobKeys&)> read;
};

// Fields a body sets, then those it may carry (an answer sent back) but never sets.
const std::vector<JobField>& JobFields() {
  // Built on the first call and never changed afterwards, so the pointers FindJobField returns
  // stay valid. The names are views of string literals, which outlive the table.
  static const std::vector<JobField> fields = {
      {"Name",
       [](const Json& v, db::Job& j, JobKeys& k) {
         // Set before the value is read; this is harmless on a refusal, since DecodeJob then drops
         // the flags along with the copy.
         k.name = true;
         return ReadText(v, "Name", j.Name);
       }},
      {"ConfigID",
       [](const Json& v, db::Job& j, JobKeys& k) {
         k.config_id = true;
         return ReadUint(v, "ConfigID", j.ConfigID);
       }},
      {"Schedule",
       [](const Json& v, db::Job& j, JobKeys& k) {
         k.schedule = true;
         return ReadText(v, "Schedule", j.Schedule);
       }},
      {"Enabled",
       [](const Json& v, db::Job& j, JobKeys& k) {
         k.enabled = true;
         return ReadBool(v, "Enabled", j.Enabled);
       }},
      {"TimeLimitSeconds",
       [](const Json& v, db::Job& j, JobKeys&) {
         return ReadInRange(v, "TimeLimitSeconds", 1, db::kMaxTimeLimitSeconds, j.TimeLimitSeconds);
       }},
      {"Retries",
       [](const Json& v, db::Job& j, JobKeys&) {
         // Zero is a valid count here, while the time limit and the retry delay start at 1.
         return ReadInRange(v, "Retries", 0, db::kMaxRetries, j.Retries);
       }},
      {"RetryDelaySeconds",
       [](const Json& v, db::Job& j, JobKeys&) {
         return ReadInRange(v, "RetryDelaySeconds", 1, db::kMaxRetryDelaySeconds,
                            j.RetryDelaySeconds);
       }},
      {"NotifyOnFailure",
       [](const Json& v, db::Job& j, JobKeys&) {
         return ReadBool(v, "NotifyOnFailure", j.NotifyOnFailure);
       }},
      {"NotifyOnSuccess",
       [](const Json& v, db::Job& j, JobKeys&) {
         return ReadBool(v, "NotifyOnSuccess", j.NotifyOnSuccess);
       }},
      {"NotifyOnNoFiles",
       [](const Json& v, db::Job& j, JobKeys&) {
         return ReadBool(v, "NotifyOnNoFiles", j.NotifyOnNoFiles);
       }},
      {"NotifyOwner", [](const Json& v, db::Job& j,
                         JobKeys&) { return ReadBool(v, "NotifyOwner", j.NotifyOwner); }},
      {"NotifyEmails", [](const Json& v, db::Job& j, JobKeys&) { return ReadAddresses(v, j); }},
      {"WebhookURL",
       [](const Json& v, db::Job& j, JobKeys&) { return ReadText(v, "WebhookURL", j.WebhookURL); }},
      // Write-only: kept apart from the store by the caller, never answered.
      {"WebhookSecret",
       [](const Json& v, db::Job& j, JobKeys& k) {
         // Tells the caller that the body named the secret, which the job's text alone cannot
         // show.
         k.webhook_secret = true;
         return ReadText(v, "WebhookSecret", j.WebhookSecret);
       }},
      {"ID",
       [](const Json& v, db::Job&, JobKeys&) {
         // The number goes into a local and is lost: "ID": 99 leaves job 7 as job 7, while "ID":
         // "7" refuses the body for its type.
         uint64_t ignored = 0;
         return ReadUint(v, "ID", ignored);
       }},
      {"CreatedBy",
       [](const Json& v, db::Job&, JobKeys&) {
         uint64_t ignored = 0;
         return ReadUint(v, "CreatedBy", ignored);
       }},
      {"LastRun", [](const Json& v, db::Job&, JobKeys&) { return CheckTime(v, "LastRun"); }},
      {"NextRun", [](const Json& v, db::Job&, JobKeys&) { return CheckTime(v, "NextRun"); }},
      {"CreatedAt", [](const Json& v, db::Job&, JobKeys&) { return CheckTime(v, "CreatedAt"); }},
      {"UpdatedAt", [](const Json& v, db::Job&, JobKeys&) { return CheckTime(v, "UpdatedAt"); }},
  };
  return fields;
}

const JobField* FindJobField(std::string_view key) {
  // Both sides are folded before comparing, so "SCHEDULE" finds "Schedule". An unknown key gives
  // null, which DecodeJob skips.
  const std::string folded = base::FoldKey(key);
  for (const JobField& f : JobFields()) {
    if (base::FoldKey(f.name) == folded) return &f;
  }
  return nullptr;
}

}  // namespace

base::Status DecodeJob(std::string_view body, db::Job& job, JobKeys* present) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  // Decoded onto a copy: a refused body leaves the job as it was.
  db::Job out = job;
  JobKeys keys;
  // Keys that differ only in case are separate members here and both are applied, so the later one
  // wins: "name": "a" followed by "NAME": "b" leaves "b".
  for (const auto& [key, value] : doc->items()) {
    const JobField* f = FindJobField(key);
    // A null counts as an absent key: it neither clears the field nor sets its flag, and its type
    // is not checked.
    if (!f || value.is_null()) continue;
    if (auto st = f->read(value, out, keys); !st) return st;
  }
  job = std::move(out);
  // Replaces the caller's flags as a whole, and only on success; after a refusal they still hold
  // what they held before.
  if (present) *present = keys;
  return {};
}

Json JobAnswerJson(const db::Job& job) {
  // An ordered object keeps insertion order, so the assignments below fix the order of members in
  // the answer.
  Json j = Json::object();
  j["ID"] = job.ID;
  j["Name"] = job.Name;
  j["ConfigID"] = job.ConfigID;
  j["Schedule"] = job.Schedule;
  j["Enabled"] = job.Enabled;
  j["TimeLimitSeconds"] = job.TimeLimitSeconds;
  j["Retries"] = job.Retries;
  j["RetryDelaySeconds"] = job.RetryDelaySeconds;
  j["NotifyOnFailure"] = job.NotifyOnFailure;
  j["NotifyOnSuccess"] = job.NotifyOnSuccess;
  j["NotifyOnNoFiles"] = job.NotifyOnNoFiles;
  j["NotifyOwner"] = job.NotifyOwner;
  j["NotifyEmails"] = job.NotifyEmails;
  j["WebhookURL"] = job.WebhookURL;
  j["WebhookSecret"] = "";  // write-only
  j["LastRun"] = TimeAnswer(job.LastRun);
  j["NextRun"] = TimeAnswer(job.NextRun);
  j["CreatedBy"] = job.CreatedBy;
  j["CreatedAt"] = TimeAnswer(job.CreatedAt);
  j["UpdatedAt"] = TimeAnswer(job.UpdatedAt);
  return j;
}

}  // namespace ferrix::web::handlers
