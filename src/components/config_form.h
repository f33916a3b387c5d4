#pragma once

#include <optional>
#include <string>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

struct ConfigFormData {
  std::optional<db::TransferConfig> Config;  // none for a new configuration
  bool IsNew = true;
  // Shown beside the kind choices while "local" is chosen: where the
  // configuration's owner may use local paths (empty: nothing to say).
  std::string LocalNote;
};

// "New Configuration" or "Edit Configuration".
std::string getConfigFormTitle(const ConfigFormData& data);

// The form's Alpine data object, as the value of its x-data attribute
// (without the quotes): every field of the record (or the defaults of a new
// configuration), loading and validate().
void getInitialData(Html& h, const db::TransferConfig* config);

// The card with the configuration form.
void ConfigForm(Html& h, const ConfigFormData& data);

}  // namespace ferrix::components
