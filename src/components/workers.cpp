/*
 * Renders the pages on which administrators manage worker hosts: the list and the form that adds
 * or edits one. Workers writes the frame and calls Row for each host, and Row leaves the up or
 * down cell to StateCell. WorkerForm builds its single-line inputs through Field and writes the
 * number box and the two text areas by hand. Fixed markup goes through Raw, while the text a
 * worker holds goes through Text in element content and AttrValue inside attributes; new fields
 * must keep to that split.
 */
#include "components/workers.h"

#include <fmt/format.h>

#include "components/format.h"

namespace ferrix::components {
namespace {

// The text begins with a space because it is appended straight after the closing quote of another
// attribute. && is written as &amp;&amp; for the same reason: the browser decodes the attribute
// before running it. Nothing is shown when the page has no ferrixNotify function.
constexpr Literal kShowRefusal =
    R"js( hx-on::after-request="if (!event.detail.successful &amp;&amp; window.ferrixNotify) ferrixNotify(event.detail.xhr.responseText || 'Request failed', 'error')")js";

// Builds the cell from independent parts: the badge depends on Up, while the error and the last
// answer appear whenever they are present, so a worker that is up can still show its last error.
void StateCell(Html& h, const WorkerRow& w) {
  // Both arms are wrapped in Literal because string literals of different lengths would otherwise
  // decay to plain pointers in the conditional.
  h.Raw("<td data-state=\"").Raw(w.Up ? Literal("up") : Literal("down")).Raw("\">");
  if (w.Up) {
    h.Raw(
        R"html(<span class="badge bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100"><i class="fas fa-check-circle" aria-hidden="true"></i>Up</span>)html");
  } else {
    h.Raw(
        R"html(<span class="badge bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-200"><i class="fas fa-times-circle" aria-hidden="true"></i>)html");
    // DownSince is optional, and a down worker without it gets the bare word "Down".
    if (w.DownSince) {
      h.Raw("Down since ").Text(FormatPageDateTime(*w.DownSince));
    } else {
      h.Raw("Down");
    }
    h.Raw("</span>");
  }
  if (!w.LastError.empty()) {
    h.Raw(
         "<p class=\"mt-1 max-w-xs whitespace-normal break-words text-xs text-red-700 "
         "dark:text-red-300\">")
        .Text(w.LastError)
        .Raw("</p>");
  }
  if (w.LastSeen) {
    h.Raw("<p class=\"mt-1 text-xs text-gray-500\">Last answer ")
        .Text(FormatPageDateTime(*w.LastSeen))
        .Raw("</p>");
  }
  h.Raw("</td>\n");
}

// The name appears three times, escaped for its place each time: AttrValue in data-worker and in
// the delete question, Text in the link. The cells follow the order of the headings in Workers.
void Row(Html& h, const WorkerRow& w) {
  h.Raw(R"html(<tr class="hover:bg-secondary-50 dark:hover:bg-secondary-700/50" data-worker=")html")
      .AttrValue(w.Name)
      .Raw(
          "\">\n<td><a class=\"font-medium text-primary-700 hover:underline "
          "dark:text-primary-300\" "
          "href=\"/admin/workers/")
      .Uint(w.ID)
      .Raw("\">")
      .Text(w.Name)
      .Raw("</a><p class=\"text-xs text-gray-500\">")
      .Text(w.URL)
      .Raw("</p></td>\n");
  StateCell(h, w);
  h.Raw("<td class=\"text-gray-500\">").Text(w.Version.empty() ? "—" : w.Version).Raw("</td>\n");
  // Running and RunsHeld are separate figures. With Running 2, RunsHeld 3 and MaxRuns 4 the cell
  // reads "2 (3 of 4 slots held)".
  h.Raw("<td class=\"text-gray-500\" data-running>")
      .Int(w.Running)
      .Raw(" <span class=\"text-xs\">(")
      .Int(w.RunsHeld)
      .Raw(" of ")
      .Int(w.MaxRuns)
      .Raw(" slots held)</span></td>\n<td>");
  for (const std::string& tag : w.Tags) {
    h.Raw("<span class=\"badge mr-1 bg-gray-100 text-gray-800\">").Text(tag).Raw("</span>");
  }
  // Edit is a plain link to the worker's page, while Delete is an htmx request that hx-confirm
  // holds back until the question is accepted.
  h.Raw("</td>\n<td class=\"whitespace-nowrap text-right\"><a href=\"/admin/workers/")
      .Uint(w.ID)
      .Raw(
          "\" class=\"btn-secondary px-3 py-1.5 text-xs\"><i class=\"fas fa-edit\" "
          "aria-hidden=\"true\"></i>Edit</a> <button type=\"button\" class=\"btn-danger px-3 "
          "py-1.5 text-xs\" hx-delete=\"/admin/workers/")
      .Uint(w.ID)
      .Raw("\" hx-target=\"body\" hx-confirm=\"Delete worker ")
      .AttrValue(w.Name)
      .Raw("? Configurations pinned to its tags wait for another worker.\"")
      .Raw(kShowRefusal)
      .Raw("><i class=\"fas fa-trash\" aria-hidden=\"true\"></i>Delete</button></td>\n</tr>\n");
}

// Writes a label, an input and a help line. id also serves as the label's target and as the name
// the value is posted under, so changing it changes the request. extra lands right after a closing
// quote and must therefore begin with a space. Only value is runtime text, and it alone is
// escaped.
void Field(Html& h, Literal id, Literal label, Literal type, std::string_view value, Literal extra,
           Literal help) {
  h.Raw("<div>\n<label for=\"")
      .Raw(id)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(label)
      .Raw("</label>\n<input id=\"")
      .Raw(id)
      .Raw("\" name=\"")
      .Raw(id)
      .Raw("\" type=\"")
      .Raw(type)
      .Raw("\" class=\"form-input\" value=\"")
      .AttrValue(value)
      .Raw("\"")
      .Raw(extra)
      .Raw(">\n<p class=\"mt-1 text-xs text-gray-500\">")
      .Raw(help)
      .Raw("</p>\n</div>\n");
}

// {"dmz", "eu-1"} with ", " gives "dmz, eu-1", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace

void Workers(Html& h, const WorkersData& data) {
  h.Raw(R"html(<div class="space-y-6">
<div class="flex flex-wrap items-center justify-between gap-4">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-server text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Workers</h1>
<a href="/admin/workers/new" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>Add Worker</a>
</div>
)html");
  // The empty list gets a card of its own instead of a table with no rows.
  if (data.Workers.empty()) {
    h.Raw(R"html(<div class="card">
<div class="card-body py-12 text-center">
<div class="mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-secondary-100 text-gray-400"><i class="fas fa-server text-2xl" aria-hidden="true"></i></div>
<h2 class="text-lg font-medium text-gray-900">No workers yet</h2>
<p class="mt-1 text-sm text-gray-500">Every transfer runs on this server until a worker host is added.</p>
</div>
</div>
)html");
  } else {
    h.Raw(R"html(<div class="card overflow-hidden">
<div class="table-container rounded-lg border-0" tabindex="0" role="region" aria-label="Workers">
<table class="table">
<thead><tr>
<th scope="col">Worker</th>
<th scope="col">State</th>
<th scope="col">Version</th>
<th scope="col">Running transfers</th>
<th scope="col">Tags</th>
<th scope="col" class="relative"><span class="sr-only">Actions</span></th>
</tr></thead>
<tbody>
)html");
    for (const WorkerRow& w : data.Workers) Row(h, w);
    h.Raw("</tbody>\n</table>\n</div>\n</div>\n");
  }
  // Shown below the card and the table alike; its last tag closes the outer div.
  h.Raw(
      R"html(<p class="flex items-center justify-center gap-2 text-center text-sm text-gray-500"><i class="fas fa-info-circle" aria-hidden="true"></i>Configurations pinned to a tag run on the up worker with that tag that has the most free slots.</p>
</div>
)html");
}

// One form serves both uses, and ID 0 selects the add variant. That choice changes the heading,
// the post address, the password hints and the button, while the other fields are filled from d
// either way.
void WorkerForm(Html& h, const WorkerFormData& d) {
  const bool is_new = d.ID == 0;
  h.Raw(R"html(<div class="mx-auto max-w-3xl">
<div class="card">
<div class="card-header">
<h1 class="flex items-center gap-3 text-xl font-bold text-gray-900"><i class="fas fa-server text-primary-600 dark:text-primary-400" aria-hidden="true"></i>)html")
      .Raw(is_new ? Literal("Add Worker") : Literal("Edit Worker"))
      .Raw("</h1>\n</div>\n<div class=\"card-body\">\n<form hx-post=\"/admin/workers");
  // A new worker posts to /admin/workers, and worker 3 posts to /admin/workers/3. The quote that
  // ends the address comes with the next Raw call.
  if (!is_new) h.Raw("/").Uint(d.ID);
  // hx-push-url: the address bar follows the answer's redirect to the list.
  h.Raw(
       "\" hx-target=\"body\" hx-push-url=\"true\" hx-disinherit=\"hx-push-url\" "
       "class=\"space-y-6\"")
      .Raw(kShowRefusal)
      .Raw(">\n<div class=\"grid grid-cols-1 gap-6 sm:grid-cols-2\">\n");
  Field(h, "name", "Name", "text", d.Name, " required maxlength=\"100\" autocomplete=\"off\"",
        "Shown on the runs it performs.");
  Field(h, "url", "URL", "text", d.URL,
        " required placeholder=\"https://dmz-host.example.com:5572\" autocomplete=\"off\"",
        "The worker's remote-control address: https, or plain http to a loopback address only.");
  Field(h, "user", "User", "text", d.User, " autocomplete=\"off\"", "The daemon's --rc-user.");
  // The value is a fixed empty string whatever d holds, so a saved password cannot reach the page.
  // Only HasPassword is told, through the help text of the edit variant.
  Field(h, "password", "Password", "password", "",
        is_new ? Literal(" autocomplete=\"new-password\"")
               : Literal(" autocomplete=\"new-password\" placeholder=\"Leave empty to keep the "
                         "saved password\""),
        is_new ? Literal("The daemon's --rc-pass; kept encrypted, never shown again.")
        : d.HasPassword
            ? Literal("A password is saved; it is never shown. Type a new one to replace it.")
            : Literal("No password is saved."));
  // The joined string is a temporary, yet it lives until the Field call ends, which is long enough
  // for the string_view parameter.
  Field(h, "tags", "Tags", "text", Joined(d.Tags, ", "), " placeholder=\"dmz, eu-1\"",
        "Words of letters, digits, - _ and . (comma separated); configurations name one.");
  // Written by hand because Field takes text values and MaxRuns is a number. The limits 1 and 64
  // are browser-side hints and are repeated in the help line.
  h.Raw(
       "<div>\n<label for=\"max_runs\" class=\"mb-1 block text-sm font-medium text-gray-700\">"
       "Max runs</label>\n<input id=\"max_runs\" name=\"max_runs\" type=\"number\" min=\"1\" "
       "max=\"64\" class=\"form-input\" value=\"")
      .Int(d.MaxRuns)
      .Raw(
          "\">\n<p class=\"mt-1 text-xs text-gray-500\">Runs placed on it at once (1 to "
          "64).</p>\n</div>\n");
  // One root per line: {"/srv/a", "/srv/b"} fills two lines. The value goes between the tags
  // through Text, since a textarea has no value attribute.
  h.Raw(
       "<div class=\"sm:col-span-2\">\n<label for=\"local_roots\" class=\"mb-1 block text-sm "
       "font-medium text-gray-700\">Local roots</label>\n<textarea id=\"local_roots\" "
       "name=\"local_roots\" rows=\"3\" class=\"form-input font-mono text-sm\" "
       "placeholder=\"/srv/outbound\">")
      .Text(Joined(d.LocalRoots, "\n"))
      .Raw(
          "</textarea>\n<p class=\"mt-1 text-xs text-gray-500\">Absolute paths on the worker's "
          "own disk where local paths may lie, one per line.</p>\n</div>\n");
  h.Raw(
       "<div class=\"sm:col-span-2\">\n<label for=\"ca_cert\" class=\"mb-1 block text-sm "
       "font-medium text-gray-700\">CA certificate</label>\n<textarea id=\"ca_cert\" "
       "name=\"ca_cert\" rows=\"5\" class=\"form-input font-mono text-xs\" "
       "placeholder=\"-----BEGIN CERTIFICATE-----\">")
      .Text(d.CACert)
      .Raw(
          "</textarea>\n<p class=\"mt-1 text-xs text-gray-500\">PEM of the CA that signed the "
          "worker's certificate; empty: the system's trusted CAs.</p>\n</div>\n</div>\n");
  h.Raw(R"html(<div class="flex justify-end gap-3 border-t border-secondary-200 pt-6">
<a href="/admin/workers" class="btn-secondary">Cancel</a>
<button type="submit" class="btn-primary"><i class="fas fa-save" aria-hidden="true"></i>)html")
      .Raw(is_new ? Literal("Add Worker") : Literal("Save Worker"))
      .Raw("</button>\n</div>\n</form>\n</div>\n</div>\n</div>\n");
}

}  // namespace ferrix::components
