#pragma once

#include <cstdint>
#include <string_view>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// The "Run settings" section of the job form: retries and their delay, and
// who hears of a run's end (outcomes, owner, extra addresses, webhook and its
// write-only secret), with the "Test notification" button. has_secret: the
// job has a webhook secret saved (it is never shown again).
void JobRunSettings(Html& h, const db::Job& job, bool is_new, bool has_secret);

// The page shown once after a webhook secret was set: the only time it is shown.
void WebhookSecretShown(Html& h, const db::Job& job, std::string_view secret, bool generated);

}  // namespace ferrix::components
