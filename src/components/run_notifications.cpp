/*
 * Renders notification deliveries in two forms: a table card for a run and a short list for a
 * test. Both walk the records in the order given and leave the result text to Outcome, so success
 * and failure read the same in both places. Targets and error texts go through Text, as they can
 * hold arbitrary characters.
 */
#include "components/run_notifications.h"

#include "base/layout.h"

namespace ferrix::components {
namespace {

// Success is decided by an empty Error alone; the status code is not consulted.
void Outcome(Html& h, const db::NotificationDelivery& d) {
  if (d.Error.empty()) {
    h.Raw(
        "<span class=\"inline-flex items-center gap-1 text-green-700 dark:text-green-400\">"
        "<i class=\"fas fa-check-circle\" aria-hidden=\"true\"></i>sent</span>");
  } else {
    h.Raw(
         "<span class=\"inline-flex items-start gap-1 text-red-700 dark:text-red-400\">"
         "<i class=\"fas fa-exclamation-circle mt-0.5\" aria-hidden=\"true\"></i>"
         "<span class=\"break-words\">notification failed: ")
        .Text(d.Error)
        .Raw("</span></span>");
  }
}

}  // namespace

void RunNotifications(Html& h, const std::vector<db::NotificationDelivery>& deliveries) {
  // Leaves before the card is opened, so a run without deliveries adds no empty box to the page.
  if (deliveries.empty()) return;
  h.Raw(R"html(<div class="card" id="run-notifications">
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-bell text-primary-600" aria-hidden="true"></i>Notifications</h2></div>
<div class="card-body overflow-x-auto">
<table class="min-w-full text-sm">
<thead><tr class="text-left text-xs uppercase tracking-wide text-gray-500"><th class="py-2 pr-4">Channel</th><th class="py-2 pr-4">Target</th><th class="py-2 pr-4">Sent</th><th class="py-2 pr-4">Try</th><th class="py-2 pr-4">Status code</th><th class="py-2">Outcome</th></tr></thead>
<tbody>
)html");
  for (const auto& d : deliveries) {
    // Any channel other than e-mail is labelled "Webhook", so a new channel needs its own case
    // here and in NotificationTestResult.
    h.Raw("<tr class=\"border-t border-secondary-200 align-top\"><td class=\"py-2 pr-4\">")
        .Text(d.Channel == db::kChannelEmail ? "E-mail" : "Webhook")
        .Raw("</td><td class=\"py-2 pr-4 font-mono break-all\">")
        .Text(d.Target)
        .Raw("</td><td class=\"py-2 pr-4 whitespace-nowrap\">")
        .Text(base::FormatLayout(d.SentAt, "2006-01-02 15:04:05"))
        .Raw("</td><td class=\"py-2 pr-4\">")
        .Int(d.Attempt)
        .Raw("</td><td class=\"py-2 pr-4\">");
    // Zero means there is no status code to show, so the cell gets a dash.
    if (d.StatusCode != 0) {
      h.Int(d.StatusCode);
    } else {
      h.Raw("-");
    }
    h.Raw("</td><td class=\"py-2\">");
    Outcome(h, d);
    h.Raw("</td></tr>\n");
  }
  h.Raw("</tbody>\n</table>\n</div>\n</div>\n");
}

// Unlike RunNotifications, an empty list still produces the list element, just without items.
void NotificationTestResult(Html& h, const std::vector<db::NotificationDelivery>& outcomes) {
  h.Raw("<ul class=\"mt-2 space-y-1 text-sm\">\n");
  for (const auto& d : outcomes) {
    h.Raw("<li class=\"flex flex-wrap gap-2\"><span class=\"font-medium\">")
        .Text(d.Channel == db::kChannelEmail ? "E-mail to" : "Webhook")
        .Raw("</span><span class=\"font-mono break-all\">")
        .Text(d.Target)
        .Raw("</span>");
    if (d.StatusCode != 0)
      h.Raw("<span class=\"text-gray-500\">(").Int(d.StatusCode).Raw(")</span>");
    Outcome(h, d);
    h.Raw("</li>\n");
  }
  h.Raw("</ul>\n");
}

}  // namespace ferrix::components
