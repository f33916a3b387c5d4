/*
 * Renders the form for the default alert routes and the two fragments that report a saved or a
 * refused change. The form posts with htmx and puts the answer into the result area below itself,
 * so the fields stay as typed. A stored secret is not written into the form; the data only tells
 * whether one exists. AlertDefaultsSaved is the place where a secret is shown.
 */
#include "components/alert_defaults.h"

namespace ferrix::components {

void AlertDefaults(Html& h, const AlertDefaultsData& d) {
  std::string emails;
  // The separator is added only once something has been written, so two addresses give "a, b" and
  // an empty list gives an empty field.
  for (const auto& e : d.Emails) emails += (emails.empty() ? "" : ", ") + e;
  h.Raw(R"html(<section class="card" id="alert-defaults">
<div class="card-header"><h2 class="flex items-center gap-2 text-lg font-semibold text-gray-900"><i class="fas fa-bell text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Default alert routes</h2>
<p class="text-sm text-gray-500">Used by jobs that name no alert address and no webhook of their own.</p></div>
<div class="card-body">
<form class="space-y-4" hx-post="/admin/notifications" hx-target="#alert-defaults-result" hx-swap="innerHTML" x-data="{ generate: false }">
<div><label for="default_emails" class="block text-sm font-medium text-gray-700 mb-1">Alert addresses</label>
<input id="default_emails" name="default_emails" type="text" class="form-input" placeholder="ops@example.com, oncall@example.com" autocomplete="off")html")
      .Attr("value", emails)
      .Raw(R"html(></div>
<div><label for="default_webhook_url" class="block text-sm font-medium text-gray-700 mb-1">Webhook URL</label>
<input id="default_webhook_url" name="default_webhook_url" type="url" class="form-input font-mono" placeholder="https://hooks.example.com/..." autocomplete="off")html")
      .Attr("value", d.WebhookURL)
      .Raw(R"html(></div>
<div><label for="default_webhook_secret" class="block text-sm font-medium text-gray-700 mb-1">Webhook secret</label>
<input id="default_webhook_secret" name="default_webhook_secret" type="password" class="form-input font-mono" autocomplete="new-password" x-bind:disabled="generate")html");
  // Only the hint differs, since leaving the field empty means something different in each case.
  if (d.HasSecret) {
    h.Raw(" placeholder=\"A secret is saved; leave empty to keep it\"");
  } else {
    h.Raw(" placeholder=\"Leave empty to have one made\"");
  }
  // The checkbox has no name and is not sent itself; it sets the hidden field to "true" or
  // "false". Ticking it also disables the secret field above, and browsers leave disabled fields
  // out of a submission, so a typed secret is not sent along with the wish for a new one.
  h.Raw(R"html(>
<input type="hidden" name="default_webhook_secret_generate" x-bind:value="generate ? 'true' : 'false'" value="false">
<label class="mt-2 flex items-center gap-2 text-sm text-gray-700"><input type="checkbox" class="form-checkbox" x-model="generate">Make a new random secret</label></div>
<div class="flex justify-end"><button type="submit" class="btn-primary"><i class="fas fa-save" aria-hidden="true"></i>Save alert routes</button></div>
</form>
<div id="alert-defaults-result" class="mt-4" aria-live="polite" data-swap-refusals></div>
</div>
</section>
)html");
}

void AlertDefaultsSaved(Html& h, std::string_view new_secret) {
  h.Raw(
      "<p class=\"text-sm text-green-700 dark:text-green-400\"><i class=\"fas fa-check-circle\" "
      "aria-hidden=\"true\"></i> Default alert routes saved.</p>\n");
  // An empty secret means that there is none to show, and the confirmation stands alone.
  if (new_secret.empty()) return;
  h.Raw(
       "<p class=\"mt-2 text-sm text-gray-700\">The webhook secret, shown only this once:</p>\n"
       "<pre id=\"default-webhook-secret\" class=\"select-all break-all rounded-md bg-gray-100 "
       "p-3 font-mono text-sm dark:bg-gray-800\">")
      .Text(new_secret)
      .Raw("</pre>\n");
}

// The message is escaped, so callers pass plain text; the alert role has screen readers announce
// it.
void AlertDefaultsRefused(Html& h, std::string_view message) {
  h.Raw(
       "<p role=\"alert\" class=\"text-sm text-red-700 dark:text-red-400\"><i class=\"fas "
       "fa-exclamation-circle\" aria-hidden=\"true\"></i> ")
      .Text(message)
      .Raw("</p>\n");
}

}  // namespace ferrix::components
