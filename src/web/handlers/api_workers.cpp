// The JSON interface's worker hosts (administrators only: the route group's
// guards see to that). No answer carries a password.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "web/handlers/api_common.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/json_body.h"
#include "web/handlers/request.h"
#include "web/handlers/worker_admin.h"

namespace ferrix::web::handlers {
namespace {

// On a bad item, out keeps the texts read before it: ["a", 5] leaves "a" in out and returns an
// error. DecodeWorker then drops the whole WorkerChanges, so the partial list goes no further. An
// empty list is valid and gives a present, empty vector, unlike a missing key.
base::Status ReadTextList(const nlohmann::ordered_json& v, std::string_view field,
                          std::vector<std::string>& out) {
  if (!v.is_array()) return base::Err("{} must be a list of texts", field);
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return base::Err("{} must be a list of texts", field);
    out.push_back(item.get<std::string>());
  }
  return {};
}

// The settable keys whatever their letter case; read-only keys (State, ...)
// and unknown ones are ignored, null leaves a field as it is.
base::Result<WorkerChanges> DecodeWorker(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return std::unexpected(doc.error());
  // Each member of out is an optional that is filled only when its key is given with a value other
  // than null. SaveWorker can therefore tell "not mentioned" from "set to empty".
  WorkerChanges out;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_null()) continue;
    const std::string k = base::FoldKey(key);
    // Stays a success for keys that match no branch, which is how read-only and unknown ones get
    // through.
    base::Status st;
    if (k == "name") {
      st = ReadText(value, "Name", out.name.emplace());
    } else if (k == "url") {
      st = ReadText(value, "URL", out.url.emplace());
    } else if (k == "user") {
      st = ReadText(value, "User", out.user.emplace());
    } else if (k == "password") {
      st = ReadText(value, "Password", out.password.emplace());
    } else if (k == "cacert") {
      st = ReadText(value, "CACert", out.ca_cert.emplace());
    } else if (k == "tags") {
      st = ReadTextList(value, "Tags", out.tags.emplace());
    } else if (k == "localroots") {
      st = ReadTextList(value, "LocalRoots", out.local_roots.emplace());
    } else if (k == "maxruns") {
      st = ReadInt(value, "MaxRuns", out.max_runs.emplace());
    }
    // One bad value refuses the whole body, so a worker is never saved with only some of the
    // requested changes.
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

// Built afresh for each call from the members as they are at that moment. WorkerKeys and Workers
// go in as raw pointers that the result does not own, and each is null when its member is empty.
// Use the result within the request, as the handlers below do.
WorkerPlaces Handlers::WorkerPlacesNow() const { return {*DB, WorkerKeys.get(), Workers.get()}; }

void Handlers::HandleAPIWorkers(http::Context& c) {
  auto list = ListWorkerStatuses(WorkerPlacesNow());
  // The worker functions choose the HTTP status along with the message, so the handlers pass both
  // through unchanged.
  if (!list) return JSONError(c, list.error().status, list.error().message);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *list) out.push_back(WorkerAnswer(s));
  JSONAnswer(c, 200, "workers", std::move(out));
}

void Handlers::HandleAPIWorker(http::Context& c) {
  const auto id = PathID(c);
  // An id that cannot be read from the path gets the same 404 as a missing worker, not a 400.
  if (!id) return JSONError(c, 404, "Worker not found");
  auto s = WorkerStatusOf(WorkerPlacesNow(), *id);
  if (!s) return JSONError(c, s.error().status, s.error().message);
  JSONAnswer(c, 200, "worker", WorkerAnswer(*s));
}

void Handlers::HandleAPICreateWorker(http::Context& c) {
  auto req = DecodeWorker(c.Body());
  if (!req) return InvalidRequest(c, req.error().message);
  // Id 0 asks for a new worker, while the update handler passes the id from the path. The new id
  // is therefore known only from the saved status, which the audit event below uses.
  auto saved = SaveWorker(WorkerPlacesNow(), 0, *req);
  if (!saved) return JSONError(c, saved.error().status, saved.error().message);
  // SaveWorker prepares the audit details; only the way in is added here. This has to happen
  // before Record, which writes the event at once.
  saved->audit["via"] = "api";
  audit::Record(*DB, c, "worker.create", {"worker", std::to_string(saved->status.worker.ID)},
                saved->audit);
  JSONAnswer(c, 201, "worker", WorkerAnswer(saved->status));
}

void Handlers::HandleAPIUpdateWorker(http::Context& c) {
  const auto id = PathID(c);
  if (!id) return JSONError(c, 404, "Worker not found");
  auto req = DecodeWorker(c.Body());
  if (!req) return InvalidRequest(c, req.error().message);
  // There is no lookup beforehand: an id that reads well but names no worker is left for
  // SaveWorker to report.
  auto saved = SaveWorker(WorkerPlacesNow(), *id, *req);
  if (!saved) return JSONError(c, saved.error().status, saved.error().message);
  saved->audit["via"] = "api";
  audit::Record(*DB, c, "worker.update", {"worker", std::to_string(*id)}, saved->audit);
  JSONAnswer(c, 200, "worker", WorkerAnswer(saved->status));
}

void Handlers::HandleAPIDeleteWorker(http::Context& c) {
  const auto id = PathID(c);
  if (!id) return JSONError(c, 404, "Worker not found");
  auto removed = RemoveWorker(WorkerPlacesNow(), *id);
  if (!removed) return JSONError(c, removed.error().status, removed.error().message);
  // RemoveWorker hands back the worker it removed, so the event can still name it after the
  // delete.
  audit::Record(*DB, c, "worker.delete", {"worker", std::to_string(*id)},
                {{"name", removed->Name}, {"via", "api"}});
  JSONMessage(c, 200, "Worker deleted successfully");
}

}  // namespace ferrix::web::handlers
