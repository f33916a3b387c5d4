// What an operator watches the server through: the health check, the
// metrics, the audit log's page and API, and its daily pruning.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/strings.h"
#include "base/version.h"
#include "components/audit.h"
#include "db/db.h"
#include "scheduler/scheduler.h"
#include "web/handlers/audit.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// The cron runner comes round every Cron::kBeat; several missed beats mean
// it is stuck.
constexpr auto kLoopStale = std::chrono::seconds(15);
// Serves the page and also the API, where it is the limit when the query gives no usable one.
constexpr int64_t kAuditPageSize = 50;
constexpr int64_t kAuditApiMaxLimit = 500;
// An export starts at the first matching event and asks the store for no more rows than this, so
// one download has a fixed upper size.
constexpr int64_t kCsvMaxRows = 100000;

// A YYYY-MM-DD date as the start of that local day; `next` gives the start
// of the day after (an inclusive "to" date).
std::optional<base::Time> LocalDay(const std::string& text, bool next) {
  // The fourth conversion exists to catch leftovers. "2024-05-07" converts three fields and
  // passes, while "2024-5-071" is also ten characters long but yields 07 and then the character 1,
  // four conversions, and is refused.
  int y = 0, m = 0, d = 0;
  char extra = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  // mktime reads the fields as local time and normalises them, so with `next` the 31st of January
  // becomes day 32 and comes out as the 1st of February. The -1 in tm_isdst lets it work out
  // whether summer time applies on that day.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d + (next ? 1 : 0);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return base::Time::LocalFromUnix(t);
}

// The filter of the page and the API, from the query; an error names the
// value that could not be read.
base::Result<db::AuditFilter> AuditFilterOf(const http::Context& c) {
  // Email and action are copied as they came, and an absent value becomes an empty string. A
  // missing date leaves its bound as the filter was constructed.
  db::AuditFilter f;
  f.email = c.Query("email").value_or("");
  f.action = c.Query("action").value_or("");
  // The flag picks both the bound and the day's edge. With from and to both 2024-05-01, f.from is
  // midnight at the start of 1 May and f.to is midnight at the start of 2 May, which spans that
  // whole day.
  for (const auto& [key, next] : {std::pair{"from", false}, std::pair{"to", true}}) {
    const std::string v = c.Query(key).value_or("");
    if (v.empty()) continue;
    auto day = LocalDay(v, next);
    if (!day) return base::Err("Invalid date for \"{}\": use YYYY-MM-DD", key);
    (next ? f.to : f.from) = *day;
  }
  return f;
}

// A missing value, text that is no number, zero, and anything from 2^40 up give the fallback
// instead of an error. The upper bound also keeps the cast to a signed number exact.
int64_t PositiveQuery(const http::Context& c, std::string_view key, int64_t fallback) {
  const std::string v = c.Query(key).value_or("");
  auto n = ParseID(v);
  return n && *n > 0 && *n < (1ull << 40) ? static_cast<int64_t>(*n) : fallback;
}

nlohmann::ordered_json EventJson(const db::AuditEvent& e) {
  // With exceptions switched off, text that does not parse yields a discarded value. It is
  // replaced by an empty object, so one unreadable row does not fail the whole list.
  nlohmann::json details = nlohmann::json::parse(e.Details, nullptr, false);
  if (details.is_discarded()) details = nlohmann::json::object();
  return {{"id", e.ID},
          {"time", base::FormatRFC3339(e.CreatedAt)},
          {"user_id", e.UserID},
          {"email", e.Email},
          {"client_ip", e.ClientIP},
          {"action", e.Action},
          {"object_kind", e.ObjectKind},
          {"object_id", e.ObjectID},
          {"details", details}};
}

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, so a wrong guess learns nothing from how
// long the answer took.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A file that cannot be examined counts as 0, which suits a write-ahead log that does not exist at
// the moment.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

