#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "components/html.h"

namespace ferrix::components {

// What the job form shows under the schedule as it is typed.
struct ScheduleHelpData {
  std::string Expression;
  std::string Words;             // the expression in plain words
  std::string Error;             // the parser's message, when it does not parse
  std::vector<base::Time> Next;  // the next firings, in the server's time zone
};

// The live reading of a schedule (the target of the form's schedule input),
// with the note on five and six fields.
void ScheduleHelp(Html& h, const ScheduleHelpData& data);

}  // namespace ferrix::components
