/*
 * Looks up a run by its history id among the scheduler's live runs and copies its counters into
 * the view the components take; the JSON form is built from that same view, so both agree on when
 * a run is absent.
 */
#include "web/handlers/live_progress.h"

#include "scheduler/live_runs.h"

namespace ferrix::web::handlers {

std::optional<components::RunProgressView> LiveProgress(uint64_t history_id) {
  const auto p = scheduler::ServerLiveRuns().Get(history_id);
  if (!p) return std::nullopt;
  return components::RunProgressView{.FilesTotal = p->FilesTotal,
                                     .FilesDone = p->FilesDone,
                                     .FilesFailed = p->FilesFailed,
                                     .BytesDone = p->BytesDone,
                                     .BytesTotal = p->BytesTotal,
                                     .CurrentFile = p->CurrentFile,
                                     .BytesPerSecond = p->BytesPerSecond};
}

nlohmann::ordered_json LiveProgressJson(uint64_t history_id) {
  const auto p = LiveProgress(history_id);
  // nullptr converts to a JSON null, so the caller gets a value it can assign to a key, not an
  // empty object.
  if (!p) return nullptr;
  return nlohmann::ordered_json{
      {"FilesTotal", p->FilesTotal},        {"FilesDone", p->FilesDone},
      {"FilesFailed", p->FilesFailed},      {"BytesDone", p->BytesDone},
      {"BytesTotal", p->BytesTotal},        {"CurrentFile", p->CurrentFile},
      {"BytesPerSecond", p->BytesPerSecond}};
}

}  // namespace ferrix::web::handlers
