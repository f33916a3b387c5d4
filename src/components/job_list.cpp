#include "components/job_list.h"

#include "components/format.h"

namespace ferrix::components {
namespace {

void Header(Html& h, const ListScope& scope) {
  h.Raw(R"html(<div class="flex flex-wrap items-center justify-between gap-4">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-exchange-alt text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Transfer Jobs</h1>
<div class="flex flex-wrap items-center gap-2">
)html");
  ScopeToggle(h, scope, "/jobs");
  h.Raw(
      R"html(<a href="/jobs/new" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>New Job</a>
</div>
</div>
)html");
}

// One "Label: value" fact under a job's title.
void Fact(Html& h, Literal icon, Literal label, std::string_view value) {
  h.Raw("<p class=\"flex min-w-0 items-center gap-1.5\"><i class=\"fas ")
      .Raw(icon)
      .Raw(" w-4 text-center text-gray-400\" aria-hidden=\"true\"></i><span class=\"shrink-0\">")
      .Raw(label)
      .Raw("</span><span class=\"truncate font-medium text-gray-700\">")
      .Text(value)
      .Raw("</span></p>\n");
}

// The delete answer is a JSON message, not markup: on success the row (the
// swap target) takes an empty answer, so it disappears instead of showing the
// JSON text; on an error htmx swaps nothing and the row stays.
void Row(Html& h, const db::Job& job, const ListScope& scope) {
  const std::string& title = job.Name.empty() ? job.Config.Name : job.Name;
  h.Raw(
       R"html(<li class="px-6 py-4 transition-colors duration-150 hover:bg-secondary-50 dark:hover:bg-secondary-700/40" hx-on::before-swap="if (event.detail.xhr.status === 200) event.detail.serverResponse = ''">
<div class="flex items-center justify-between gap-4">
<div class="flex min-w-0 items-center gap-3">
<p class="truncate text-base font-semibold text-primary-600 dark:text-primary-400">)html")
      .Text(title)
      .Raw("</p>\n");
  if (job.Enabled) {
    h.Raw(
        "<span class=\"badge-success shrink-0\"><i class=\"fas fa-check\" "
        "aria-hidden=\"true\"></i>Active</span>\n");
  } else {
    h.Raw(
        "<span class=\"badge shrink-0 bg-gray-100 text-gray-800\"><i class=\"fas fa-pause\" "
        "aria-hidden=\"true\"></i>Inactive</span>\n");
  }
  h.Raw(R"html(</div>
<div class="flex shrink-0 items-center gap-2">
<a href="/jobs/)html")
      .Uint(job.ID)
      .Raw(
          R"html(" class="btn-secondary px-3 py-1.5 text-xs"><i class="fas fa-edit" aria-hidden="true"></i>Edit</a>
<button type="button" class="btn-danger px-3 py-1.5 text-xs" hx-delete="/jobs/)html")
      .Uint(job.ID)
      .Raw(
          R"html(" hx-confirm="Are you sure you want to delete this job?" hx-target="closest li" hx-swap="outerHTML"><i class="fas fa-trash" aria-hidden="true"></i>Delete</button>
</div>
</div>
<div class="mt-3 grid grid-cols-1 gap-x-6 gap-y-1.5 text-sm text-gray-500 sm:grid-cols-2">
)html");
  if (scope.AllUsers) Fact(h, "fa-user", "Owner: ", OwnerName(job.User, job.CreatedBy));
  Fact(h, "fa-cog", "Config: ", job.Config.Name);
  Fact(h, "fa-calendar-alt", "Schedule: ", job.Schedule);
  if (job.LastRun) Fact(h, "fa-history", "Last Run: ", FormatListDateTime(*job.LastRun));
  if (job.NextRun) Fact(h, "fa-clock", "Next Run: ", FormatListDateTime(*job.NextRun));
  h.Raw("</div>\n</li>\n");
}

void Empty(Html& h) {
  h.Raw(R"html(<div class="card">
<div class="card-body py-12 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-primary-50 text-primary-600 dark:bg-primary-900/40 dark:text-primary-300"><i class="fas fa-tasks text-xl" aria-hidden="true"></i></div>
<h2 class="mt-4 text-lg font-semibold text-gray-900">No jobs</h2>
<p class="mt-1 text-sm text-gray-500">Get started by creating a new transfer job.</p>
<div class="mt-6"><a href="/jobs/new" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>New Job</a></div>
</div>
</div>
)html");
}

}  // namespace

void Jobs(Html& h, const JobsData& data) {
  h.Raw("<div class=\"space-y-6\">\n");
  Header(h, data.Scope);
  if (data.Jobs.empty()) {
    Empty(h);
  } else {
    h.Raw(
        "<div class=\"card overflow-hidden\">\n<ul class=\"divide-y divide-secondary-200 "
        "dark:divide-secondary-700\" role=\"list\">\n");
    for (const db::Job& job : data.Jobs) Row(h, job, data.Scope);
    h.Raw("</ul>\n</div>\n");
  }
  h.Raw(
      R"html(<p class="text-center text-sm text-gray-500">Transfer jobs run according to their schedule and transfer files between configured sources and destinations</p>
</div>
)html");
}

}  // namespace ferrix::components
