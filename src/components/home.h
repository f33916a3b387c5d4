#pragma once

#include "components/html.h"

namespace ferrix::components {

// The welcome page for visitors who are not signed in. It shows no data.
void Home(Html& h);

}  // namespace ferrix::components
