// The administrators' page of worker hosts. Refusals answer plain text that
// the form shows as a notice, leaving what was typed in place.
#include <string>

#include "components/html.h"
#include "components/workers.h"
#include "db/db.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"
#include "web/handlers/worker_admin.h"

namespace ferrix::web::handlers {
namespace {

components::WorkerRow RowOf(const workers::WorkerStatus& s) {
  return {.ID = s.worker.ID,
          .Name = s.worker.Name,
          .URL = s.worker.URL,
          .Up = s.state == workers::kStateUp,
          .DownSince = s.down_since,
          .LastSeen = s.last_seen,
          .Version = s.version,
          .LastError = s.last_error,
          .Running = s.running,
          .RunsHeld = s.runs_held,
          .MaxRuns = s.worker.MaxRuns,
          .Tags = s.worker.Tags};
}

// The form's fields; an empty password keeps the saved one, a max_runs that
// is not a number is refused by the check as out of range.
WorkerChanges FormChanges(http::Context& c) {
  WorkerChanges ch;
  ch.name = c.PostForm("name").value_or("");
  ch.url = c.PostForm("url").value_or("");
  ch.user = c.PostForm("user").value_or("");
  ch.password = c.PostForm("password").value_or("");
  ch.ca_cert = c.PostForm("ca_cert").value_or("");
  ch.tags = SplitWords(c.PostForm("tags").value_or(""));
  ch.local_roots = SplitLines(c.PostForm("local_roots").value_or(""));
  const auto runs = ParseID(c.PostForm("max_runs").value_or(""));
  ch.max_runs = runs && *runs <= 1000 ? static_cast<int64_t>(*runs) : int64_t{0};
  return ch;
}

}  // namespace

void Handlers::HandleWorkers(http::Context& c) {
  auto list = ListWorkerStatuses(WorkerPlacesNow());
  if (!list) return c.Text(list.error().status, list.error().message);
  components::WorkersData data;
  for (const auto& s : *list) data.Workers.push_back(RowOf(s));
  RenderPage(c, "Workers", [&data](components::Html& h) { components::Workers(h, data); });
}

void Handlers::HandleNewWorker(http::Context& c) {
  const components::WorkerFormData data;
  RenderPage(c, "Add Worker", [&data](components::Html& h) { components::WorkerForm(h, data); });
}

void Handlers::HandleEditWorker(http::Context& c) {
  const auto id = PathID(c);
  auto w = id ? DB->GetWorker(*id) : base::Result<db::Worker>(base::Err(db::RecordNotFound()));
  if (!w) {
    if (w.error().Is(base::ErrorCode::kNotFound)) {
      return RenderNotFound(c, "Worker not found", "No worker has that number.");
    }
    return c.Text(500, "Failed to load the worker");
  }
  const components::WorkerFormData data{.ID = w->ID,
                                        .Name = w->Name,
                                        .URL = w->URL,
                                        .User = w->User,
                                        .CACert = w->CACert,
                                        .HasPassword = !w->PasswordSealed.empty(),
                                        .Tags = w->Tags,
                                        .LocalRoots = w->LocalRoots,
                                        .MaxRuns = w->MaxRuns};
  RenderPage(c, "Edit Worker", [&data](components::Html& h) { components::WorkerForm(h, data); });
}

void Handlers::HandleCreateWorker(http::Context& c) {
  auto saved = SaveWorker(WorkerPlacesNow(), 0, FormChanges(c));
  if (!saved) return c.Text(saved.error().status, saved.error().message);
  audit::Record(*DB, c, "worker.create", {"worker", std::to_string(saved->status.worker.ID)},
                saved->audit);
  c.Redirect(303, "/admin/workers");
}

void Handlers::HandleUpdateWorker(http::Context& c) {
  const auto id = PathID(c);
  if (!id) return c.Text(404, "Worker not found");
  auto saved = SaveWorker(WorkerPlacesNow(), *id, FormChanges(c));
  if (!saved) return c.Text(saved.error().status, saved.error().message);
  audit::Record(*DB, c, "worker.update", {"worker", std::to_string(*id)}, saved->audit);
  c.Redirect(303, "/admin/workers");
}

void Handlers::HandleDeleteWorker(http::Context& c) {
  const auto id = PathID(c);
  if (!id) return c.Text(404, "Worker not found");
  auto removed = RemoveWorker(WorkerPlacesNow(), *id);
  if (!removed) return c.Text(removed.error().status, removed.error().message);
  audit::Record(*DB, c, "worker.delete", {"worker", std::to_string(*id)},
                {{"name", removed->Name}});
  c.Redirect(303, "/admin/workers");
}

}  // namespace ferrix::web::handlers
