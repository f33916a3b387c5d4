#pragma once

#include <optional>
#include <string>

#include "components/html.h"
#include "db/rclone_config.h"
#include "db/records.h"

namespace ferrix::components {

struct ConfigFormData {
  std::optional<db::TransferConfig> Config;  // none for a new configuration
  bool IsNew = true;
  // Shown beside the kind choices while "local" is chosen: where the
  // configuration's owner may use local paths (empty: nothing to say).
  std::string LocalNote;
  // Secrets the saved remote definitions keep (an edit may leave them empty).
  db::SavedSecrets Saved;
};

// "New Configuration" or "Edit Configuration".
std::string getConfigFormTitle(const ConfigFormData& data);

// The form's Alpine data object, as the value of its x-data attribute
// (without the quotes): every field of the record (or the defaults of a new
// configuration), the secrets kept, loading, validate() and the state of the
// checks before the first run.
void getInitialData(Html& h, const db::TransferConfig* config, const db::SavedSecrets& saved = {});

// The card with the configuration form.
void ConfigForm(Html& h, const ConfigFormData& data);

}  // namespace ferrix::components
