#pragma once

#include <vector>

#include "components/html.h"
#include "components/list_scope.h"
#include "db/records.h"

namespace ferrix::components {

struct ConfigsData {
  std::vector<db::TransferConfig> Configs;  // shown in this order
  ListScope Scope;                          // with AllUsers, each configuration's User is loaded
};

// The list of transfer configurations with edit and delete buttons, or the
// empty-state card.
void Configs(Html& h, const ConfigsData& data);

}  // namespace ferrix::components
