#include "components/dashboard.h"

#include "components/format.h"

namespace ferrix::components {
namespace {

void StatCard(Html& h, Literal label, std::int64_t value, Literal icon_colors, Literal icon,
              Literal id) {
  h.Raw(
       "<div class=\"card\"><div class=\"card-body flex items-center gap-4\"><div class=\"flex "
       "h-12 w-12 flex-shrink-0 items-center justify-center rounded-full ")
      .Raw(icon_colors)
      .Raw("\"><i class=\"fas ")
      .Raw(icon)
      .Raw(
          " text-xl\" aria-hidden=\"true\"></i></div><div><p class=\"text-sm font-medium "
          "text-gray-500\">")
      .Raw(label)
      .Raw("</p><p id=\"")
      .Raw(id)
      .Raw("\" class=\"text-3xl font-semibold text-gray-900\">")
      .Int(value)
      .Raw("</p></div></div></div>\n");
}

void RunIcon(Html& h, const std::string& status) {
  if (status == "completed") {
    h.Raw(
        "<div class=\"flex h-10 w-10 flex-shrink-0 items-center justify-center rounded-full "
        "bg-green-100 text-green-600 dark:bg-green-900 dark:text-green-300\" title=\"Completed\">"
        "<i class=\"fas fa-check\" aria-hidden=\"true\"></i></div>");
  } else if (status == "failed") {
    h.Raw(
        "<div class=\"flex h-10 w-10 flex-shrink-0 items-center justify-center rounded-full "
        "bg-red-100 text-red-600 dark:bg-red-900 dark:text-red-300\" title=\"Failed\">"
        "<i class=\"fas fa-times\" aria-hidden=\"true\"></i></div>");
  } else {
    h.Raw(
         "<div class=\"flex h-10 w-10 flex-shrink-0 items-center justify-center rounded-full "
         "bg-blue-100 text-blue-600 dark:bg-blue-900 dark:text-blue-300\"")
        .Attr("title", status)
        .Raw("><i class=\"fas fa-sync-alt\" aria-hidden=\"true\"></i></div>");
  }
}

void RecentJobs(Html& h, const DashboardData& d) {
  h.Raw(
      R"html(<div class="card flex flex-col">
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
      h.Raw("<li class=\"flex items-center justify-between gap-4 py-3\">\n");
      h.Raw("<div class=\"flex min-w-0 items-center gap-3\">");
      RunIcon(h, run.Status);
      h.Raw(
           "<div class=\"min-w-0\"><p class=\"min-h-[1.25rem] truncate text-sm font-medium "
           "text-gray-900\">")
          .Text(run.Job.Config.Name)
          .Raw("</p><p class=\"text-xs text-gray-500\">Started: ")
          .Text(FormatPageDateTime(run.StartTime))
          .Raw(
              "</p></div></div>\n<a class=\"btn-secondary flex-shrink-0 px-3 py-1 text-xs\" "
              "href=\"/job-runs/")
          .Uint(run.ID)
          .Raw("\">View</a>\n</li>\n");
    }
    h.Raw("</ul>\n<a href=\"/jobs\" class=\"btn-secondary mt-6 w-full\">View all jobs</a>\n");
  }
  h.Raw("</div>\n</div>\n");
}

void StatusLine(Html& h, Literal name, Literal state) {
  h.Raw("<li class=\"flex items-center justify-between\"><span class=\"text-gray-600\">")
      .Raw(name)
      .Raw(
          "</span><span class=\"flex items-center gap-2 font-medium text-green-600 "
          "dark:text-green-400\"><span class=\"h-2 w-2 rounded-full bg-green-500\" "
          "aria-hidden=\"true\"></span>")
      .Raw(state)
      .Raw("</span></li>\n");
}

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

}  // namespace

void Dashboard(Html& h, const DashboardData& d) {
  h.Raw(
      R"html(<div class="space-y-6">
<div class="flex flex-col gap-2 sm:flex-row sm:items-center sm:justify-between">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-tachometer-alt text-primary-600" aria-hidden="true"></i>Dashboard</h1>
<p id="current-date" class="text-sm text-gray-500"></p>
</div>
<div class="grid grid-cols-1 gap-6 md:grid-cols-3">
)html");
  StatCard(h, "Active Transfers", d.ActiveTransfers,
           "bg-blue-100 text-blue-600 dark:bg-blue-900 dark:text-blue-300", "fa-exchange-alt",
           "active-transfers");
  StatCard(h, "Completed Today", d.CompletedToday,
           "bg-green-100 text-green-600 dark:bg-green-900 dark:text-green-300", "fa-check-circle",
           "completed-today");
  StatCard(h, "Failed Transfers", d.FailedTransfers,
           "bg-red-100 text-red-600 dark:bg-red-900 dark:text-red-300", "fa-exclamation-circle",
           "failed-transfers");
  h.Raw("</div>\n<div class=\"grid grid-cols-1 gap-6 lg:grid-cols-2\">\n");
  RecentJobs(h, d);
  QuickActions(h);
  h.Raw("</div>\n</div>\n");
}

}  // namespace ferrix::components
