#pragma once

// The run settings and alert routes of the job form, bound and checked apart
// from the job's other fields; the webhook secret's keeping; the test button
// and the server-wide defaults.

#include <optional>
#include <string>
#include <string_view>

#include "db/records.h"
#include "http/context.h"
#include "notify/checks.h"

namespace ferrix::web::handlers {

// What the form asked of the webhook secret, applied once the job has an id.
struct SecretChange {
  bool set = false;   // a new secret: store Value
  std::string value;  // typed or generated
  bool generated = false;
};

// Fills the alert settings of job from the posted keys "notify_on_failure",
// "notify_on_success", "notify_on_no_files", "notify_owner", "notify_emails"
// (addresses split at commas, semicolons or white space), "webhook_url",
// "webhook_secret" (empty keeps the saved one) and "webhook_secret_generate";
// an absent key leaves its field alone (the retries are the job binding's).
// Answers the refusal text, changing nothing, for a flag that does not read,
// an invalid address, a webhook URL that is not allowed or an unfit secret.
// Why a typed webhook secret cannot be used (length, spaces, control
// characters), or nullopt.
std::optional<std::string> CheckSecretText(std::string_view secret);

std::optional<std::string> BindRunSettings(http::Context& c, db::Job& job,
                                           const notify::ServerSelf& self, SecretChange& secret);

}  // namespace ferrix::web::handlers
