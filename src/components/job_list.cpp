/*
 * Renders the list of transfer jobs, or an empty-state card when there are none. Jobs writes the
 * frame and calls JobRow for each job; JobRow looks up the last run, the schedule in words and the
 * next run by job id in JobsData, and copes with an id that is missing there. The switch and the
 * delete button both target the closest li, so a row has to stay one single li element.
 */
#include "components/job_list.h"

#include <nlohmann/json.hpp>

#include "components/format.h"
#include "components/run_status.h"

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
  // Only the value is escaped: icon and label are Literals, while names and schedules come from
  // data.
  h.Raw("<p class=\"flex min-w-0 items-center gap-1.5\"><i class=\"fas ")
      .Raw(icon)
      .Raw(" w-4 text-center text-gray-400\" aria-hidden=\"true\"></i><span class=\"shrink-0\">")
      .Raw(label)
      .Raw("</span><span class=\"min-w-0 break-words font-medium text-gray-700\">")
      .Text(value)
      .Raw("</span></p>\n");
}

// The switch that turns scheduling on and off; the answer is the new row.
void EnabledSwitch(Html& h, const db::Job& job) {
  // The post sends the wanted state, not a toggle: an active job sends enabled as "false", so
  // posting twice from the same row asks for the same thing. aria-checked holds the current state,
  // the opposite of what is sent.
  h.Raw(
       "<button type=\"button\" role=\"switch\" class=\"job-switch inline-flex shrink-0 "
       "items-center gap-2 rounded-full text-sm font-medium text-gray-700 focus:outline-none "
       "focus:ring-2 focus:ring-primary-500\"")
      .Attr("aria-checked", job.Enabled ? "true" : "false")
      .Raw(" hx-post=\"/jobs/")
      .Uint(job.ID)
      .Raw("/enabled\" hx-target=\"closest li\" hx-swap=\"outerHTML\"")
      .JsonAttr("hx-vals", nlohmann::json{{"enabled", job.Enabled ? "false" : "true"}})
      .Raw(
          "><span class=\"relative inline-flex h-6 w-11 items-center rounded-full "
          "transition-colors ");
  if (job.Enabled) {
    h.Raw(
        "bg-primary-600\"><span class=\"inline-block h-5 w-5 translate-x-5 rounded-full bg-white "
        "shadow transition-transform\"></span></span>");
  } else {
    h.Raw(
        "bg-gray-300 dark:bg-gray-600\"><span class=\"inline-block h-5 w-5 translate-x-0.5 "
        "rounded-full bg-white shadow transition-transform\"></span></span>");
  }
  // Each arm is made a Literal on its own. The bare conditional depends on a run-time flag, so it
  // is no constant expression and Literal's consteval constructor would not take it.
  h.Raw(job.Enabled ? Literal("Active") : Literal("Paused"));
  // Screen readers get the job's name too, since a list of switches that all read "Active" could
  // not be told apart.
  h.Raw("<span class=\"sr-only\"> (scheduled runs of ").Text(job.Name).Raw(")</span></button>\n");
}

}  // namespace

