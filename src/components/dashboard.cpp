/*
 * Renders the dashboard, both as a full page and as the fragment that keeps it current. Dashboard
 * and DashboardLive share Stats and RecentJobs, so the first view and each refresh have the same
 * markup. The stats element asks for /dashboard/live and is replaced by the new stats, while the
 * recent runs travel in the same answer as an out-of-band swap matched by id. QuickActions lies
 * outside the refresh and is written once with the page. The ids dashboard-stats and recent-runs
 * must therefore stay unique and unchanged between the two paths.
 */
#include "components/dashboard.h"

#include "components/format.h"
#include "components/run_status.h"

namespace ferrix::components {
namespace {

// The whole card is one link. Its fixed parts are Literals written raw, whereas href may be put
// together at run time and so goes through Attr. The view is used only during the call, which lets
// callers pass a temporary string.
void StatCard(Html& h, Literal label, std::int64_t value, Literal icon_colors, Literal icon,
              Literal id, std::string_view href) {
  h.Raw(
       "<a class=\"card block transition-shadow hover:shadow-custom-lg focus:outline-none "
       "focus:ring-2 focus:ring-primary-500\"")
      .Attr("href", href)
      .Raw(
          "><div class=\"card-body flex items-center gap-4\"><div class=\"flex "
          "h-12 w-12 flex-shrink-0 items-center justify-center rounded-full ")
      .Raw(icon_colors)
      .Raw("\"><i class=\"fas ")
      .Raw(icon)
      .Raw(
          " text-xl\" aria-hidden=\"true\"></i></div><div><p class=\"text-sm font-medium "
          "text-gray-600\">")
      .Raw(label)
      .Raw("</p><p id=\"")
      .Raw(id)
      .Raw("\" class=\"text-3xl font-semibold text-gray-900\">")
      .Int(value)
      .Raw("</p></div></div></a>\n");
}

// Picks the colours and icon of a run, starting from a grey minus that stays in place for a run
// without files.
void RunIcon(Html& h, const db::JobHistory& run) {
  Literal colors = "bg-gray-100 text-gray-600 dark:bg-gray-700 dark:text-gray-200";
  Literal icon = "fa-minus";
  // This check comes before the status comparisons and its branch is empty on purpose: a run
  // without files keeps the grey defaults even if its status would match one below.
  if (IsNoFiles(run)) {
  } else if (run.Status == db::kStatusCompleted) {
    colors = "bg-green-100 text-green-700 dark:bg-green-900 dark:text-green-200";
    icon = "fa-check";
  } else if (run.Status == db::kStatusFailed) {
    colors = "bg-red-100 text-red-700 dark:bg-red-900 dark:text-red-200";
    icon = "fa-times";
  } else if (run.Status == db::kStatusRunning) {
    colors = "bg-blue-100 text-blue-700 dark:bg-blue-900 dark:text-blue-200";
    icon = "fa-sync-alt fa-spin";
  } else {
    // Any status not named above ends up here in amber, including one added later, so a new status
    // needs its own branch if it should look different.
    colors = "bg-amber-100 text-amber-800 dark:bg-amber-900 dark:text-amber-200";
    icon = "fa-exclamation-triangle";
  }
  h.Raw("<div class=\"flex h-10 w-10 flex-shrink-0 items-center justify-center rounded-full ")
      .Raw(colors)
      .Raw("\" aria-hidden=\"true\"><i class=\"fas ")
      .Raw(icon)
      .Raw("\"></i></div>");
}

// Writes the card with the runs in the order given. With out_of_band set, the root element gets
// hx-swap-oob, and htmx replaces the element with the same id instead of putting this one into the
// polling target.
void RecentJobs(Html& h, const DashboardData& d, bool out_of_band) {
  h.Raw("<div id=\"recent-runs\" class=\"card flex flex-col\"");
  if (out_of_band) h.Raw(" hx-swap-oob=\"true\"");
  h.Raw(
      R"html(>
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-history text-primary-600" aria-hidden="true"></i>Recent Jobs</h2></div>
<div class="card-body flex-1">
)html");
  if (d.RecentJobs.empty()) {
    h.Raw(
        R"html(<div class="py-8 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-secondary-100 text-gray-400"><i class="fas fa-inbox text-2xl" aria-hidden="true"></i></div>
<p class="mt-4 text-sm text-gray-500">No recent jobs found</p>
<a href="/jobs/new" class="btn-primary mt-4"><i class="fas fa-plus" aria-hidden="true"></i>Create your first job</a>
</div>
)html");
  } else {
    h.Raw(
        "<ul role=\"list\" id=\"recent-jobs\" class=\"-my-3 divide-y divide-secondary-200 "
        "dark:divide-secondary-700\">\n");
    for (const auto& run : d.RecentJobs) {
      // A job without a name is listed under its configuration's name. With job name "" and
      // configuration "Nightly" the title is "Nightly" and the Config line below is left out as a
      // repeat; with job name "Backup" the title is "Backup" and the line reads "Config: Nightly".
      const std::string& title = run.Job.Name.empty() ? run.Job.Config.Name : run.Job.Name;
      h.Raw("<li class=\"flex items-center justify-between gap-4 py-3\"")
          .Attr("data-run", std::to_string(run.ID))
          .Raw(">\n<div class=\"flex min-w-0 items-center gap-3\">");
      RunIcon(h, run);
      h.Raw(
           "<div class=\"min-w-0\"><div class=\"flex flex-wrap items-center gap-x-2 "
           "gap-y-1\"><p class=\"run-job min-h-[1.25rem] break-words text-sm font-medium "
           "text-gray-900\">")
          .Text(title)
          .Raw("</p>");
      StatusBadge(h, run);
      h.Raw("</div>");
      if (!run.Job.Config.Name.empty() && run.Job.Config.Name != title) {
        h.Raw("<p class=\"run-config break-words text-xs text-gray-600\">Config: ")
            .Text(run.Job.Config.Name)
            .Raw("</p>");
      }
      h.Raw("<p class=\"text-xs text-gray-600\">Started: ")
          .Text(FormatPageDateTime(run.StartTime))
          .Raw("</p>");
      // Only runs with an entry in Progress get a progress line; find is used because the map is
      // const and most lookups may have no match.
      if (auto it = d.Progress.find(run.ID); it != d.Progress.end()) ProgressLine(h, it->second);
      h.Raw(
           "</div></div>\n<a class=\"btn-secondary flex-shrink-0 px-3 py-1 text-xs\" "
           "href=\"/job-runs/")
          .Uint(run.ID)
          .Raw("\">View<span class=\"sr-only\"> run ")
          .Uint(run.ID)
          .Raw("</span></a>\n</li>\n");
    }
    h.Raw("</ul>\n<a href=\"/jobs\" class=\"btn-secondary mt-6 w-full\">View all jobs</a>\n");
  }
  h.Raw("</div>\n</div>\n");
}

void StatusLine(Html& h, Literal name, Literal state) {
  h.Raw("<li class=\"flex items-center justify-between\"><span class=\"text-gray-600\">")
      .Raw(name)
      .Raw(
          "</span><span class=\"flex items-center gap-2 font-medium text-green-700 "
          "dark:text-green-400\"><span class=\"h-2 w-2 rounded-full bg-green-500\" "
          "aria-hidden=\"true\"></span>")
      .Raw(state)
      .Raw("</span></li>\n");
}

// Writes fixed links and a status panel whose words are constants, so nothing is read from
// DashboardData.
void QuickActions(Html& h) {
  h.Raw(
      R"html(<div class="card flex flex-col">
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-bolt text-primary-600" aria-hidden="true"></i>Quick Actions</h2></div>
<div class="card-body flex-1 space-y-6">
<div class="grid grid-cols-1 gap-3">
<a href="/configs/new" class="btn-primary justify-start"><i class="fas fa-plus w-4" aria-hidden="true"></i>Create New Config</a>
<a href="/jobs/new" class="btn-primary justify-start"><i class="fas fa-calendar-plus w-4" aria-hidden="true"></i>Create New Job</a>
<a href="/history" class="btn-secondary justify-start"><i class="fas fa-history w-4" aria-hidden="true"></i>View Transfer History</a>
</div>
<div class="rounded-lg border border-secondary-200 bg-secondary-50 p-4">
<h3 class="text-sm font-semibold text-gray-900">System Status</h3>
<ul class="mt-3 space-y-2 text-sm">
)html");
  StatusLine(h, "Server", "Online");
  StatusLine(h, "Scheduler", "Running");
  StatusLine(h, "Database", "Connected");
  h.Raw("</ul>\n</div>\n</div>\n</div>\n");
}

// Writes the element that polls. Because the swap is outerHTML, it replaces itself, so each answer
// has to carry the same id and hx attributes or the refresh would end after the first round.
void Stats(Html& h, const DashboardData& d) {
  // Polls while the tab is visible, and once more when it comes back.
  h.Raw(
      "<div id=\"dashboard-stats\" class=\"grid grid-cols-1 gap-6 md:grid-cols-3\" "
      "hx-get=\"/dashboard/live\" hx-swap=\"outerHTML\" hx-trigger=\"every 5s "
      "[document.visibilityState === 'visible'], visibilitychange[document.visibilityState "
      "=== 'visible'] from:document\" aria-live=\"polite\">\n");
  StatCard(h, "Active Transfers", d.ActiveTransfers,
           "bg-blue-100 text-blue-700 dark:bg-blue-900 dark:text-blue-200", "fa-exchange-alt",
           "active-transfers", "/history?status=running");
  // from and to are both Today, which limits the history to that single day: for 2025-03-07 the
  // link ends in from=2025-03-07&to=2025-03-07. The joined string is a temporary that lives until
  // the call returns, long enough for the view StatCard takes.
  StatCard(h, "Completed Today", d.CompletedToday,
           "bg-green-100 text-green-700 dark:bg-green-900 dark:text-green-200", "fa-check-circle",
           "completed-today",
           "/history?status=completed&status=no_files&from=" + d.Today + "&to=" + d.Today);
  // The three statuses match what FailedTransfers counts; change the two together, or the number
  // and the linked list will disagree.
  StatCard(h, "Failed Transfers", d.FailedTransfers,
           "bg-red-100 text-red-700 dark:bg-red-900 dark:text-red-200", "fa-exclamation-circle",
           "failed-transfers",
           "/history?status=failed&status=completed_with_errors&status="
           "completed_with_archive_error");
  h.Raw("</div>\n");
}

}  // namespace

void DashboardLive(Html& h, const DashboardData& d) {
  Stats(h, d);
  RecentJobs(h, d, true);
}

void Dashboard(Html& h, const DashboardData& d) {
  h.Raw(
      R"html(<div class="space-y-6">
<div class="flex flex-col gap-2 sm:flex-row sm:items-center sm:justify-between">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-tachometer-alt text-primary-600" aria-hidden="true"></i>Dashboard</h1>
<p id="current-date" class="text-sm text-gray-600"></p>
</div>
)html");
  Stats(h, d);
  h.Raw("<div class=\"grid grid-cols-1 gap-6 lg:grid-cols-2\">\n");
  RecentJobs(h, d, false);
  QuickActions(h);
  h.Raw("</div>\n</div>\n");
}

}  // namespace ferrix::components
