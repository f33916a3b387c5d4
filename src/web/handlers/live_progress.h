#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "components/run_status.h"

namespace ferrix::web::handlers {

// What a run under way has done so far, from the scheduler's live view;
// nothing when the run is not under way in this process.
std::optional<components::RunProgressView> LiveProgress(uint64_t history_id);

// The same as JSON ({"FilesTotal": ..., "CurrentFile": ...}), null when the
// run is not under way.
nlohmann::ordered_json LiveProgressJson(uint64_t history_id);

}  // namespace ferrix::web::handlers
