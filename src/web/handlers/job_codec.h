#pragma once
// A job read from a JSON body and the JSON the API answers with. Fields keep
// their record names; the related records (Config, User) are not part of it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/records.h"

namespace ferrix::web::handlers {

// Applies the members of a request object to the job, in document order:
// "Name", "ConfigID", "Schedule", "Enabled" and the run settings
// "TimeLimitSeconds", "Retries", "RetryDelaySeconds", "NotifyOnFailure", "NotifyOnSuccess",
// "NotifyOnNoFiles", "NotifyOwner", "NotifyEmails" (each address checked), "WebhookURL" and
// "WebhookSecret" (write-only: answers show it empty). "ID", "CreatedBy", "LastRun", "NextRun",
// "CreatedAt" and "UpdatedAt" are type-checked and never taken; other keys are ignored. `present`
// (when given) learns which settable fields the body named.
struct JobKeys {
  bool name = false, config_id = false, schedule = false, enabled = false;
  bool webhook_secret = false;
};
base::Status DecodeJob(std::string_view body, db::Job& job, JobKeys* present = nullptr);

// The job's own fields, times in RFC 3339 (null when absent).
nlohmann::ordered_json JobAnswerJson(const db::Job& job);

}  // namespace ferrix::web::handlers