// The delete answer is a JSON message, not markup: on success the row (the
// swap target) takes an empty answer, so it disappears instead of showing the
// JSON text; on an error htmx swaps nothing and the row stays. The switch's
// answer is the new row and is swapped as it is.
void JobRow(Html& h, const db::Job& job, const JobsData& data) {
  const ListScope& scope = data.Scope;
  // An unnamed job goes by its configuration: with Name empty and Config.Name "Nightly" the title
  // is Nightly.
  const std::string& title = job.Name.empty() ? job.Config.Name : job.Name;
  // The ampersands in the hook are written as &amp; because it stands in an attribute; the browser
  // turns them back before running it. The test on the verb keeps the switch's answer from being
  // blanked along with the delete's.
  h.Raw(
       R"html(<li class="job-row px-4 py-4 transition-colors duration-150 hover:bg-secondary-50 dark:hover:bg-secondary-700/40 sm:px-6")html")
      .Attr("data-job", std::to_string(job.ID))
      .Raw(
          R"html( hx-on::before-swap="if (event.detail.xhr.status === 200 &amp;&amp; event.detail.requestConfig.verb === 'delete') event.detail.serverResponse = ''">
<div class="flex flex-col gap-3 sm:flex-row sm:items-center sm:justify-between">
<div class="flex min-w-0 flex-wrap items-center gap-3">
<p class="job-title break-words text-base font-semibold text-primary-700 dark:text-primary-300">)html")
      .Text(title)
      .Raw("</p>\n");
  // The fullest source wins: a run found in LastRuns gives a badge and a link, a bare LastRun time
  // gives text without a link, and with neither the job is shown as never run.
  if (auto it = data.LastRuns.find(job.ID); it != data.LastRuns.end()) {
    h.Raw("<span class=\"job-last-run flex items-center gap-1.5 text-xs text-gray-600\">");
    StatusBadge(h, it->second);
    h.Raw("<a class=\"hover:underline\" href=\"/job-runs/")
        .Uint(it->second.ID)
        .Raw("\">")
        .Text(FormatListDateTime(it->second.StartTime))
        .Raw("</a></span>\n");
  } else if (job.LastRun) {
    // Its runs' rows were cleared; the job still knows when it last ran.
    h.Raw("<span class=\"job-last-run text-xs text-gray-600\">Last run ")
        .Text(FormatListDateTime(*job.LastRun))
        .Raw("</span>\n");
  } else {
    h.Raw("<span class=\"job-last-run text-xs text-gray-600\">Never run</span>\n");
  }
  h.Raw("</div>\n<div class=\"flex flex-wrap items-center gap-2 sm:shrink-0\">\n");
  EnabledSwitch(h, job);
  // Run now is offered for paused jobs too and swaps nothing into the page; Delete asks first and
  // then targets its own row.
  h.Raw("<button type=\"button\" class=\"btn-primary px-3 py-1.5 text-xs\" hx-post=\"/jobs/")
      .Uint(job.ID)
      .Raw(
          R"html(/run" hx-swap="none"><i class="fas fa-play" aria-hidden="true"></i>Run now</button>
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
<div class="mt-3 grid grid-cols-1 gap-x-6 gap-y-1.5 text-sm text-gray-600 sm:grid-cols-2">
)html");
  if (scope.AllUsers) Fact(h, "fa-user", "Owner: ", OwnerName(job.User, job.CreatedBy));
  Fact(h, "fa-cog", "Config: ", job.Config.Name);
  // Without a wording for this job the raw cron expression is shown instead.
  if (auto words = data.ScheduleWords.find(job.ID); words != data.ScheduleWords.end()) {
    Fact(h, "fa-calendar-alt", "Schedule: ", words->second);
  } else {
    Fact(h, "fa-calendar-alt", "Schedule: ", job.Schedule);
  }
  // An enabled job with no known next run gets no line here. A paused job gets the note below even
  // if NextRuns has an entry for it.
  if (auto next = data.NextRuns.find(job.ID); job.Enabled && next != data.NextRuns.end()) {
    Fact(h, "fa-clock", "Next Run: ", FormatListDateTime(next->second));
  } else if (!job.Enabled) {
    h.Raw(
        "<p class=\"flex min-w-0 items-center gap-1.5\"><i class=\"fas fa-pause w-4 text-center "
        "text-gray-400\" aria-hidden=\"true\"></i>Paused: runs only when started by hand</p>\n");
  }
  h.Raw("</div>\n</li>\n");
}

namespace {

// Has its own link to the new-job form besides the one in the header, which is written for an
// empty list as well.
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
    for (const db::Job& job : data.Jobs) JobRow(h, job, data);
    h.Raw("</ul>\n</div>\n");
  }
  // Closes the wrapper opened at the top of Jobs, so it is written for an empty and a filled list
  // alike.
  h.Raw(
      R"html(<p class="text-center text-sm text-gray-500">Transfer jobs run according to their schedule and transfer files between configured sources and destinations</p>
</div>
)html");
}

}  // namespace ferrix::components
