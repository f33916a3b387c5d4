/*
 * Writes the HTML of one job run's details page. JobRunDetails stacks the cards from top to
 * bottom: the run, its error when there is one, its files, its notifications and the
 * configuration. RunCard embeds JobRunLive, which is public because the page fetches that block
 * again by itself while the run is under way. The functions append to the Html they are given and
 * keep nothing between calls, so markup one helper opens has to be closed before the next card
 * starts. Fixed markup goes through Raw, stored values through Text.
 */
#include "components/job_run_details.h"

#include <chrono>
#include <string>

#include "components/format.h"
#include "components/history.h"
#include "components/run_notifications.h"
#include "components/run_status.h"

namespace ferrix::components {
namespace {

// Only the exact type "sftp" gets the remote form: user "ops", host "h1" and path "/in" give
// "ops@h1:/in". For every other type the path stands alone, and a user or host that is still
// stored is not shown.
std::string SidePath(const std::string& type, const std::string& user, const std::string& host,
                     const std::string& path) {
  if (type == "sftp") return user + "@" + host + ":" + path;
  return path;
}

// Leaves the div and its dd open for the caller to write the value into; each call needs a
// matching LabelClose, or the following cells nest inside this one. The pair belongs inside a dl.
void LabelOpen(Html& h, Literal label) {
  h.Raw("<div><dt class=\"text-sm font-medium text-gray-500\">")
      .Raw(label)
      .Raw("</dt><dd class=\"mt-1 text-sm text-gray-900\">");
}

void LabelClose(Html& h) { h.Raw("</dd></div>\n"); }

void Value(Html& h, Literal label, std::string_view value) {
  LabelOpen(h, label);
  h.Text(value);
  LabelClose(h);
}

// Opens a div that MonoBox closes. break-all lets a long path without spaces wrap inside its grid
// cell.
constexpr Literal kMonoBox =
    "<div class=\"break-all rounded-md border border-secondary-200 bg-secondary-50 px-3 py-2 "
    "font-mono text-sm text-gray-900\">";

void MonoBox(Html& h, Literal label, std::string_view value) {
  LabelOpen(h, label);
  h.Raw(kMonoBox).Text(value).Raw("</div>");
  LabelClose(h);
}

void GreyBadge(Html& h, Literal label, std::string_view value) {
  LabelOpen(h, label);
  h.Raw("<span class=\"badge bg-gray-100 text-gray-800\">").Text(value).Raw("</span>");
  LabelClose(h);
}

// Both parts are needed: a run that has an end time counts as over even if its status still says
// running. Polling, the cancel button, the progress line and the text for an empty file list
// depend on this answer.
bool Running(const db::JobHistory& run) { return run.Status == db::kStatusRunning && !run.EndTime; }

// The end time and duration cells look at EndTime alone, not at Status, so the two always agree
// with each other.
void RunFacts(Html& h, const JobRunDetailsData& d, const base::Time& now) {
  const db::JobHistory& run = d.JobHistory;
  h.Raw("<dl class=\"grid grid-cols-1 gap-6 sm:grid-cols-2 lg:grid-cols-3\">\n");
  Value(h, "Start Time", FormatPageDateTime(run.StartTime));
  LabelOpen(h, "End Time");
  if (run.EndTime) {
    h.Text(FormatPageDateTime(*run.EndTime));
  } else {
    h.Raw("<span class=\"italic text-gray-600\">Still running...</span>");
  }
  LabelClose(h);
  LabelOpen(h, "Duration");
  if (run.EndTime) {
    h.Text(HumanDuration(std::chrono::nanoseconds(run.EndTime->Sub(run.StartTime))));
  } else {
    // Measured up to the caller's moment, so each poll's answer shows a longer duration than the
    // one before.
    h.Text(HumanDuration(std::chrono::nanoseconds(now.Sub(run.StartTime)))).Raw(" (ongoing)");
  }
  LabelClose(h);
  Value(h, "Data Transferred", formatBytes(run.BytesTransferred));
  Value(h, "Files Transferred", std::to_string(run.FilesTransferred));
  // The cell is left out, not shown blank, when the run has no worker recorded.
  if (!run.Worker.empty()) Value(h, "Ran on", run.Worker);
  LabelOpen(h, "Job Schedule");
  // Comes from the job record, not from the run's own record.
  h.Raw("<code class=\"font-mono\">").Text(d.Job.Schedule).Raw("</code>");
  LabelClose(h);
  h.Raw("</dl>\n");
}

}  // namespace

// The root element is its own swap target: hx-get without a target, with outerHTML, replaces the
// whole div. An answer must therefore bring the same wrapper again, including the polling
// attributes if polling is to go on. Rendered for a run that is over, the block has no such
// attributes and stays as it is.
void JobRunLive(Html& h, const JobRunDetailsData& d, const base::Time& now) {
  const db::JobHistory& run = d.JobHistory;
  const bool running = Running(run);
  h.Raw("<div id=\"run-live\" class=\"card-body space-y-4\"");
  if (running) {
    // Polls while the run is under way and the tab visible; the answer after
    // the run's end reloads the page (its errors and files are final then).
    h.Raw(" hx-get=\"/job-runs/")
        .Uint(run.ID)
        .Raw(
            "/live\" hx-swap=\"outerHTML\" hx-trigger=\"every 2s "
            "[document.visibilityState === 'visible']\"");
  }
  h.Raw(">\n<div class=\"flex flex-wrap items-center justify-between gap-3\"><div>");
  StatusBadge(h, run, true);
  h.Raw("</div>\n");
  // hx-swap is none, so the answer's body is not put into the page; the block's own poll redraws
  // the status.
  if (running && d.CanCancel) {
    h.Raw(
         "<button type=\"button\" id=\"cancel-run\" class=\"btn-danger px-3 py-1.5 text-xs\" "
         "hx-post=\"/job-runs/")
        .Uint(run.ID)
        .Raw(
            "/cancel\" hx-swap=\"none\" hx-confirm=\"Cancel this run? Files already moved stay "
            "moved.\"><i class=\"fas fa-stop\" aria-hidden=\"true\"></i>Cancel run</button>\n");
  }
  h.Raw("</div>\n");
  // Progress is optional and may only be dereferenced after this test. Figures left over from a
  // run that has ended are not shown.
  if (running && d.Progress) ProgressLine(h, *d.Progress);
  RunFacts(h, d, now);
  h.Raw("</div>\n");
}

namespace {

void RunCard(Html& h, const JobRunDetailsData& d, const base::Time& now) {
  // Both choices are strings inside d, so this binds to one of them without a copy. With an empty
  // job name and the configuration "Nightly", the heading is "Nightly".
  const std::string& heading = d.Job.Name.empty() ? d.Config.Name : d.Job.Name;
  h.Raw(
       R"html(<div class="card">
<div class="card-header flex flex-col gap-2 sm:flex-row sm:items-center sm:justify-between">
<div class="min-w-0"><h2 class="break-words text-lg font-semibold text-gray-900">)html")
      .Text(heading)
      .Raw("</h2>");
  // Skipped when the heading already is the configuration's name, so the same words do not appear
  // twice.
  if (!d.Config.Name.empty() && d.Config.Name != heading) {
    h.Raw("<p class=\"mt-1 break-words text-sm text-gray-600\">Config: ")
        .Text(d.Config.Name)
        .Raw("</p>");
  }
  h.Raw("</div>\n<div class=\"flex flex-shrink-0 items-center gap-2\">");
  // Uses the job's id, not the run's: it starts the job anew instead of acting on the run shown.
  h.Raw("<button type=\"button\" class=\"btn-primary px-3 py-1.5 text-xs\" hx-post=\"/jobs/")
      .Uint(d.Job.ID)
      .Raw(
          "/run\" hx-swap=\"none\"><i class=\"fas fa-play\" aria-hidden=\"true\"></i>Run "
          "now</button>");
  h.Raw("</div>\n</div>\n");
  // Only this inner block is swapped by polling; the heading and the "Run now" button around it
  // stay untouched.
  JobRunLive(h, d, now);
  h.Raw("</div>\n");
}

void ConfigCard(Html& h, const db::TransferConfig& c) {
  h.Raw(
      R"html(<div class="card">
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-cog text-primary-700" aria-hidden="true"></i>Transfer Configuration</h2></div>
<div class="card-body"><dl class="grid grid-cols-1 gap-6 md:grid-cols-2">
)html");
  GreyBadge(h, "Source Type", c.SourceType);
  GreyBadge(h, "Destination Type", c.DestinationType);
  MonoBox(h, "Source Path", SidePath(c.SourceType, c.SourceUser, c.SourceHost, c.SourcePath));
  MonoBox(h, "Destination Path",
          SidePath(c.DestinationType, c.DestUser, c.DestHost, c.DestinationPath));
  LabelOpen(h, "File Pattern");
  h.Raw("<code class=\"font-mono\">").Text(c.FilePattern).Raw("</code>");
  LabelClose(h);
  // A path saved for an archive that is switched off is not shown.
  if (c.ArchiveEnabled) MonoBox(h, "Archive Path", c.ArchivePath);
  h.Raw("</dl></div>\n</div>\n");
}

// "Skipped" is the starting value and remains for every status other than moved and failed.
void FileStatus(Html& h, const db::JobRunFile& f) {
  Literal icon = "fa-minus-circle text-gray-600 dark:text-gray-300";
  Literal words = "Skipped";
  // The clean case is tested first, so the next branch needs only the status: a moved file with
  // the archive error "disk full" reads "Moved, not archived".
  if (f.Status == db::kFileMoved && f.ArchiveError.empty()) {
    icon = "fa-check-circle text-green-700 dark:text-green-400";
    words = "Moved";
  } else if (f.Status == db::kFileMoved) {
    icon = "fa-exclamation-triangle text-amber-700 dark:text-amber-400";
    words = "Moved, not archived";
  } else if (f.Status == db::kFileFailed) {
    icon = "fa-times-circle text-red-700 dark:text-red-400";
    words = "Failed";
  }
  h.Raw("<span class=\"inline-flex items-center gap-1.5\"><i class=\"fas ")
      .Raw(icon)
      .Raw("\" aria-hidden=\"true\"></i><span class=\"file-status text-xs\">")
      .Raw(words)
      .Raw("</span></span>");
}

// Relies on FilesPage lying within 1 and FilesPages. On page 2 of 3 the links lead to files_page=1
// and files_page=3; the first page has no Previous and the last no Next. The "#files" fragment
// brings the reader back to the card, whose id it names.
void FilesPager(Html& h, const JobRunDetailsData& d) {
  if (d.FilesPages < 2) return;
  const std::string base = "/job-runs/" + std::to_string(d.JobHistory.ID) + "?files_page=";
  h.Raw(
       "<nav class=\"flex items-center justify-between gap-3 border-t border-secondary-200 "
       "px-4 py-3 text-sm\" aria-label=\"File pages\"><span class=\"text-gray-600\">Page ")
      .Int(d.FilesPage)
      .Raw(" of ")
      .Int(d.FilesPages)
      .Raw("</span><span class=\"flex gap-2\">");
  if (d.FilesPage > 1) {
    h.Raw("<a class=\"btn-secondary px-3 py-1 text-xs\" rel=\"prev\" href=\"")
        .Url(base + std::to_string(d.FilesPage - 1) + "#files")
        .Raw("\">Previous</a>");
  }
  if (d.FilesPage < d.FilesPages) {
    h.Raw("<a class=\"btn-secondary px-3 py-1 text-xs\" rel=\"next\" href=\"")
        .Url(base + std::to_string(d.FilesPage + 1) + "#files")
        .Raw("\">Next</a>");
  }
  h.Raw("</span></nav>\n");
}

// What became of every listed file: a table, paged for runs with many.
void FilesCard(Html& h, const JobRunDetailsData& d) {
  // These counts cover the whole run, while d.Files holds just one page, so the totals must not be
  // taken from the rows.
  const db::JobRunFileCounts& n = d.FileCounts;
  h.Raw(
       R"html(<div id="files" class="card">
<div class="card-header flex flex-wrap items-center justify-between gap-2"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-copy text-primary-700" aria-hidden="true"></i>Files</h2><p class="file-counts text-sm text-gray-600">)html")
      .Int(n.total)
      .Raw(" listed: ")
      .Int(n.moved)
      .Raw(" moved, ")
      .Int(n.failed)
      .Raw(" failed, ")
      .Int(n.skipped)
      .Raw(" skipped</p></div>\n");
  // This branch closes the card itself and returns, so no empty table or pager follows.
  if (n.total == 0) {
    h.Raw("<div class=\"card-body text-sm text-gray-600\">");
    if (IsNoFiles(d.JobHistory)) {
      h.Raw("No file matched the pattern in this run.");
    } else if (Running(d.JobHistory)) {
      h.Raw("Files appear here as they finish; the page shows them once the run ends.");
    } else {
      h.Raw("No file records for this run.");
    }
    h.Raw("</div>\n</div>\n");
    return;
  }
  h.Raw(
      R"html(<div class="table-container rounded-none border-0" tabindex="0" role="region" aria-label="Files of this run"><table class="table" id="files-table">
<thead><tr><th scope="col">Status</th><th scope="col">File</th><th scope="col">Size</th><th scope="col">Duration</th><th scope="col">Error</th></tr></thead>
<tbody>
)html");
  for (const db::JobRunFile& f : d.Files) {
    h.Raw("<tr><td>");
    FileStatus(h, f);
    h.Raw("</td><td class=\"min-w-[12rem] whitespace-normal break-all font-mono text-xs\">")
        .Text(f.SourceName);
    // A file that kept its name shows it once; "a.csv" delivered as "b.csv" shows both with an
    // arrow between.
    if (!f.OutputName.empty() && f.OutputName != f.SourceName) {
      h.Raw(" <span class=\"text-gray-600\" aria-label=\"renamed to\">&rarr;</span> ")
          .Text(f.OutputName);
    }
    h.Raw("</td><td class=\"text-gray-700\">")
        .Text(formatBytes(f.Size))
        .Raw("</td><td class=\"text-gray-700\">");
    // Without both times the cell stays empty, but it is still written so that the columns line
    // up.
    if (f.StartedAt && f.EndedAt) {
      h.Text(HumanDuration(std::chrono::nanoseconds(f.EndedAt->Sub(*f.StartedAt))));
    }
    // Three attempts add "(3 tries)"; a file done at the first attempt gets no note.
    if (f.Attempts > 1)
      h.Raw(" <span class=\"text-xs text-gray-600\">(").Int(f.Attempts).Raw(" tries)</span>");
    h.Raw(
         "</td><td class=\"min-w-[12rem] whitespace-normal break-words text-red-800 "
         "dark:text-red-300\">")
        .Text(f.Error);
    // A file can carry both errors. The break is written only when a transfer error stands before
    // the archive error.
    if (!f.ArchiveError.empty()) {
      if (!f.Error.empty()) h.Raw("<br>");
      h.Raw("Archive: ").Text(f.ArchiveError);
    }
    h.Raw("</td></tr>\n");
  }
  h.Raw("</tbody></table></div>\n");
  FilesPager(h, d);
  h.Raw("</div>\n");
}

}  // namespace

// Reads the clock once and hands the moment on, so the overload below depends on its arguments
// alone for the ongoing duration.
void JobRunDetails(Html& h, const JobRunDetailsData& d) { JobRunDetails(h, d, base::Time::Now()); }

void JobRunDetails(Html& h, const JobRunDetailsData& d, const base::Time& now) {
  h.Raw(
      R"html(<div class="mx-auto max-w-5xl space-y-6">
<a href="/history" class="inline-flex items-center gap-2 text-sm font-medium text-primary-700 hover:text-primary-800 dark:text-primary-300 dark:hover:text-primary-200"><i class="fas fa-arrow-left" aria-hidden="true"></i>Back to History</a>
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-file-alt text-primary-700" aria-hidden="true"></i>Job Run Details</h1>
)html");
  RunCard(h, d, now);
  // The pre element with whitespace-pre-wrap keeps the message's line breaks and still wraps long
  // lines.
  if (!d.JobHistory.ErrorMessage.empty()) {
    h.Raw(
         R"html(<div class="card border-l-4 border-l-red-500">
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-red-700 dark:text-red-400"><i class="fas fa-exclamation-triangle" aria-hidden="true"></i>Error Details</h2></div>
<div class="card-body"><pre class="whitespace-pre-wrap break-words rounded-md bg-red-50 p-4 font-mono text-sm text-red-800 dark:bg-red-900/30 dark:text-red-200">)html")
        .Text(d.JobHistory.ErrorMessage)
        .Raw("</pre></div>\n</div>\n");
  }
  FilesCard(h, d);
  RunNotifications(h, d.Deliveries);
  ConfigCard(h, d.Config);
  h.Raw(
       R"html(<div class="flex flex-col gap-3 sm:flex-row">
<a href="/jobs" class="btn-secondary"><i class="fas fa-list" aria-hidden="true"></i>View All Jobs</a>
<a class="btn-primary" href="/jobs/)html")
      .Uint(d.Job.ID)
      .Raw("\"><i class=\"fas fa-edit\" aria-hidden=\"true\"></i>Edit Job</a>\n</div>\n</div>\n");
}

}  // namespace ferrix::components
