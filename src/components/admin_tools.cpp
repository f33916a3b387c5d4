/*
 * Renders the administration page by appending markup to one Html buffer, so the order of calls is
 * the order of elements on the page. AdminTools lays out the cards and passes its data down to
 * them; BackupsList can also be rendered alone to replace the list in place. The parts are tied
 * together by element ids: buttons name the dialog they open, dialogs name the form they submit,
 * and htmx attributes name their target and indicator. Renaming an id therefore means changing
 * each place that refers to it. Fixed markup goes through Raw, while values from the data go
 * through Text, Attr or the URL helper.
 */
#include "components/admin_tools.h"

#include "components/csrf_field.h"

#include <string>

#include "components/format.h"

namespace ferrix::components {
namespace {

constexpr Literal kSpinner =
    "<i class=\"fas fa-spinner fa-spin text-primary-600 dark:text-primary-400\" "
    "aria-hidden=\"true\"></i>";

// The id must match the hx-indicator selector of the control that sends the request, without its
// leading "#". htmx marks that element while the request runs, and the htmx-indicator class ties
// its visibility to that mark. The hidden text gives screen readers something to announce, since
// the icon is hidden from them.
void Indicator(Html& h, Literal id) {
  h.Raw("<span id=\"")
      .Raw(id)
      .Raw("\" class=\"htmx-indicator ml-2 inline-flex items-center\">")
      .Raw(kSpinner)
      .Raw("<span class=\"sr-only\">Working…</span></span>");
}

// data-show-dialog="id" and the like: app.js acts on clicks on such buttons
// (no inline handlers, so the pages pass a script policy without
// 'unsafe-inline').
void DialogAction(Html& h, Literal action, std::string_view id) { h.Attr(action, id); }

// Only value is escaped. Label, icon, colors and id are written as they stand, so they have to be
// fixed markup chosen by the caller. The id lands on the figure itself, not on the card, which
// lets a script or test address the number directly.
void FigureCard(Html& h, Literal label, Literal icon, Literal colors, Literal id,
                std::string_view value) {
  h.Raw(
       "<div class=\"card\"><div class=\"card-body flex items-center gap-4\"><div class=\"flex "
       "h-12 w-12 flex-shrink-0 items-center justify-center rounded-full ")
      .Raw(colors)
      .Raw("\"><i class=\"fas ")
      .Raw(icon)
      .Raw(
          " text-xl\" aria-hidden=\"true\"></i></div><div class=\"min-w-0\"><p class=\"text-sm "
          "font-medium text-gray-500\">")
      .Raw(label)
      .Raw("</p><p id=\"")
      .Raw(id)
      .Raw("\" class=\"truncate text-2xl font-semibold text-gray-900\">")
      .Text(value)
      .Raw("</p></div></div></div>\n");
}

// The text is written unescaped, so callers spell out entities themselves, as in "Backup &amp;
// Restore".
void Heading(Html& h, Literal icon, Literal text) {
  h.Raw("<h2 class=\"flex items-center gap-2 text-lg font-semibold text-gray-900\"><i class=\"fas ")
      .Raw(icon)
      .Raw(" text-primary-600 dark:text-primary-400\" aria-hidden=\"true\"></i>")
      .Raw(text)
      .Raw("</h2>");
}

// Opens the overlay and the white box inside it and leaves both open: the caller adds the content
// and must close two divs. It must also give its heading the id followed by "-title", because
// aria-labelledby points there; for "d1" the heading needs "d1-title". The box resets white space
// and text alignment, since a dialog may sit in a table cell that is right-aligned and does not
// wrap.
void DialogFrame(Html& h, std::string_view id, Literal box_extra) {
  h.Raw("<div").Attr("id", id).Raw(
      " class=\"hidden fixed inset-0 z-50 flex items-center justify-center overflow-y-auto "
      "bg-secondary-900/60 p-4 backdrop-blur-sm\" role=\"dialog\" aria-modal=\"true\"");
  h.Raw(" aria-labelledby=\"").AttrValue(id).Raw("-title\">\n");
  h.Raw(
       "<div class=\"w-full max-w-md whitespace-normal rounded-xl bg-white p-6 text-left "
       "shadow-custom-lg ring-1 ring-black/5 dark:ring-white/10 ")
      .Raw(box_extra)
      .Raw("\">\n");
}

// The explicit button type matters: without it, a button placed inside a form would submit that
// form instead of only closing the dialog.
void CancelButton(Html& h, std::string_view id) {
  h.Raw("<button type=\"button\" class=\"btn-secondary\"");
  DialogAction(h, "data-hide-dialog", id);
  h.Raw(">Cancel</button>");
}

// With mono set, the value gets a bordered monospace box that may break anywhere, so a long path
// without spaces cannot widen the grid. Otherwise it is shown as a large figure.
void SystemInfoItem(Html& h, Literal label, std::string_view value, bool mono) {
  h.Raw("<div class=\"min-w-0\"><dt class=\"text-sm font-medium text-gray-500\">")
      .Raw(label)
      .Raw("</dt><dd class=\"mt-1 ");
  if (mono) {
    h.Raw(
        "break-all rounded-md border border-secondary-200 bg-secondary-50 px-3 py-2 font-mono "
        "text-sm text-gray-800");
  } else {
    h.Raw("text-2xl font-semibold text-gray-900");
  }
  h.Raw("\">").Text(value).Raw("</dd></div>\n");
}

void BackupRestoreCard(Html& h, const AdminToolsData& d) {
  h.Raw("<div class=\"card\">\n<div class=\"card-header\">");
  Heading(h, "fa-save", "Backup &amp; Restore");
  h.Raw("</div>\n<div class=\"card-body space-y-5\">\n");
  h.Raw(
      "<p id=\"last-backup\" class=\"text-sm text-gray-600\">Last backup: <span "
      "class=\"font-medium text-gray-900\">");
  // An empty optional means that there is no backup time to show, which is different from a zero
  // Time.
  if (d.LastBackupTime) {
    h.Text(FormatPageDateTime(*d.LastBackupTime));
  } else {
    h.Raw("Never");
  }
  h.Raw("</span></p>\n");

  // The backup request swaps nothing into the page. Once it has finished, the after-request hook
  // clicks the hidden button written next, which fetches the list again into "#backups-container".
  // The hook runs after a failed request too, so the list is then simply fetched unchanged.
  h.Raw(R"html(<div class="space-y-3">
<div class="flex items-center"><button id="backup-form" type="button" class="btn-primary" hx-post="/admin/backup-database" hx-swap="none" hx-indicator="#backup-indicator" hx-on::after-request="htmx.trigger('#refresh-backups-trigger', 'click')"><i class="fas fa-database" aria-hidden="true"></i>Backup Database</button>)html");
  Indicator(h, "backup-indicator");
  // The hidden refresh button exists only to be clicked by script, hence it is kept out of the tab
  // order and hidden from screen readers. The export forms are plain GET forms with no htmx
  // attributes of their own, so the browser handles the answer itself.
  h.Raw(R"html(</div>
<button id="refresh-backups-trigger" type="button" class="hidden" hx-get="/admin/refresh-backups" hx-target="#backups-container" aria-hidden="true" tabindex="-1"></button>
<div class="flex flex-wrap items-center gap-x-4 gap-y-3">
<form id="export-configs-form" action="/admin/export-configs" method="GET" class="flex items-center"><button type="submit" class="btn-secondary"><i class="fas fa-file-export" aria-hidden="true"></i>Export All Configurations</button>)html");
  Indicator(h, "export-configs-indicator");
  h.Raw(R"html(</form>
<form id="export-jobs-form" action="/admin/export-jobs" method="GET" class="flex items-center"><button type="submit" class="btn-secondary"><i class="fas fa-file-export" aria-hidden="true"></i>Export All Jobs</button>)html");
  Indicator(h, "export-jobs-indicator");
  h.Raw(R"html(</form>
</div>
</div>
)html");
  // The multipart encoding is what makes htmx send the content of the chosen file; the default
  // form encoding cannot carry it.
  h.Raw(R"html(<div class="border-t border-secondary-200 pt-5">
<h3 class="text-base font-semibold text-gray-900">Restore Database</h3>
<form id="restore-form" class="mt-3 space-y-3" hx-post="/admin/restore-database" hx-encoding="multipart/form-data" hx-swap="none" hx-indicator="#restore-indicator">
)html");
  // The token field has to be written while restore-form is still open, otherwise it would not be
  // sent with the upload.
  CsrfField(h, d.CsrfToken);
  h.Raw(
      R"html(<div><label for="backup_file" class="mb-1 block text-sm font-medium text-gray-700">Select Backup File</label>
<input id="backup_file" type="file" name="backup_file" required class="form-input file:mr-3 file:rounded-md file:border-0 file:bg-secondary-200 file:px-3 file:py-1 file:text-sm file:font-medium file:text-gray-800 dark:file:bg-secondary-600 dark:file:text-gray-100"></div>
<div class="flex items-center"><button type="submit" class="btn-warning"><i class="fas fa-upload" aria-hidden="true"></i>Restore</button>)html");
  Indicator(h, "restore-indicator");
  h.Raw(R"html(</div>
<p class="text-sm text-red-600 dark:text-red-400"><i class="fas fa-exclamation-circle mr-1" aria-hidden="true"></i>Warning: This will replace your current database. Make sure to backup first!</p>
</form>
</div>
</div>
</div>
)html");
}

void MaintenanceCard(Html& h) {
  h.Raw("<div class=\"card\">\n<div class=\"card-header\">");
  Heading(h, "fa-wrench", "Maintenance Tools");
  h.Raw("</div>\n<div class=\"card-body space-y-5\">\n");
  // The dialog submits "purge-form", the form written right after it, so both ids must stay equal.
  // The last argument is unused here because a form id is given.
  Dialog(h, "clear-job-dialog", "Clear Job History",
         "Are you sure you want to clear all job history? This cannot be undone.", "btn-danger",
         "Clear History", "purge-form", "");
  // This button only opens the dialog. Being of type "button" it does not submit the form, so the
  // request goes out only when the dialog's confirm button submits it. The optimize form below has
  // a real submit button and posts without asking.
  h.Raw(R"html(<div>
<form id="purge-form" class="flex items-center" hx-post="/admin/clear-job-history" hx-swap="none" hx-indicator="#clear-history-indicator"><button type="button" class="btn-danger" data-show-dialog="clear-job-dialog"><i class="fas fa-trash" aria-hidden="true"></i>Clear Job History</button>)html");
  Indicator(h, "clear-history-indicator");
  h.Raw(R"html(</form>
</div>
<div class="border-t border-secondary-200 pt-5">
<form id="vacuum-form" class="flex items-center" hx-post="/admin/vacuum-database" hx-swap="none" hx-indicator="#vacuum-indicator"><button type="submit" class="btn-secondary"><i class="fas fa-broom" aria-hidden="true"></i>Optimize Database</button>)html");
  Indicator(h, "vacuum-indicator");
  h.Raw(R"html(</form>
<p class="mt-2 text-xs text-gray-500">Runs VACUUM to optimize the database and reclaim unused space.</p>
</div>
</div>
</div>
)html");
}

// Paths use the monospace box and counts the large figure; the counts are turned into text first
// because SystemInfoItem takes only strings.
void SystemInformation(Html& h, const AdminToolsData& d) {
  h.Raw("<div class=\"card\">\n<div class=\"card-header\">");
  Heading(h, "fa-info-circle", "System Information");
  h.Raw(
      "</div>\n<div class=\"card-body\">\n<dl class=\"grid grid-cols-1 gap-6 md:grid-cols-2 "
      "lg:grid-cols-3\">\n");
  SystemInfoItem(h, "Database Path", d.DatabasePath, true);
  SystemInfoItem(h, "Backup Directory", d.BackupPath, true);
  SystemInfoItem(h, "Total Users", std::to_string(d.TotalUsers), false);
  SystemInfoItem(h, "Total Configurations", std::to_string(d.TotalConfigs), false);
  SystemInfoItem(h, "Total Jobs", std::to_string(d.TotalJobs), false);
  h.Raw("</dl>\n</div>\n</div>\n");
}

// Writes one table row together with its two dialogs. The dialogs must stay inside the row: the
// delete button targets "closest tr", which htmx looks up from the button through its ancestors,
// so a dialog moved elsewhere would no longer find the row to remove.
void BackupRow(Html& h, const BackupFile& f) {
  // The file name makes the dialog ids distinct, so names must not repeat within the list. With
  // "a.db" the ids are "restore-dialog-a.db" and "delete-dialog-a.db".
  const std::string restore_id = "restore-dialog-" + f.Name;
  const std::string delete_id = "delete-dialog-" + f.Name;
  h.Raw("<tr>\n<td class=\"font-mono text-sm text-gray-900\">")
      .Text(f.Name)
      .Raw("</td>\n<td class=\"whitespace-nowrap text-sm text-gray-600\">")
      .Text(f.Size)
      .Raw("</td>\n<td class=\"whitespace-nowrap text-sm text-gray-600\">")
      .Text(FormatPageDateTime(f.ModTime))
      .Raw(
          "</td>\n<td class=\"whitespace-nowrap text-right\"><div class=\"flex items-center "
          "justify-end gap-1\">\n");
  // The name is encoded as a single path segment, so a space becomes %20 and the name stays one
  // part of the path.
  h.Raw("<a href=\"/admin/download-backup/")
      .UrlPathSegment(f.Name)
      .Raw(
          "\" title=\"Download backup\" class=\"inline-flex h-8 w-8 items-center justify-center "
          "rounded-md text-primary-600 hover:bg-secondary-100 dark:text-primary-400 "
          "dark:hover:bg-secondary-700\"><i class=\"fas fa-download\" "
          "aria-hidden=\"true\"></i><span class=\"sr-only\">Download backup</span></a>\n");
  // The message is built from the plain file name; BackupActionDialog escapes it when writing.
  // Escaping it here as well would show the entities to the user.
  BackupActionDialog(h, restore_id, "RESTORE BACKUP",
                     "Are you sure you want to restore the backup '" + f.Name +
                         "'? This will replace your current database.",
                     "Restore", "restore", f.Name);
  h.Raw(
      "<button type=\"button\" title=\"Restore this backup\" class=\"inline-flex h-8 w-8 "
      "items-center justify-center rounded-md text-yellow-600 hover:bg-secondary-100 "
      "dark:text-yellow-400 dark:hover:bg-secondary-700\"");
  // Uses the same string that was given to the dialog above, which is how the click finds it.
  DialogAction(h, "data-show-dialog", restore_id);
  h.Raw(
      "><i class=\"fas fa-upload\" aria-hidden=\"true\"></i><span class=\"sr-only\">Restore "
      "this backup</span></button>\n");
  BackupActionDialog(
      h, delete_id, "DELETE BACKUP",
      "Are you sure you want to delete the backup '" + f.Name + "'? This cannot be undone.",
      "Delete", "delete", f.Name);
  h.Raw(
      "<button type=\"button\" title=\"Delete backup\" class=\"inline-flex h-8 w-8 "
      "items-center justify-center rounded-md text-red-600 hover:bg-secondary-100 "
      "dark:text-red-400 dark:hover:bg-secondary-700\"");
  DialogAction(h, "data-show-dialog", delete_id);
  h.Raw(
      "><i class=\"fas fa-trash\" aria-hidden=\"true\"></i><span class=\"sr-only\">Delete "
      "backup</span></button>\n</div></td>\n</tr>\n");
}

}  // namespace

// Text passed in is escaped here, so callers give plain text, unlike the fixed markup taken by
// Heading. The confirm class is written as an attribute value and decides how serious the button
// looks.
void Dialog(Html& h, std::string_view id, std::string_view title, std::string_view message,
            std::string_view confirmClass, std::string_view confirmText, std::string_view formId,
            std::string_view targetAction) {
  DialogFrame(h, id, "");
  h.Raw(
      "<div class=\"flex items-start gap-4\"><div class=\"flex h-12 w-12 flex-shrink-0 "
      "items-center justify-center rounded-full bg-yellow-100 text-yellow-600 "
      "dark:bg-yellow-900 dark:text-yellow-300\"><i class=\"fas fa-exclamation-triangle "
      "text-xl\" aria-hidden=\"true\"></i></div>\n<div class=\"min-w-0\"><h3");
  // This is the heading that aria-labelledby in DialogFrame refers to; the suffix must be the same
  // in both places.
  h.Raw(" id=\"").AttrValue(id).Raw("-title\" class=\"text-lg font-semibold text-gray-900\">");
  h.Text(title).Raw("</h3>\n<p class=\"mt-2 text-sm text-gray-600\">").Text(message);
  h.Raw("</p></div></div>\n<div class=\"mt-6 flex justify-end gap-3\">");
  CancelButton(h, id);
  h.Raw("<button type=\"button\"").Attr("class", confirmClass);
  // A form id takes precedence: targetAction is then ignored. Both branches also hide the dialog,
  // so it does not stay open over the page while a request runs.
  if (!formId.empty()) {
    DialogAction(h, "data-submit-form", formId);
    DialogAction(h, "data-hide-dialog", id);
  } else {
    h.Attr("hx-target", targetAction);
    DialogAction(h, "data-hide-dialog", id);
  }
  // The first div closed is the button row; the other two are the box and the overlay opened by
  // DialogFrame.
  h.Raw(">").Text(confirmText).Raw("</button></div>\n</div>\n</div>\n");
}

// Unlike Dialog, which submits a separate form, the confirm button here carries its own htmx
// request with the backup name in the URL. The title, message and button text are only wording;
// the action alone decides what is sent.
void BackupActionDialog(Html& h, std::string_view id, std::string_view title,
                        std::string_view message, std::string_view confirmText,
                        std::string_view action, std::string_view backupName) {
  DialogFrame(h, id, "text-center");
  h.Raw(
      "<div class=\"mx-auto flex h-16 w-16 items-center justify-center rounded-full "
      "bg-yellow-100 text-yellow-600 dark:bg-yellow-900 dark:text-yellow-300\"><i class=\"fas "
      "fa-exclamation-triangle text-3xl\" aria-hidden=\"true\"></i></div>\n<h3");
  h.Raw(" id=\"").AttrValue(id).Raw(
      "-title\" class=\"mt-4 text-center text-lg font-semibold text-gray-900\">");
  h.Text(title)
      .Raw("</h3>\n<p class=\"mt-2 break-words text-center text-sm text-gray-600\">")
      .Text(message);
  h.Raw("</p>\n<div class=\"mt-6 flex justify-center gap-3\">");
  CancelButton(h, id);
  // The action is compared exactly, including case. An unknown value writes no confirm button, so
  // a mistyped action leads to a dialog that can only be cancelled, not to a wrong request.
  if (action == "restore") {
    // A restore has no part of the page to replace, so its answer is not swapped in.
    h.Raw("<button type=\"button\" class=\"btn-warning\" hx-post=\"/admin/restore-database/")
        .UrlPathSegment(backupName)
        .Raw("\" hx-swap=\"none\"");
    DialogAction(h, "data-hide-dialog", id);
    h.Raw(">").Text(confirmText).Raw("</button>");
  } else if (action == "delete") {
    // The "delete" swap removes the target row whatever the answer contains. This dialog goes with
    // it, as it sits inside that row.
    h.Raw("<button type=\"button\" class=\"btn-danger\" hx-delete=\"/admin/delete-backup/")
        .UrlPathSegment(backupName)
        .Raw("\" hx-target=\"closest tr\" hx-swap=\"delete\"");
    DialogAction(h, "data-hide-dialog", id);
    h.Raw(">").Text(confirmText).Raw("</button>");
  }
  h.Raw("</div>\n</div>\n</div>\n");
}

// Writes the card but not the "#backups-container" element around it, which belongs to AdminTools.
// The refresh button replaces the content of that element, so writing the container here too would
// nest a second one with the same id on each refresh.
void BackupsList(Html& h, const AdminToolsData& d) {
  h.Raw(
      "<div class=\"card\">\n<div class=\"card-header flex items-center justify-between "
      "gap-4\">");
  Heading(h, "fa-history", "Available Backups");
  h.Raw(
      R"html(<div class="flex items-center"><button type="button" title="Refresh backups list" class="inline-flex h-9 w-9 items-center justify-center rounded-md text-gray-500 hover:bg-secondary-100 hover:text-gray-700 dark:text-gray-300 dark:hover:bg-secondary-700" hx-get="/admin/refresh-backups" hx-target="#backups-container" hx-indicator="#refresh-backups-indicator"><i class="fas fa-sync" aria-hidden="true"></i><span class="sr-only">Refresh backups list</span></button>)html");
  Indicator(h, "refresh-backups-indicator");
  h.Raw("</div>\n</div>\n<div class=\"card-body\">\n");
  // An empty list gets a hint instead of a table with only a header, so "#backups-table" exists
  // only when there is at least one backup.
  if (d.BackupFiles.empty()) {
    h.Raw(R"html(<div class="py-10 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-secondary-100 text-gray-400"><i class="fas fa-folder-open text-2xl" aria-hidden="true"></i></div>
<h3 class="mt-4 text-base font-semibold text-gray-900">No Backups Available</h3>
<p class="mt-1 text-sm text-gray-500">Create a backup using the "Backup Database" button.</p>
</div>
)html");
  } else {
    h.Raw(R"html(<div class="table-container" tabindex="0" role="region" aria-label="Backups">
<table class="table" id="backups-table">
<thead><tr><th scope="col">Name</th><th scope="col">Size</th><th scope="col">Date</th><th scope="col" class="!text-right">Action</th></tr></thead>
<tbody>
)html");
    // Rows keep the order of the vector; nothing is sorted here, so the caller has to supply them
    // newest first.
    for (const BackupFile& f : d.BackupFiles) BackupRow(h, f);
    h.Raw("</tbody>\n</table>\n</div>\n");
  }
  h.Raw("</div>\n</div>\n");
}

// Opens an outer div that stays open across all the cards and is closed by the last line. Each
// helper called in between closes what it opens, which keeps the nesting intact when cards are
// moved.
void AdminTools(Html& h, const AdminToolsData& d) {
  h.Raw(R"html(<div class="space-y-8">
<div class="flex flex-wrap items-center justify-between gap-4">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-tools text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Admin Tools</h1>
<div id="current-date" class="text-sm text-gray-500"></div>
</div>
)html");
  // The message is escaped, and the whitespace-pre-line class shows its line breaks, so several
  // recommendations can be given as plain lines of text.
  if (!d.MaintenanceMessage.empty()) {
    h.Raw(
         R"html(<div id="maintenance-message" role="status" class="flex items-start gap-3 rounded-lg border border-yellow-300 bg-yellow-50 p-4 text-yellow-800 dark:border-yellow-700 dark:bg-yellow-900/40 dark:text-yellow-200">
<i class="fas fa-exclamation-triangle mt-0.5 text-yellow-500 dark:text-yellow-300" aria-hidden="true"></i>
<div class="whitespace-pre-line text-sm">)html")
        .Text(d.MaintenanceMessage)
        .Raw("</div>\n</div>\n");
  }
  h.Raw("<section class=\"space-y-4\">\n");
  h.Raw(
      "<h2 class=\"flex items-center gap-2 text-xl font-semibold text-gray-900\"><i "
      "class=\"fas fa-chart-bar text-primary-600 dark:text-primary-400\" "
      "aria-hidden=\"true\"></i>System Overview</h2>\n");
  h.Raw("<div class=\"grid grid-cols-1 gap-6 sm:grid-cols-2 lg:grid-cols-4\">\n");
  // The counts among these figures are converted to text here, while the database size and the
  // uptime arrive already formatted.
  FigureCard(h, "Database Size", "fa-database",
             "bg-blue-100 text-blue-600 dark:bg-blue-900 dark:text-blue-300", "database-size",
             d.DatabaseSize);
  FigureCard(h, "Job History Records", "fa-history",
             "bg-purple-100 text-purple-600 dark:bg-purple-900 dark:text-purple-300",
             "job-history-count", std::to_string(d.JobHistoryCount));
  FigureCard(h, "System Uptime", "fa-clock",
             "bg-green-100 text-green-600 dark:bg-green-900 dark:text-green-300", "system-uptime",
             d.SystemUptime);
  FigureCard(h, "Active Jobs", "fa-play-circle",
             "bg-yellow-100 text-yellow-600 dark:bg-yellow-900 dark:text-yellow-300", "active-jobs",
             std::to_string(d.ActiveJobs));
  h.Raw("</div>\n</section>\n");
  h.Raw("<div class=\"grid grid-cols-1 gap-6 lg:grid-cols-2\">\n");
  BackupRestoreCard(h, d);
  MaintenanceCard(h);
  // This container is the target that the refresh requests fill; it must surround the whole output
  // of BackupsList and nothing else, or a refresh would wipe out its neighbours.
  h.Raw("</div>\n<div id=\"backups-container\">\n");
  BackupsList(h, d);
  h.Raw("</div>\n");
  AlertDefaults(h, d.Alerts);
  SystemInformation(h, d);
  h.Raw("</div>\n");
}

}  // namespace ferrix::components
