#pragma once
// A run of a job as the JSON interface answers it.
#include <nlohmann/json.hpp>

#include "db/records.h"

namespace ferrix::web::handlers {

// The run's own fields (times in RFC 3339, null while it has no end) and
// "JobName", the name of its job when that was loaded ("" otherwise).
nlohmann::ordered_json RunAnswerJson(const db::JobHistory& run);

}  // namespace ferrix::web::handlers
