#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "components/html.h"

namespace ferrix::components {

// The server-wide alert routes, for jobs that name none of their own.
struct AlertDefaultsData {
  std::vector<std::string> Emails;
  std::string WebhookURL;
  bool HasSecret = false;  // the secret itself is never shown again
};

// The "Default alert routes" card of the admin page.
void AlertDefaults(Html& h, const AlertDefaultsData& data);

// What saving the card answers: saved (with a new secret shown this once) or
// the refusal.
void AlertDefaultsSaved(Html& h, std::string_view new_secret);
void AlertDefaultsRefused(Html& h, std::string_view message);

}  // namespace ferrix::components
