#pragma once

#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

struct ConfigsData {
  std::vector<db::TransferConfig> Configs;  // shown in this order
};

// The list of transfer configurations with edit and delete buttons, or the
// empty-state card.
void Configs(Html& h, const ConfigsData& data);

}  // namespace ferrix::components
