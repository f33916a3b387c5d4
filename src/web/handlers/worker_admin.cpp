#include "web/handlers/worker_admin.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "db/db.h"
#include "web/handlers/audit.h"
#include "web/handlers/json_body.h"
#include "workers/checks.h"
#include "workers/secret_box.h"

namespace ferrix::web::handlers {
namespace {

nlohmann::json AuditView(const db::Worker& w) {
  return {{"name", w.Name},
          {"url", w.URL},
          {"user", w.User},
          {"tags", w.Tags},
          {"local_roots", w.LocalRoots},
          {"max_runs", w.MaxRuns},
          {"ca_cert", !w.CACert.empty()}};
}

WorkerFailure StoreFailure(std::string_view what, const base::Error& e) {
  if (e.Is(base::ErrorCode::kNotFound)) return {404, "Worker not found"};
  if (e.Is(base::ErrorCode::kConflict)) return {409, e.message};
  return {500, fmt::format("Failed to {}: {}", what, e.message)};
}

// The registry's view, or a record no registry has seen.
workers::WorkerStatus StatusFor(const WorkerPlaces& p, const db::Worker& w) {
  if (p.registry != nullptr) {
    if (auto s = p.registry->StatusOf(w.ID)) {
      s->worker = w;
      return *s;
    }
  }
  workers::WorkerStatus s;
  s.worker = w;
  s.last_error = std::string(workers::kNotCheckedYet);
  return s;
}

}  // namespace

WorkerResult<SavedWorker> SaveWorker(const WorkerPlaces& p, uint64_t id,
                                     const WorkerChanges& changes) {
  db::Worker w;
  if (id != 0) {
    auto stored = p.store.GetWorker(id);
    if (!stored) return std::unexpected(StoreFailure("load the worker", stored.error()));
    w = std::move(*stored);
  }
  const db::Worker before = w;
  if (changes.name) w.Name = *changes.name;
  if (changes.url) w.URL = *changes.url;
  if (changes.user) w.User = *changes.user;
  if (changes.ca_cert) w.CACert = *changes.ca_cert;
  if (changes.tags) w.Tags = *changes.tags;
  if (changes.local_roots) w.LocalRoots = *changes.local_roots;
  if (changes.max_runs) w.MaxRuns = *changes.max_runs;
  if (auto st = workers::CheckWorker(w); !st) {
    return std::unexpected(WorkerFailure{400, st.error().message});
  }
  const bool new_password = changes.password && !changes.password->empty();
  if (new_password) {
    if (auto st = workers::CheckPassword(*changes.password); !st) {
      return std::unexpected(WorkerFailure{400, st.error().message});
    }
    if (p.box == nullptr) return std::unexpected(WorkerFailure{500, "No worker key is open"});
    auto sealed = p.box->Seal(*changes.password);
    if (!sealed) return std::unexpected(WorkerFailure{500, sealed.error().message});
    w.PasswordSealed = std::move(*sealed);
  }
  auto saved = id == 0 ? p.store.CreateWorker(w) : p.store.UpdateWorker(w);
  if (!saved) return std::unexpected(StoreFailure("save the worker", saved.error()));

  SavedWorker out;
  if (id == 0) {
    out.audit = AuditView(w);
  } else {
    out.audit = {{"changes", audit::Changes(AuditView(before), AuditView(w))}};
  }
  if (new_password) out.audit["credentials_changed"] = true;
  if (p.registry != nullptr) {
    if (auto st = p.registry->Load(p.store); st) (void)p.registry->PollNow(w.ID);
  }
  out.status = StatusFor(p, w);
  return out;
}

WorkerResult<db::Worker> RemoveWorker(const WorkerPlaces& p, uint64_t id) {
  auto stored = p.store.GetWorker(id);
  if (!stored) return std::unexpected(StoreFailure("load the worker", stored.error()));
  if (p.registry != nullptr) {
    if (auto s = p.registry->StatusOf(id); s && s->runs_held > 0) {
      return std::unexpected(
          WorkerFailure{409, fmt::format("Worker {} has {} run(s) under way; delete it once they "
                                         "have ended",
                                         stored->Name, s->runs_held)});
    }
  }
  if (auto st = p.store.DeleteWorker(id); !st) {
    return std::unexpected(StoreFailure("delete the worker", st.error()));
  }
  if (p.registry != nullptr) (void)p.registry->Load(p.store);
  return std::move(*stored);
}

WorkerResult<std::vector<workers::WorkerStatus>> ListWorkerStatuses(const WorkerPlaces& p) {
  auto list = p.store.ListWorkers();
  if (!list) return std::unexpected(StoreFailure("retrieve workers", list.error()));
  std::vector<workers::WorkerStatus> out;
  out.reserve(list->size());
  for (const db::Worker& w : *list) out.push_back(StatusFor(p, w));
  return out;
}

WorkerResult<workers::WorkerStatus> WorkerStatusOf(const WorkerPlaces& p, uint64_t id) {
  auto w = p.store.GetWorker(id);
  if (!w) return std::unexpected(StoreFailure("load the worker", w.error()));
  return StatusFor(p, *w);
}

nlohmann::ordered_json WorkerAnswer(const workers::WorkerStatus& s) {
  const db::Worker& w = s.worker;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ID"] = w.ID;
  j["Name"] = w.Name;
  j["URL"] = w.URL;
  j["User"] = w.User;
  j["Password"] = "";  // write-only
  j["CACert"] = w.CACert;
  j["Tags"] = w.Tags;
  j["LocalRoots"] = w.LocalRoots;
  j["MaxRuns"] = w.MaxRuns;
  j["State"] = s.state;
  j["DownSince"] = TimeAnswer(s.down_since);
  j["Version"] = s.version;
  j["LastSeen"] = TimeAnswer(s.last_seen);
  j["LastError"] = s.last_error;
  j["Running"] = s.running;
  j["RunsHeld"] = s.runs_held;
  j["CreatedAt"] = TimeAnswer(w.CreatedAt);
  j["UpdatedAt"] = TimeAnswer(w.UpdatedAt);
  return j;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimSpace(text.substr(at, end - at));
    if (!line.empty()) out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace ferrix::web::handlers
