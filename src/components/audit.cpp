/*
 * Draws the admin audit page as HTML and turns audit events into CSV text. Audit writes the
 * heading with the total, then the filter form, an error if there is one, the table and the page
 * links. The filters the page was asked for travel through FilterQuery into the paging and export
 * links, so both keep the same selection. AuditCsv stands apart from the page: it takes a list of
 * events and returns a string, passing its text cells through CsvField.
 */
#include "components/audit.h"

#include <fmt/format.h>

#include "base/layout.h"
#include "components/format.h"

namespace ferrix::components {
namespace {

// The query of the page's own links: the filters, then the page or format.
void FilterQuery(Html& h, const AuditData& d) {
  // The first pair has no separator because the callers have just written the "?". Later pairs use
  // &amp;amp; since the query sits inside an href attribute. Empty filters are written too, so an
  // unfiltered link still carries all four names.
  h.Raw("email=").UrlQueryComponent(d.Email);
  h.Raw("&amp;action=").UrlQueryComponent(d.Action);
  h.Raw("&amp;from=").UrlQueryComponent(d.From);
  h.Raw("&amp;to=").UrlQueryComponent(d.To);
}

// A disabled link becomes a span without an href, so its page number is not used: on page 1
// "Previous" is passed page 0, which does not reach the markup.
void PageLink(Html& h, const AuditData& d, std::int64_t page, Literal label, bool enabled) {
  if (!enabled) {
    h.Raw("<span class=\"btn-secondary opacity-50\" aria-disabled=\"true\">")
        .Raw(label)
        .Raw("</span>\n");
    return;
  }
  h.Raw("<a class=\"btn-secondary\" href=\"/admin/audit?");
  FilterQuery(h, d);
  h.Raw("&amp;page=").Int(page).Raw("\">").Raw(label).Raw("</a>\n");
}

void Filters(Html& h, const AuditData& d) {
  // The form has no page field, so submitting changed filters does not carry the old page number
  // along.
  h.Raw(
       R"html(<form method="GET" action="/admin/audit" class="flex flex-col gap-3 rounded-lg border border-secondary-200 bg-secondary-100 p-4 lg:flex-row lg:items-end">
<label class="flex flex-1 flex-col text-sm text-gray-700">Account<input type="text" name="email" class="form-input" placeholder="e-mail contains...")html")
      .Attr("value", d.Email)
      .Raw(R"html(></label>
<label class="flex flex-col text-sm text-gray-700">Action<select name="action" class="form-input w-auto pr-8"><option value="">All actions</option>
)html");
  for (std::string_view a : d.Actions) {
    h.Raw("<option").Attr("value", a);
    // An action that is not among the choices selects nothing, and the browser then shows "All
    // actions", although the links still carry the received value.
    if (a == d.Action) h.Raw(" selected");
    h.Raw(">").Text(a).Raw("</option>\n");
  }
  h.Raw(R"html(</select></label>
<label class="flex flex-col text-sm text-gray-700">From<input type="date" name="from" class="form-input")html")
      .Attr("value", d.From)
      .Raw(R"html(></label>
<label class="flex flex-col text-sm text-gray-700">To<input type="date" name="to" class="form-input")html")
      .Attr("value", d.To)
      .Raw(R"html(></label>
<button type="submit" class="btn-primary"><i class="fas fa-filter" aria-hidden="true"></i>Filter</button>
<a class="btn-secondary" href="/admin/audit">Clear</a>
<a class="btn-secondary" id="audit-csv" href="/admin/audit?)html");
  // The export link repeats the filters this page was drawn with, not edits still waiting in the
  // form.
  FilterQuery(h, d);
  h.Raw(
      "&amp;format=csv\"><i class=\"fas fa-file-csv\" aria-hidden=\"true\"></i>Export CSV</a>\n"
      "</form>\n");
}

void Table(Html& h, const AuditData& d) {
  if (d.Events.empty()) {
    h.Raw("<p class=\"p-6 text-center text-sm text-gray-500\">No audit events match.</p>\n");
    return;
  }
  h.Raw(
      R"html(<div class="overflow-x-auto rounded-lg border border-secondary-200"><table class="min-w-full divide-y divide-secondary-200 text-sm">
<thead class="bg-secondary-50"><tr><th class="px-3 py-2 text-left">Time</th><th class="px-3 py-2 text-left">Account</th><th class="px-3 py-2 text-left">Client</th><th class="px-3 py-2 text-left">Action</th><th class="px-3 py-2 text-left">Object</th><th class="px-3 py-2 text-left">Details</th></tr></thead>
<tbody class="divide-y divide-secondary-200">
)html");
  for (const db::AuditEvent& e : d.Events) {
    // A missing account or object shows as "-", and empty details ("{}") as a blank cell. Kind
    // "config" with id "3" reads "config 3".
    h.Raw("<tr class=\"audit-event\"><td class=\"whitespace-nowrap px-3 py-2\">")
        .Text(FormatPageDateTime(e.CreatedAt))
        .Raw("</td><td class=\"px-3 py-2\">")
        .Text(e.Email.empty() ? std::string("-") : e.Email)
        .Raw("</td><td class=\"px-3 py-2\">")
        .Text(e.ClientIP)
        .Raw("</td><td class=\"px-3 py-2 font-mono\">")
        .Text(e.Action)
        .Raw("</td><td class=\"px-3 py-2\">")
        .Text(e.ObjectKind.empty() ? std::string("-")
                                   : fmt::format("{} {}", e.ObjectKind, e.ObjectID))
        .Raw("</td><td class=\"max-w-md break-words px-3 py-2 font-mono text-xs\">")
        .Text(e.Details == "{}" ? std::string() : e.Details)
        .Raw("</td></tr>\n");
  }
  h.Raw("</tbody></table></div>\n");
}

std::string CsvField(std::string_view v) {
  std::string cell(v);
  // The apostrophe goes in before the quoting below, so it ends up inside the quotes: =A("x")
  // becomes "'=A(""x"")".
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                        cell[0] == '\t' || cell[0] == '\r')) {
    cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    // A quote inside a quoted field is written twice, which is how CSV tells it from the closing
    // one.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void Audit(Html& h, const AuditData& d) {
  h.Raw(
       R"html(<div class="space-y-6">
<div class="flex flex-col gap-2 sm:flex-row sm:items-center sm:justify-between">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-clipboard-list text-primary-600" aria-hidden="true"></i>Audit</h1>
<p class="text-sm text-gray-500">Total: <span id="audit-total" class="font-semibold text-gray-900">)html")
      .Int(d.Total)
      .Raw("</span> events</p>\n</div>\n");
  Filters(h, d);
  // An error does not replace the table; both are drawn.
  if (!d.Error.empty()) {
    h.Raw("<div class=\"alert alert-error\" role=\"alert\">").Text(d.Error).Raw("</div>\n");
  }
  Table(h, d);
  h.Raw("<nav class=\"flex items-center justify-between gap-2\" aria-label=\"Pages\">\n");
  PageLink(h, d, d.CurrentPage - 1, "Previous", d.CurrentPage > 1);
  h.Raw("<span class=\"text-sm text-gray-700\">Page ")
      .Int(d.CurrentPage)
      .Raw(" of ")
      .Int(d.TotalPages)
      .Raw("</span>\n");
  PageLink(h, d, d.CurrentPage + 1, "Next", d.CurrentPage < d.TotalPages);
  h.Raw("</nav>\n</div>\n");
}

std::string AuditCsv(const std::vector<db::AuditEvent>& events) {
  std::string out = "time,user_id,email,client_ip,action,object_kind,object_id,details\r\n";
  for (const db::AuditEvent& e : events) {
    // The arguments must stay in the order of the header line. UserID goes in unquoted as a
    // number. An empty list gives the header alone, and details of "{}" are kept here, unlike in
    // the table.
    out += fmt::format("{},{},{},{},{},{},{},{}\r\n", CsvField(base::FormatRFC3339(e.CreatedAt)),
                       e.UserID, CsvField(e.Email), CsvField(e.ClientIP), CsvField(e.Action),
                       CsvField(e.ObjectKind), CsvField(e.ObjectID), CsvField(e.Details));
  }
  return out;
}

}  // namespace ferrix::components
