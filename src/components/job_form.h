#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// The form for a new job (IsNew, Job empty) or an existing one. Configs are
// the configurations offered in the choice list.
struct JobFormData {
  db::Job Job;
  std::vector<db::TransferConfig> Configs;
  bool IsNew = false;
  bool HasWebhookSecret = false;  // a secret is saved (never shown again)
  // An existing job's run under way (0: none): the form offers to cancel it.
  std::uint64_t RunningRunID = 0;
};

// Page title: "New Job" / "Edit Job".
std::string getJobFormTitle(const JobFormData& data);
// Heading of the form card: "Create New Job" / "Edit Job".
std::string getJobTitle(const JobFormData& data);
// The Alpine data object of the form, before attribute escaping.
std::string getJobInitialData(const JobFormData& data);

void JobForm(Html& h, const JobFormData& data);

}  // namespace ferrix::components
