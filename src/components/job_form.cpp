/*
 * Writes the form for creating or editing a scheduled job, with its state held twice: as an Alpine
 * object in the form tag and as plain input values. JobForm calls the parts in page order:
 * FormStart leaves the form and three div elements open, the fields go inside, and FormEnd closes
 * them. The fields and the submit button refer to the Alpine object's members by name, so a member
 * has to be renamed in both places. IsNew picks the post address, the wording and the starting
 * values.
 */
#include "components/job_form.h"

#include <string>

#include <fmt/format.h>

#include "components/config_precheck.h"
#include "components/job_run_settings.h"

namespace ferrix::components {

std::string getJobFormTitle(const JobFormData& data) { return data.IsNew ? "New Job" : "Edit Job"; }

std::string getJobTitle(const JobFormData& data) {
  return data.IsNew ? "Create New Job" : "Edit Job";
}

// Builds script source, not HTML: the strings are escaped for single quotes here, and FormStart's
// Attr call adds the attribute layer. Using Html::JsString for them would escape for HTML twice.
std::string getJobInitialData(const JobFormData& data) {
  if (data.IsNew) {
    // An empty string is false in script, so validate() fails until both a configuration and a
    // schedule are set.
    return "{ name: '', configId: '', schedule: '', enabled: true, loading: false, "
           "validate() { return this.configId && this.schedule; } }";
  }
  const db::Job& job = data.Job;
  // Doubled braces are how fmt writes a single one. The id is quoted to be a string like the
  // option values it is matched with: ConfigID 3 gives configId: '3'.
  return fmt::format(
      "{{ name: '{}', configId: '{}', schedule: '{}', enabled: {}, loading: false, "
      "validate() {{ return this.configId && this.schedule; }} }}",
      EscapeJsString(job.Name), job.ConfigID, EscapeJsString(job.Schedule),
      job.Enabled ? "true" : "false");
}

namespace {

constexpr Literal kLabel = "block text-sm font-medium text-gray-700 mb-1";
constexpr Literal kHint = "mt-1 text-xs text-gray-500";

// Writes just the label; the caller adds the input, whose id must equal the one given here or the
// label points at nothing. The star is hidden from screen readers and enforces nothing: the input
// needs its own required attribute.
void Field(Html& h, Literal id, Literal label, bool required) {
  h.Raw("<label for=\"").Raw(id).Raw("\" class=\"").Raw(kLabel).Raw("\">").Raw(label);
  if (required)
    h.Raw("<span class=\"text-red-700 dark:text-red-400\" aria-hidden=\"true\"> *</span>");
  h.Raw("</label>\n");
}

void Hint(Html& h, Literal text) {
  h.Raw("<p class=\"").Raw(kHint).Raw("\">").Raw(text).Raw("</p>\n");
}

void ConfigChoice(Html& h, const JobFormData& data) {
  h.Raw("<div>\n");
  Field(h, "config_id", "Transfer Configuration", true);
  // The first option has an empty value, which matches the empty configId of a new job and fails
  // the required check.
  h.Raw(
      "<select id=\"config_id\" name=\"config_id\" class=\"form-input\" x-model=\"configId\" "
      "required>\n<option value=\"\">Select a configuration</option>\n");
  for (const db::TransferConfig& config : data.Configs) {
    h.Raw("<option value=\"").Uint(config.ID).Raw("\"");
    // A new job's Job is empty, so its ConfigID is not compared.
    if (!data.IsNew && config.ID == data.Job.ConfigID) h.Raw(" selected");
    h.Raw(">").Text(config.Name).Raw("</option>\n");
  }
  h.Raw("</select>\n</div>\n");
}

// Run now, and cancel for a run under way: outside the form, they send
// nothing of it.
void RunControls(Html& h, const JobFormData& data) {
  // With job 7 and run 42 the buttons post to /jobs/7/run and /job-runs/42/cancel, and the link
  // opens /job-runs/42. With hx-swap set to none, the answers are not put into the page.
  h.Raw(
       "<div class=\"mt-4 flex flex-wrap gap-2\"><button type=\"button\" id=\"job-run-now\" "
       "class=\"btn-secondary px-3 py-1.5 text-xs\" hx-post=\"/jobs/")
      .Uint(data.Job.ID)
      .Raw(
          "/run\" hx-swap=\"none\"><i class=\"fas fa-play\" aria-hidden=\"true\"></i>Run "
          "now</button>");
  if (data.RunningRunID != 0) {
    h.Raw("<a class=\"btn-secondary px-3 py-1.5 text-xs\" href=\"/job-runs/")
        .Uint(data.RunningRunID)
        .Raw("\"><i class=\"fas fa-spinner fa-spin\" aria-hidden=\"true\"></i>Running: view</a>");
    h.Raw(
         "<button type=\"button\" id=\"job-cancel-run\" class=\"btn-danger px-3 py-1.5 text-xs\" "
         "hx-post=\"/job-runs/")
        .Uint(data.RunningRunID)
        .Raw(
            "/cancel\" hx-swap=\"none\" hx-confirm=\"Cancel the run under way?\"><i "
            "class=\"fas fa-stop\" aria-hidden=\"true\"></i>Cancel run</button>");
  }
  h.Raw("</div>\n");
}

// The card's heading and the opening tag of the form, posting to the new or
// the existing job.
void FormStart(Html& h, const JobFormData& data) {
  h.Raw(R"html(<div class="mx-auto max-w-3xl space-y-6">
<div class="card">
<div class="card-header">
<div class="flex items-center gap-4">
<div class="flex h-11 w-11 shrink-0 items-center justify-center rounded-full bg-primary-100 text-primary-600 dark:bg-primary-900/50 dark:text-primary-300"><i class="fas fa-calendar-alt text-lg" aria-hidden="true"></i></div>
<div>
<h1 class="text-xl font-semibold text-gray-900">)html")
      .Text(getJobTitle(data))
      .Raw(R"html(</h1>
<p class="text-sm text-gray-600">Configure your scheduled transfer job</p>
</div>
</div>
)html");
  // Written while the card header is still open and before the form tag. A job not yet saved has
  // no id to run.
  if (!data.IsNew) RunControls(h, data);
  h.Raw(R"html(</div>
<div class="card-body">
<form class="space-y-6")html");
  if (data.IsNew) {
    h.Raw(" hx-post=\"/jobs\"");
  } else {
    h.Raw(" hx-post=\"/jobs/").Uint(data.Job.ID).Raw("\"");
  }
  // hx-push-url: the address bar follows the answer's redirect to the list
  // (the form's own post only: the previews inside it change no address).
  // Their requests bubble up here too, so only the form's own count.
  h.Raw(" hx-target=\"body\" hx-boost=\"true\" hx-push-url=\"true\" hx-disinherit=\"hx-push-url\"")
      .Attr("x-data", getJobInitialData(data))
      .Raw(" x-on:htmx:before-request=\"if ($event.target === $el) loading = true\"");
  // The server answers a failed post with plain text; show it, the form keeps its values.
  if (data.IsNew) {
    // Clears loading on success and failure alike, so the submit button comes back after a refused
    // post.
    h.Raw(
        " x-on:htmx:after-request=\"if ($event.target !== $el) return; loading = false; "
        "if (!$event.detail.successful) "
        "$dispatch('notification', { message: 'Failed to create job: ' + "
        "$event.detail.xhr.responseText, type: 'error' })\"");
  } else {
    h.Raw(
        " x-on:htmx:after-request=\"if ($event.target !== $el) return; loading = false; "
        "if (!$event.detail.successful) "
        "$dispatch('notification', { message: 'Failed to update job: ' + "
        "$event.detail.xhr.responseText, type: 'error' })\"");
  }
  h.Raw(">\n");
}

void NameField(Html& h, const db::Job& job) {
  h.Raw("<div>\n");
  Field(h, "name", "Job Name", false);
  h.Raw(
       "<input id=\"name\" name=\"name\" type=\"text\" class=\"form-input\" "
       "placeholder=\"Daily Production Backup\" x-model=\"name\"")
      .Attr("value", job.Name)
      .Raw(">\n");
  Hint(h,
       "Descriptive name for this job (optional). If not provided, the config name will be used.");
  h.Raw("</div>\n");
}

// The preview is fetched once on load, so a saved schedule is explained at once, and then 300 ms
// after typing stops. hx-sync replaces a request still in flight, so an old answer can't overwrite
// a newer one. The answer replaces the schedule-help div itself, so it has to carry that id for
// the next preview to find its target.
void ScheduleField(Html& h, const db::Job& job) {
  h.Raw("<div>\n");
  Field(h, "schedule", "Schedule (Cron Expression)", true);
  h.Raw(
       "<input id=\"schedule\" name=\"schedule\" type=\"text\" class=\"form-input font-mono\" "
       "placeholder=\"*/15 * * * *\" x-model=\"schedule\" required")
      .Attr("value", job.Schedule)
      // Read back in words, with the next firings, as it is typed.
      .Raw(
          " hx-get=\"/jobs/schedule-preview\" hx-trigger=\"load, input changed delay:300ms\" "
          "hx-target=\"#schedule-help\" hx-swap=\"outerHTML\" hx-sync=\"this:replace\">\n");
  Hint(h, "Use standard cron expression format. Example: */15 * * * * (every 15 minutes)");
  h.Raw("<div id=\"schedule-help\"></div>\n</div>\n");
}

// The input's limit and default come from the db constants, but the hint's figures are fixed text:
// 21600 is 6 x 3600 and 604800 is 7 x 86400. A change to a constant needs the hint changed too.
void TimeLimitField(Html& h, const JobFormData& data) {
  h.Raw("<div>\n");
  Field(h, "time_limit_seconds", "Time Limit (seconds)", true);
  h.Raw(
       "<input id=\"time_limit_seconds\" name=\"time_limit_seconds\" type=\"number\" "
       "class=\"form-input\" min=\"1\" step=\"1\" required")
      .Attr("max", std::to_string(db::kMaxTimeLimitSeconds))
      .Attr("value",
            std::to_string(data.IsNew ? db::kDefaultTimeLimitSeconds : data.Job.TimeLimitSeconds))
      .Raw(">\n");
  Hint(h,
       "A run still going after this long is stopped and marked failed. Default 21600 "
       "(6 hours), at most 604800 (7 days).");
  h.Raw("</div>\n");
}

// The checkbox has no name, so it is not sent; a browser leaves out an unticked box, which would
// make "off" look like a missing field. The hidden input carries true or false in either state,
// and its plain value covers the time before Alpine binds it.
void EnabledField(Html& h, bool enabled) {
  h.Raw(
       "<div>\n<input type=\"hidden\" name=\"enabled\" x-bind:value=\"enabled ? 'true' : 'false'\"")
      .Attr("value", enabled ? "true" : "false")
      .Raw(
          ">\n<label for=\"enabled\" class=\"flex items-center gap-2 text-sm font-medium "
          "text-gray-700\"><input id=\"enabled\" type=\"checkbox\" class=\"form-checkbox\" "
          "x-model=\"enabled\"");
  if (enabled) h.Raw(" checked");
  h.Raw(">Enable this job</label>\n");
  Hint(h, "Disabled jobs will not run automatically.");
  h.Raw("</div>\n");
}

// The buttons, the end of the form and card, and the help below it.
void FormEnd(Html& h, bool is_new) {
  // The button is off while validate() fails and while a post is under way, which keeps a second
  // click from sending the form twice.
  h.Raw(R"html(<div class="flex items-center justify-end gap-3 border-t border-secondary-200 pt-6">
<a href="/jobs" class="btn-secondary">Cancel</a>
<button type="submit" class="btn-primary" x-bind:disabled="!validate() || loading"><span x-show="!loading">)html");
  if (is_new) {
    h.Raw("Create Job");
  } else {
    h.Raw("Save Changes");
  }
  h.Raw(
      R"html(</span><span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span></button>
</div>
</form>
</div>
</div>
<div class="space-y-1 text-center text-sm text-gray-500">
<p>Jobs will run according to their schedule and execute the selected transfer configuration</p>
<p>Need help with cron expressions? Try <a href="https://crontab.guru/" target="_blank" rel="noopener noreferrer" class="font-medium text-primary-600 hover:underline dark:text-primary-400">crontab.guru</a></p>
</div>
</div>
)html");
}

}  // namespace

void JobForm(Html& h, const JobFormData& data) {
  FormStart(h, data);
  NameField(h, data.Job);
  ConfigChoice(h, data);
  JobPreviewPanel(h);
  ScheduleField(h, data.Job);
  TimeLimitField(h, data);
  // A new job starts ticked whatever its empty Job holds, matching enabled: true in
  // getJobInitialData.
  EnabledField(h, data.IsNew || data.Job.Enabled);
  JobRunSettings(h, data.Job, data.IsNew, data.HasWebhookSecret);
  FormEnd(h, data.IsNew);
}

}  // namespace ferrix::components