void Handlers::HandleHealthz(http::Context& c) {
  // The body starts out healthy and the checks below overwrite what fails. Both checks run even if
  // the first fails, so one answer can report both troubles.
  nlohmann::ordered_json body = {{"status", "ok"},
                                 {"store", "ok"},
                                 {"scheduler", "ok"},
                                 {"version", std::string(base::Version())}};
  bool ok = true;
  if (auto st = DB->Ping(); !st) {
    ok = false;
    body["store"] = "failing";
    body["store_error"] = st.error().message;
  }
  // No scheduler and a scheduler without a recorded beat both leave this empty, and empty counts
  // as failing.
  const auto since = Scheduler ? Scheduler->SinceLoopBeat() : std::nullopt;
  if (!since || *since > kLoopStale) {
    ok = false;
    body["scheduler"] = "failing";
    body["scheduler_error"] =
        since ? fmt::format("the scheduler loop last ran {} s ago",
                            std::chrono::duration_cast<std::chrono::seconds>(*since).count())
              : std::string("the scheduler loop is not running");
  }
  if (!ok) body["status"] = "failing";
  c.SetHeader("Cache-Control", "no-store");
  // The status code repeats the verdict, so a monitor can go by 200 or 503 without reading the
  // body.
  c.JsonText(ok ? 200 : 503, base::WriteJson(body));
}

void Handlers::HandleMetrics(http::Context& c) {
  const std::string auth = c.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // An empty configured token refuses every request. The length test comes before the substr calls
  // and also turns away a header with nothing after the scheme. The scheme is matched in any case
  // and the token exactly: "BEARER abc" is split into "bearer " and "abc".
  if (MetricsToken.empty() || auth.size() <= kBearer.size() ||
      base::ToLower(std::string_view(auth).substr(0, kBearer.size())) != "bearer " ||
      !SameToken(std::string_view(auth).substr(kBearer.size()), MetricsToken)) {
    c.SetHeader("WWW-Authenticate", "Bearer realm=\"metrics\"");
    c.Text(401, "Unauthorized");
    return;
  }
  namespace m = base::metrics;
  auto& server = m::Server();
  std::string out;
  m::WriteSingle(out, "ferrix_up", "gauge", "1 while the server answers.", 1);
  // Doubled braces are how fmt prints a single one. The version is escaped because it stands
  // inside a quoted label value.
  out += fmt::format(
      "# HELP ferrix_build_info The running version.\n# TYPE ferrix_build_info gauge\n"
      "ferrix_build_info{{version=\"{}\"}} 1\n",
      m::EscapeLabel(base::Version()));
  server.runs.Write(out);
  // A failed count is written as 0, so trouble in the store does not cost the scrape its other
  // metrics.
  m::WriteSingle(out, "ferrix_runs_running", "gauge", "Job runs under way now.",
                 static_cast<double>(DB->CountActiveRuns().value_or(0)));
  server.files_transferred.Write(out);
  server.files_failed.Write(out);
  server.bytes_transferred.Write(out);
  server.run_duration.Write(out);
  server.scheduler_lateness.Write(out);
  server.http_requests.Write(out);
  server.http_duration.Write(out);
  // These are two separate queries, so a job removed between them can make the enabled count the
  // larger one; the max below then gives 0 instead of a negative gauge. Normally 12 jobs with 9
  // enabled give 9 and 3.
  const int64_t jobs = DB->CountJobs().value_or(0);
  const int64_t enabled = DB->CountEnabledJobs().value_or(0);
  out += fmt::format(
      "# HELP ferrix_jobs Jobs defined, by whether they are enabled.\n# TYPE ferrix_jobs gauge\n"
      "ferrix_jobs{{enabled=\"true\"}} {}\nferrix_jobs{{enabled=\"false\"}} {}\n",
      enabled, std::max<int64_t>(jobs - enabled, 0));
  m::WriteSingle(out, "ferrix_store_size_bytes", "gauge",
                 "Size of the database file and its write-ahead log.",
                 static_cast<double>(FileSize(DBPath) + FileSize(DBPath + "-wal")));
  server.notifications_failed.Write(out);
  m::WriteProcessMetrics(out);
  c.SetHeader("Cache-Control", "no-store");
  c.Data(200, "text/plain; version=0.0.4; charset=utf-8", std::move(out));
}

