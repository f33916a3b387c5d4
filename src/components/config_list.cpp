/*
 * Renders the configurations page in one pass into the Html writer: a heading with the scope
 * toggle and a create link, then either an empty-state card or a list with one item per
 * configuration. Configs opens and closes the page's containers and calls Row for each record. The
 * same ListScope goes to the toggle and to the rows, which use it to decide on the owner line.
 * Fixed markup goes out through Raw, while stored values go through Text, Attr or Uint; keep to
 * that split when adding a column.
 */
#include "components/config_list.h"

#include "components/format.h"

namespace ferrix::components {
namespace {

// The delete answer is a JSON message, not markup: on success the row (the
// swap target, where htmx raises before-swap) is swapped for nothing, so it
// disappears instead of showing the JSON text.
void Row(Html& h, const db::TransferConfig& c, const ListScope& scope) {
  // The paragraph's start tag is left open so that Attr can add the full name as its title before
  // the closing bracket, because the truncate class may cut the visible name short. The delete
  // button targets the closest li, so the handler that empties the answer has to sit on that li.
  // An answer with a status other than 200 is left as it came.
  h.Raw(
       R"html(<li class="px-6 py-4 transition-colors duration-150 hover:bg-secondary-50 dark:hover:bg-secondary-700/40" hx-on::before-swap="if (event.detail.xhr.status === 200) event.detail.serverResponse = ''">
<div class="flex items-center justify-between gap-4">
<p class="min-w-0 truncate text-base font-semibold text-primary-600 dark:text-primary-400")html")
      .Attr("title", c.Name)
      .Raw(">")
      .Text(c.Name)
      .Raw(R"html(</p>
<div class="flex flex-shrink-0 items-center gap-2">
<a href="/configs/)html")
      .Uint(c.ID)
      .Raw(
          R"html(" class="btn-secondary px-3 py-1.5 text-xs"><i class="fas fa-edit" aria-hidden="true"></i>Edit</a>
<button type="button" class="btn-danger px-3 py-1.5 text-xs" hx-delete="/configs/)html")
      .Uint(c.ID)
      .Raw(
          R"html(" hx-confirm="Are you sure you want to delete this configuration?" hx-target="closest li" hx-swap="outerHTML"><i class="fas fa-trash-alt" aria-hidden="true"></i>Delete</button>
</div>
</div>
<div class="mt-2 grid grid-cols-1 gap-1 text-sm text-gray-500 md:grid-cols-3 md:gap-4">
<p class="flex min-w-0 items-center gap-2"><i class="fas fa-upload w-4 flex-shrink-0 text-center text-gray-400" aria-hidden="true"></i><span class="truncate">Source: )html")
      .Text(c.SourceType)
      .Raw(": ")
      .Text(c.SourcePath)
      .Raw(R"html(</span></p>
<p class="flex min-w-0 items-center gap-2"><i class="fas fa-download w-4 flex-shrink-0 text-center text-gray-400" aria-hidden="true"></i><span class="truncate">Destination: )html")
      .Text(c.DestinationType)
      .Raw(": ")
      .Text(c.DestinationPath)
      .Raw(R"html(</span></p>
<p class="flex min-w-0 items-center gap-2 md:justify-end"><i class="fas fa-calendar-alt w-4 flex-shrink-0 text-center text-gray-400" aria-hidden="true"></i><span>Updated: )html")
      .Text(FormatListDateTime(c.UpdatedAt))
      .Raw("</span></p>\n</div>\n");
  // c.User is loaded only when the scope covers all users, so don't rely on it outside this
  // branch.
  if (scope.AllUsers) {
    h.Raw(
         "<p class=\"mt-1 flex min-w-0 items-center gap-2 text-sm text-gray-500\"><i class=\"fas "
         "fa-user w-4 flex-shrink-0 text-center text-gray-400\" aria-hidden=\"true\"></i><span "
         "class=\"truncate\">Owner: ")
        .Text(OwnerName(c.User, c.CreatedBy))
        .Raw("</span></p>\n");
  }
  h.Raw("</li>\n");
}

}  // namespace

void Configs(Html& h, const ConfigsData& data) {
  h.Raw(R"html(<div class="space-y-6">
<div class="flex flex-col gap-4 sm:flex-row sm:items-center sm:justify-between">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-cogs text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Transfer Configurations</h1>
<div class="flex flex-wrap items-center gap-2">
)html");
  ScopeToggle(h, data.Scope, "/configs");
  h.Raw(
      R"html(<a href="/configs/new" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>New Configuration</a>
</div>
</div>
)html");
  // An empty vector gives the card instead of an empty ul, so config-list is rendered only when
  // there is at least one row to put in it.
  if (data.Configs.empty()) {
    h.Raw(R"html(<div class="card">
<div class="card-body py-12 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-secondary-100 text-secondary-500 dark:bg-secondary-700 dark:text-secondary-300"><i class="fas fa-folder-open text-xl" aria-hidden="true"></i></div>
<h2 class="mt-4 text-lg font-semibold text-gray-900">No configurations</h2>
<p class="mt-1 text-sm text-gray-500">Get started by creating a new transfer configuration.</p>
<div class="mt-6"><a href="/configs/new" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>Create First Configuration</a></div>
</div>
</div>
)html");
  } else {
    h.Raw(
        "<div class=\"card overflow-hidden\">\n<ul role=\"list\" id=\"config-list\" "
        "class=\"divide-y divide-secondary-200 dark:divide-secondary-700\">\n");
    for (const auto& c : data.Configs) Row(h, c, data.Scope);
    h.Raw("</ul>\n</div>\n");
  }
  // The note follows both branches, and its last div closes the space-y-6 container opened at the
  // top.
  h.Raw(
      "<p class=\"text-center text-sm text-gray-500\">Configurations define how files are "
      "transferred between systems</p>\n</div>\n");
}

}  // namespace ferrix::components
