#pragma once
// A run of a job as the JSON interface answers it.
#include <nlohmann/json.hpp>

#include "db/records.h"
#include "scheduler/live_runs.h"

namespace ferrix::web::handlers {

// The run's own fields (times in RFC 3339, null while it has no end) and
// "JobName", the name of its job when that was loaded ("" otherwise).
nlohmann::ordered_json RunAnswerJson(const db::JobHistory& run);

// A run under way as the engine reports it.
nlohmann::ordered_json RunProgressJson(const scheduler::RunProgress& progress);

// One file of a run and what became of it.
nlohmann::ordered_json RunFileJson(const db::JobRunFile& file);

}  // namespace ferrix::web::handlers