void Handlers::HandleAuditPage(http::Context& c) {
  components::AuditData data;
  // The raw query values go back into the page, so the filter form can show what was entered even
  // when a date is refused.
  data.Email = c.Query("email").value_or("");
  data.Action = c.Query("action").value_or("");
  data.From = c.Query("from").value_or("");
  data.To = c.Query("to").value_or("");
  for (std::string_view a : audit::kActions) data.Actions.push_back(a);
  auto filter = AuditFilterOf(c);
  if (!filter) {
    // A download has no page to show an error in, so it gets plain text; the page shows the same
    // message within the shell, also with status 400.
    if (c.Query("format") == "csv") return c.Text(400, filter.error().message);
    data.Error = filter.error().message;
    c.Status(400);
    RenderPage(c, "Audit", [&data](components::Html& h) { components::Audit(h, data); });
    return;
  }
  if (c.Query("format") == "csv") {
    // The events are read before any download header is set, so a failure can still be answered as
    // an ordinary 500.
    auto events = DB->ListAuditEvents(*filter, 0, kCsvMaxRows);
    if (!events) return c.Text(500, "Failed to read the audit log: " + events.error().message);
    c.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"ferrix_audit_{}.csv\"",
                                                   base::FormatRFC3339(base::Time::Now())));
    c.Data(200, "text/csv; charset=utf-8", components::AuditCsv(*events));
    return;
  }
  auto total = DB->CountAuditEvents(*filter);
  if (!total) {
    data.Error = "Failed to read the audit log: " + total.error().message;
  } else {
    data.Total = *total;
    // Rounds up: 120 events give (120 + 49) / 50 = 3 pages, and no events still give one. A
    // request for page 9 is then pulled back to page 3, whose offset is 100.
    data.TotalPages = std::max<int64_t>(1, (*total + kAuditPageSize - 1) / kAuditPageSize);
    data.CurrentPage = std::min(PositiveQuery(c, "page", 1), data.TotalPages);
    auto events =
        DB->ListAuditEvents(*filter, (data.CurrentPage - 1) * kAuditPageSize, kAuditPageSize);
    if (events) {
      data.Events = std::move(*events);
    } else {
      data.Error = "Failed to read the audit log: " + events.error().message;
    }
  }
  RenderPage(c, "Audit", [&data](components::Html& h) { components::Audit(h, data); });
}

void Handlers::HandleAPIAudit(http::Context& c) {
  auto filter = AuditFilterOf(c);
  if (!filter) return JSONError(c, 400, filter.error().message);
  // A limit of 1000 becomes 500, while 0 or unreadable text becomes 50.
  const int64_t limit = std::min(PositiveQuery(c, "limit", kAuditPageSize), kAuditApiMaxLimit);
  const int64_t offset = c.Query("offset") ? PositiveQuery(c, "offset", 0) : 0;
  auto total = DB->CountAuditEvents(*filter);
  // The list is read only if the count succeeded; otherwise the count's error is carried over. One
  // check below therefore covers both queries, and past it `total` is known to hold a value.
  auto events = total ? DB->ListAuditEvents(*filter, offset, limit)
                      : base::Result<std::vector<db::AuditEvent>>(std::unexpected(total.error()));
  if (!events) return JSONError(c, 500, "Failed to read the audit log: " + events.error().message);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : *events) list.push_back(EventJson(e));
  // The offset and limit sent back are those applied, so a caller can see when its own values were
  // replaced and page on from the right place.
  c.JsonText(200, base::WriteJson(nlohmann::ordered_json{
                      {"events", list}, {"total", *total}, {"offset", offset}, {"limit", limit}}));
}

void Handlers::StartAuditPruning() {
  // Once at start, then daily; the pass keeps a restore from swapping the
  // store under the deletion.
  auto self = shared_from_this();
  // The detached thread holds a shared pointer to the handlers, which keeps them and the members
  // used here alive for as long as the loop runs.
  std::thread([self] {
    for (;;) {
      self->Gate->Enter();
      audit::Prune(*self->DB, self->AuditRetentionDays);
      // The pass is given back before the sleep; held across it, it would stay taken for the whole
      // day.
      self->Gate->Leave();
      std::this_thread::sleep_for(std::chrono::hours(24));
    }
  }).detach();
}

}  // namespace ferrix::web::handlers
