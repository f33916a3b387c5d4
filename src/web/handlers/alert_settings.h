#pragma once

// The run settings and alert routes of the job form, bound and checked apart
// from the job's other fields; the webhook secret's keeping; the test button
// and the server-wide defaults.

#include <optional>
#include <string>

#include "db/records.h"
#include "http/context.h"
#include "notify/checks.h"

namespace ferrix::web::handlers {

inline constexpr int64_t kMaxRetries = 10;
inline constexpr int64_t kMaxRetryDelaySeconds = 3600;

// What the form asked of the webhook secret, applied once the job has an id.
struct SecretChange {
  bool set = false;   // a new secret: store Value
  std::string value;  // typed or generated
  bool generated = false;
};

// Fills the run settings of job from the posted keys "retries",
// "retry_delay_seconds", "notify_on_failure", "notify_on_success",
// "notify_on_no_files", "notify_owner", "notify_emails" (addresses split at
// commas, semicolons or white space), "webhook_url", "webhook_secret" (empty
// keeps the saved one) and "webhook_secret_generate"; an absent key leaves its
// field alone. Answers the refusal text, changing nothing, for a value out of
// range, an invalid address or a webhook URL that is not allowed.
std::optional<std::string> BindRunSettings(http::Context& c, db::Job& job,
                                           const notify::ServerSelf& self, SecretChange& secret);

}  // namespace ferrix::web::handlers
