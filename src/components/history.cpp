/*
 * Writes the run history page as HTML into an Html buffer, from data that is already filtered and
 * paged. The full page puts the heading and filter form around a list element; the list itself
 * comes from the same function that serves later htmx requests, so both give equal markup.
 * Controls send their values to "/history" and swap the answer into "#history-content", leaving
 * the form outside untouched. The element ids used by targets, includes and spinners must
 * therefore match across the functions.
 */
#include "components/history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <chrono>
#include "components/format.h"

namespace ferrix::components {
namespace {

using Vals = nlohmann::ordered_json;

// The sizes offered in the form; a page size outside this list would leave no option marked as
// selected.
constexpr std::int64_t kPageSizes[] = {10, 25, 50, 100};

// The ordered JSON type keeps the keys as inserted: page, pageSize, search. The search text is
// copied into a string, so the result doesn't depend on the view's lifetime.
Vals PageVals(std::int64_t page, std::int64_t page_size, std::string_view search) {
  return Vals{{"page", page}, {"pageSize", page_size}, {"search", std::string(search)}};
}

// A spinner that htmx shows while the request it names is in flight; it
// takes no room otherwise.
void Spinner(Html& h, Literal id) {
  h.Raw(" <span id=\"")
      .Raw(id)
      .Raw(
          "\" class=\"htmx-indicator hidden [&.htmx-request]:inline-block\"><i class=\"fas "
          "fa-spinner fa-spin\" aria-hidden=\"true\"></i></span>");
}

// hx-get "/history" into the list, with the given request values.
void HistoryButtonAttrs(Html& h, const Vals& vals) {
  // The target is the list's container, so an answer replaces what is inside it and the container
  // stays for the next request.
  h.Raw(" type=\"button\" hx-get=\"/history\" hx-target=\"#history-content\"")
      .JsonAttr("hx-vals", vals);
}

// A page of the same list: the filter form's values, with page, size and
// search from vals.
void PageButtonAttrs(Html& h, const Vals& vals) {
  HistoryButtonAttrs(h, vals);
  // The included form has a hidden page field fixed at 1. Values from hx-vals take precedence over
  // included ones, which is what lets a button ask for another page while keeping job, status and
  // date filters.
  h.Raw(" hx-include=\"#history-filters\"");
}

// A button that goes back to the unfiltered list and empties the filter form.
void ClearAttrs(Html& h, std::int64_t page_size) {
  // No page, search or filter is sent, and the form isn't included, so the page size alone
  // survives a clear.
  HistoryButtonAttrs(h, Vals{{"pageSize", page_size}});
  h.Raw(" data-clear-form=\"history-filters\"");
}

struct StatusChoice {
  Literal value;
  Literal label;
};
// The values are sent as the "status" parameter and compared with the received statuses to restore
// the ticks, so a value changed here must change wherever statuses are stored or matched. The
// labels are for display alone.
constexpr StatusChoice kStatusChoices[] = {
    {"completed", "Completed"},
    {"completed_with_errors", "Completed with errors"},
    {"completed_with_archive_error", "Completed with archive errors"},
    {"failed", "Failed"},
    {"running", "Running"},
    {"no_files", "No files"},
};

bool Has(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// Page and page size don't count as filtering. A new filter field has to be added here as well, or
// an empty result under it would be explained as having no history.
bool Filtering(const HistoryData& d) {
  return !d.SearchTerm.empty() || d.JobID != 0 || !d.Statuses.empty() || !d.From.empty() ||
         !d.To.empty() || d.HideNoFiles;
}

void Heading(Html& h, const HistoryData& d) {
  h.Raw(
       R"html(<div class="flex flex-col gap-2 sm:flex-row sm:items-center sm:justify-between">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-history text-primary-600" aria-hidden="true"></i>Transfer History</h1>
<p class="text-sm text-gray-500">Total: <span class="font-semibold text-gray-900">)html")
      .Int(d.Total)
      .Raw("</span> transfers</p>\n</div>\n");
}

void JobChoice(Html& h, const HistoryData& d) {
  h.Raw(
      "<div class=\"col-span-2 flex flex-col gap-1 sm:col-span-1\"><label for=\"history-job\" "
      "class=\"text-xs "
      "font-medium text-gray-700\">Job</label><select id=\"history-job\" name=\"job\" "
      "class=\"form-input w-full sm:w-48\"><option value=\"\">All jobs</option>\n");
  for (const db::JobName& job : d.Jobs) {
    h.Raw("<option value=\"").Uint(job.ID).Raw("\"");
    // With JobID 0 no job is expected to match, and the browser falls back to the first option,
    // "All jobs", whose empty value means no job filter.
    if (job.ID == d.JobID) h.Raw(" selected");
    // A job without a name is listed under its configuration's name, the same fallback as the
    // titles in the run list.
    h.Raw(">").Text(job.Name.empty() ? job.ConfigName : job.Name).Raw("</option>\n");
  }
  h.Raw("</select></div>\n");
}

void StatusChoices(Html& h, const HistoryData& d) {
  h.Raw(
      "<fieldset class=\"flex flex-col gap-1\"><legend class=\"mb-1 text-xs font-medium "
      "text-gray-700\">Status</legend><details class=\"history-status relative\"><summary "
      "class=\"form-input w-full cursor-pointer sm:w-48\">");
  // The summary tells how many statuses were chosen when the page was drawn, as the boxes
  // themselves are hidden until the details element is opened. Two ticked boxes read "2 selected".
  if (d.Statuses.empty()) {
    h.Raw("Any status");
  } else {
    h.Int(static_cast<std::int64_t>(d.Statuses.size())).Raw(" selected");
  }
  h.Raw(
      "</summary><div class=\"absolute z-20 mt-1 w-64 space-y-1 rounded-md border "
      "border-secondary-200 bg-white p-3 shadow-custom-lg\">\n");
  for (const auto& choice : kStatusChoices) {
    h.Raw(
         "<label class=\"flex items-center gap-2 text-sm text-gray-700\"><input "
         "type=\"checkbox\" name=\"status\" class=\"form-checkbox\" value=\"")
        .Raw(choice.value)
        .Raw("\"");
    if (Has(d.Statuses, choice.value.view())) h.Raw(" checked");
    h.Raw(">").Raw(choice.label).Raw("</label>\n");
  }
  h.Raw("</div></details></fieldset>\n");
}

// The id ties the label to the input, while the name is the request parameter. They differ so that
// ids stay unique on the page and the parameters stay short.
void DateField(Html& h, Literal id, Literal name, Literal label, const std::string& value) {
  h.Raw("<div class=\"flex flex-col gap-1\"><label for=\"")
      .Raw(id)
      .Raw("\" class=\"text-xs font-medium text-gray-700\">")
      .Raw(label)
      .Raw("</label><input type=\"date\" id=\"")
      .Raw(id)
      .Raw("\" name=\"")
      .Raw(name)
      .Raw("\" class=\"form-input w-full sm:w-40\"")
      .Attr("value", value)
      .Raw("></div>\n");
}

// Every filter in one form; a changed choice asks for the list at once.
void ControlBar(Html& h, const HistoryData& d) {
  // Change events bubble up from the fields, so one trigger on the form covers every select,
  // checkbox and date. The hidden page field makes a changed filter start at page 1; keeping the
  // old page could land beyond the end of a shorter result.
  h.Raw(
       R"html(<form id="history-filters" class="space-y-4 rounded-lg border border-secondary-200 bg-secondary-100 p-4" hx-get="/history" hx-target="#history-content" hx-trigger="submit, change" hx-indicator="#search-indicator">
<div class="flex flex-col gap-2 sm:flex-row sm:items-center">
<div class="relative flex-1"><span class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-search" aria-hidden="true"></i></span><input type="text" name="search" aria-label="Search by job name or status" class="form-input pl-9")html")
      .Attr("value", d.SearchTerm)
      .Raw(R"html( placeholder="Search by job name or status..."></div>
<input type="hidden" name="page" value="1">
<div class="flex items-center gap-2">
<button type="submit" class="btn-primary">Search)html");
  Spinner(h, "search-indicator");
  h.Raw("</button>\n");
  // Always there: the filters change without the form being drawn again.
  {
    h.Raw("<button class=\"btn-secondary\"");
    // The size is the one the page was drawn with, as the button isn't redrawn when the list is
    // swapped.
    ClearAttrs(h, d.PageSize);
    h.Raw(
        " hx-indicator=\"#clear-indicator\"><i class=\"fas fa-times\" "
        "aria-hidden=\"true\"></i>Clear");
    Spinner(h, "clear-indicator");
    h.Raw("</button>\n");
  }
  // Two columns on phones, one row on wider screens.
  h.Raw(
      "</div>\n</div>\n<div class=\"grid grid-cols-2 items-end gap-3 sm:flex sm:flex-wrap "
      "sm:gap-4\">\n");
  JobChoice(h, d);
  StatusChoices(h, d);
  DateField(h, "history-from", "from", "From", d.From);
  DateField(h, "history-to", "to", "To", d.To);
  h.Raw(
      "<label class=\"col-span-2 flex items-center gap-2 pb-2 text-sm text-gray-700 "
      "sm:col-span-1\"><input type=\"checkbox\" name=\"hide_no_files\" value=\"true\" "
      "class=\"form-checkbox\"");
  if (d.HideNoFiles) h.Raw(" checked");
  h.Raw(
      R"html(>Hide runs without files</label>
<div class="col-span-2 flex items-center gap-2 pb-1 text-sm text-gray-700 sm:col-span-1 sm:ml-auto"><label for="history-page-size">Show</label>
<select id="history-page-size" name="pageSize" class="form-input w-auto pr-8">
)html");
  for (std::int64_t size : kPageSizes) {
    h.Raw("<option value=\"").Int(size).Raw("\"");
    if (size == d.PageSize) h.Raw(" selected");
    h.Raw(">").Int(size).Raw("</option>\n");
  }
  h.Raw("</select>\n<span>entries</span>\n</div>\n</div>\n</form>\n");
}

void RunItem(Html& h, const db::JobHistory& run) {
  // The title falls back to the configuration's name, so an unnamed job still has a heading.
  const std::string& title = run.Job.Name.empty() ? run.Job.Config.Name : run.Job.Name;
  h.Raw(
       R"html(<li class="px-4 py-4 transition-colors duration-150 hover:bg-secondary-50 sm:px-6">
<div class="flex items-start justify-between gap-4">
<div class="min-w-0"><div class="flex flex-wrap items-center gap-x-3 gap-y-1"><p class="run-job break-words text-sm font-semibold text-primary-700 dark:text-primary-300">)html")
      .Text(title)
      .Raw("</p>");
  StatusBadge(h, run);
  h.Raw("</div>");
  // The configuration gets its own line just where it adds something. For an unnamed job the title
  // already is the configuration's name, so the second test drops the line.
  if (!run.Job.Config.Name.empty() && run.Job.Config.Name != title) {
    h.Raw("<p class=\"run-config mt-0.5 break-words text-xs text-gray-600\">Config: ")
        .Text(run.Job.Config.Name)
        .Raw("</p>");
  }
  h.Raw(
       "</div>\n<a class=\"flex-shrink-0 text-sm font-medium text-primary-700 "
       "hover:text-primary-800 dark:text-primary-300 dark:hover:text-primary-200\" "
       "href=\"/job-runs/")
      .Uint(run.ID)
      .Raw(
          "\">View Details</a>\n</div>\n"
          "<div class=\"mt-2 flex flex-wrap gap-x-6 gap-y-1 text-sm text-gray-600\">"
          "<span class=\"flex items-center gap-1.5\"><i class=\"far fa-clock\" "
          "aria-hidden=\"true\"></i>Started: ")
      .Text(FormatPageDateTime(run.StartTime))
      .Raw("</span>");
  // The end time is optional and must be tested before it is read; a run without one shows its
  // start and no duration.
  if (run.EndTime) {
    h.Raw(
         "<span class=\"flex items-center gap-1.5\"><i class=\"fas fa-hourglass-half\" "
         "aria-hidden=\"true\"></i>Duration: ")
        .Text(HumanDuration(std::chrono::nanoseconds(run.EndTime->Sub(run.StartTime))))
        .Raw("</span>");
  }
  // Zero bytes are left out instead of being shown as "0 B transferred".
  if (run.BytesTransferred > 0) {
    h.Raw(
         "<span class=\"flex items-center gap-1.5\"><i class=\"fas fa-upload\" "
         "aria-hidden=\"true\"></i>")
        .Text(formatBytes(run.BytesTransferred))
        .Raw(" transferred</span>");
  }
  h.Raw("</div>\n");
  if (!run.ErrorMessage.empty()) {
    h.Raw(
         "<div class=\"mt-3 flex items-start gap-2 rounded-md border border-red-200 bg-red-50 "
         "p-3 text-sm text-red-700 dark:border-red-800 dark:bg-red-900/30 dark:text-red-300\">"
         "<i class=\"fas fa-exclamation-triangle mt-0.5\" aria-hidden=\"true\"></i>"
         "<p class=\"min-w-0 break-words\">Error: ")
        .Text(run.ErrorMessage)
        .Raw("</p></div>\n");
  }
  h.Raw("</li>\n");
}

// These three share the ring style so that the numbers and arrows join into one strip; the arrows
// add the rounded outer corners. Colours are left to the callers, since they depend on whether an
// item is current, clickable or disabled.
constexpr Literal kPageItem =
    "relative inline-flex items-center px-4 py-2 text-sm font-medium ring-1 ring-inset "
    "ring-secondary-300 dark:ring-secondary-600";
constexpr Literal kPrevArrow =
    "relative inline-flex items-center rounded-l-md px-2 py-2 text-sm ring-1 ring-inset "
    "ring-secondary-300 dark:ring-secondary-600";
constexpr Literal kNextArrow =
    "relative inline-flex items-center rounded-r-md px-2 py-2 text-sm ring-1 ring-inset "
    "ring-secondary-300 dark:ring-secondary-600";

// A "Previous"/"Next" control: a button to that page, or a greyed item when
// there is none.
void StepControl(Html& h, bool enabled, std::int64_t page, const HistoryData& d, Literal cls,
                 Literal indicator_id, Literal indicator_sel, Literal label, bool arrow,
                 Literal icon) {
  // The flag decides the opening tag here and the closing tag below, and the two must agree. When
  // it is false the page number isn't used, so callers may pass 0 or a page past the end.
  if (enabled) {
    h.Raw("<button class=\"")
        .Raw(cls)
        .Raw(" bg-white text-gray-700 hover:bg-secondary-50 dark:hover:bg-secondary-700\"");
    PageButtonAttrs(h, PageVals(page, d.PageSize, d.SearchTerm));
    h.Raw(" hx-indicator=\"").Raw(indicator_sel).Raw("\">");
  } else {
    h.Raw("<span aria-disabled=\"true\" class=\"")
        .Raw(cls)
        .Raw(" cursor-not-allowed bg-secondary-100 text-gray-400 opacity-60\">");
  }
  // An arrow is an icon without text, so its label is kept for screen readers. The plain form
  // shows the label itself and ignores the icon.
  if (arrow) {
    h.Raw("<span class=\"sr-only\">")
        .Raw(label)
        .Raw("</span><i class=\"fas ")
        .Raw(icon)
        .Raw(" h-5 w-5 text-center leading-5\" aria-hidden=\"true\"></i>");
  } else {
    h.Raw(label);
  }
  // The spinner sits inside the button that names it in hx-indicator. A disabled item sends no
  // request and gets none.
  if (enabled) {
    Spinner(h, indicator_id);
    h.Raw("</button>");
  } else {
    h.Raw("</span>");
  }
  h.Raw("\n");
}

void PaginationBar(Html& h, const HistoryData& d) {
  const bool has_prev = d.CurrentPage >= 2;
  const bool has_next = d.CurrentPage < d.TotalPages;
  // Positions count from 1 over the whole result. With 130 runs at 50 a page, page 2 shows 51 to
  // 100, and page 3 shows 101 to 130 because the end is capped at the total.
  const std::int64_t first = (d.CurrentPage - 1) * d.PageSize + 1;
  const std::int64_t last = std::min(d.CurrentPage * d.PageSize, d.Total);
  h.Raw(
      "<div class=\"flex items-center justify-between border-t border-secondary-200 px-4 py-3 "
      "sm:px-6\">\n<div class=\"flex flex-1 justify-between sm:hidden\">\n");
  constexpr Literal kMobile =
      "relative inline-flex items-center gap-1 rounded-md border border-secondary-300 px-4 py-2 "
      "text-sm font-medium dark:border-secondary-600";
  // The narrow and wide layouts are both in the markup, and CSS hides one of them. That is why
  // these spinners have ids of their own, apart from those of the arrows below.
  StepControl(h, has_prev, d.CurrentPage - 1, d, kMobile, "mobile-prev-indicator",
              "#mobile-prev-indicator", "Previous", false, "");
  StepControl(h, has_next, d.CurrentPage + 1, d, kMobile, "mobile-next-indicator",
              "#mobile-next-indicator", "Next", false, "");
  h.Raw(
       "</div>\n<div class=\"hidden sm:flex sm:flex-1 sm:items-center sm:justify-between "
       "sm:gap-4\">\n<p class=\"text-sm text-gray-700\">Showing <span class=\"font-medium\">")
      .Int(first)
      .Raw("</span> to <span class=\"font-medium\">")
      .Int(last)
      .Raw("</span> of <span class=\"font-medium\">")
      .Int(d.Total)
      .Raw(
          "</span> results</p>\n<nav class=\"isolate inline-flex -space-x-px rounded-md "
          "shadow-sm\" aria-label=\"Pagination\">\n");
  StepControl(h, has_prev, d.CurrentPage - 1, d, kPrevArrow, "prev-indicator", "#prev-indicator",
              "Previous", true, "fa-chevron-left");
  pageNumbers(h, d.CurrentPage, d.TotalPages, d.PageSize, d.SearchTerm);
  StepControl(h, has_next, d.CurrentPage + 1, d, kNextArrow, "next-indicator", "#next-indicator",
              "Next", true, "fa-chevron-right");
  h.Raw("</nav>\n</div>\n</div>\n");
}

void EmptyState(Html& h, const HistoryData& d) {
  h.Raw(
      R"html(<div class="card"><div class="card-body py-12 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-secondary-100 text-gray-400"><i class="fas fa-inbox text-2xl" aria-hidden="true"></i></div>
<h3 class="mt-4 text-lg font-medium text-gray-900">No transfer history</h3>
<p class="mt-2 text-sm text-gray-500">)html");
  constexpr Literal kLinkButton =
      "<button class=\"font-medium text-primary-600 underline hover:text-primary-800 "
      "dark:text-primary-400 dark:hover:text-primary-300\"";
  // The order of the cases matters. A search term comes first because its message quotes the term;
  // other filters follow; an unfiltered empty list then depends on the page. Page 1 means there
  // are no runs yet, while a later page offers the way back.
  if (!d.SearchTerm.empty()) {
    h.Raw("No results found for &#34;")
        .Text(d.SearchTerm)
        .Raw("&#34;. Try a different search term or ")
        .Raw(kLinkButton);
    ClearAttrs(h, d.PageSize);
    h.Raw(">clear search</button>.");
  } else if (Filtering(d)) {
    h.Raw("No runs match these filters. ").Raw(kLinkButton);
    ClearAttrs(h, d.PageSize);
    h.Raw(">Clear the filters</button>.");
  } else if (d.CurrentPage < 2) {
    h.Raw("Transfer history will appear here once jobs have run.");
  } else {
    h.Raw("No more results on this page. ").Raw(kLinkButton);
    // The search key can be left out, as this branch is reached with an empty search term.
    PageButtonAttrs(h, Vals{{"page", 1}, {"pageSize", d.PageSize}});
    h.Raw(">Return to first page</button>.");
  }
  h.Raw("</p>\n</div></div>\n");
}

}  // namespace

void pageNumbers(Html& h, std::int64_t current_page, std::int64_t total_pages,
                 std::int64_t page_size, std::string_view search) {
  // The window starts two pages before the current one and spans up to five. Page 5 of 10 gives 3
  // to 7.
  std::int64_t start = std::max<std::int64_t>(1, current_page - 2);
  const std::int64_t end = std::min(total_pages, start + 4);
  // Near the end the window is cut short, so its start moves back to fill it: page 9 of 10 first
  // gives 7 to 10, then 6 to 10. With fewer than five pages the start stops at 1, and with a total
  // of 0 the loop writes nothing.
  if (end - start < 4 && start > 1) start = std::max<std::int64_t>(1, end - 4);
  for (std::int64_t p = start; p <= end; ++p) {
    if (p == current_page) {
      h.Raw("<span aria-current=\"page\" class=\"")
          .Raw(kPageItem)
          .Raw(" z-10 bg-primary-600 text-white dark:bg-primary-600\">")
          .Int(p)
          .Raw("</span>\n");
      // The current page is a plain marked item, so it has no request values and can't be clicked.
      continue;
    }
    h.Raw("<button class=\"")
        .Raw(kPageItem)
        .Raw(" bg-white text-gray-900 hover:bg-secondary-50 dark:hover:bg-secondary-700\"");
    PageButtonAttrs(h, PageVals(p, page_size, search));
    h.Raw(" hx-indicator=\"#page-indicator\">").Int(p);
    Spinner(h, "page-indicator");
    h.Raw("</button>\n");
  }
}

std::string HistoryFilterQuery(const HistoryData& d) {
  std::string q;
  auto add = [&q](std::string_view key, std::string_view value) {
    // The separator goes before each parameter but the first, so no leading or trailing "&"
    // appears. Job 7 with two statuses gives "job=7&status=failed&status=running". Values are
    // escaped, while the keys are fixed words that don't need it.
    if (!q.empty()) q += "&";
    q.append(key).append("=").append(QueryEscape(value));
  };
  if (!d.SearchTerm.empty()) add("search", d.SearchTerm);
  // Filters at their empty value are skipped, so unfiltered data gives an empty string. Page and
  // page size are left out, because an export covers the whole result and not the page on view.
  if (d.JobID != 0) add("job", std::to_string(d.JobID));
  for (const auto& status : d.Statuses) add("status", status);
  if (!d.From.empty()) add("from", d.From);
  if (!d.To.empty()) add("to", d.To);
  if (d.HideNoFiles) add("hide_no_files", "true");
  return q;
}

void HistoryContent(Html& h, const HistoryData& d) {
  // An empty list also has no export link and no pagination bar.
  if (d.History.empty()) {
    EmptyState(h, d);
    return;
  }
  const std::string query = HistoryFilterQuery(d);
  h.Raw(
       "<div class=\"mb-3 flex justify-end\"><a id=\"history-csv\" class=\"btn-secondary "
       "px-3 py-1.5 text-xs\" href=\"")
      .Url("/history/export.csv" + (query.empty() ? std::string() : "?" + query))
      .Raw("\" download><i class=\"fas fa-file-csv\" aria-hidden=\"true\"></i>Export CSV (")
      .Int(d.Total)
      .Raw(" runs)</a></div>\n");
  h.Raw(
      "<div class=\"card overflow-hidden\">\n<ul role=\"list\" class=\"divide-y "
      "divide-secondary-200 dark:divide-secondary-700\">\n");
  for (const auto& run : d.History) RunItem(h, run);
  h.Raw("</ul>\n");
  // A single page needs no bar; the count is still seen in the heading and on the export link.
  if (d.TotalPages >= 2) PaginationBar(h, d);
  h.Raw("</div>\n");
}

void History(Html& h, const HistoryData& d) {
  h.Raw("<div id=\"history-page\" class=\"space-y-6\">\n");
  Heading(h, d);
  ControlBar(h, d);
  // The container is written here and not by HistoryContent. A fragment that brought its own would
  // nest a second element with the same id at the first swap.
  h.Raw("<div id=\"history-content\">\n");
  HistoryContent(h, d);
  h.Raw("</div>\n</div>\n");
}

}  // namespace ferrix::components
