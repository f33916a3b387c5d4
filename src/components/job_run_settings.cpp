/*
 * Writes the run settings fieldset of the job form and the page that shows a webhook secret after
 * saving. The fieldset carries a small Alpine state object; the checkboxes bind to its keys, and
 * hidden inputs turn them into submitted values. Each starting value is written twice, into that
 * object and into the plain attributes, and the two must agree. The form is told only whether a
 * secret exists, never the secret itself.
 */
#include "components/job_run_settings.h"

#include <string>

#include <fmt/format.h>

namespace ferrix::components {
namespace {

// Also styles the "Notify on" and "Send to" captions, which are paragraphs because they head a
// group of boxes and not a single input.
constexpr Literal kLabel = "block text-sm font-medium text-gray-700 mb-1";
constexpr Literal kHint = "mt-1 text-xs text-gray-500";

// The id must equal that of the input it describes, otherwise a click on the label does not reach
// the field.
void Label(Html& h, Literal id, Literal label) {
  h.Raw("<label for=\"")
      .Raw(id)
      .Raw("\" class=\"")
      .Raw(kLabel)
      .Raw("\">")
      .Raw(label)
      .Raw("</label>\n");
}

void Hint(Html& h, Literal text) {
  h.Raw("<p class=\"").Raw(kHint).Raw("\">").Raw(text).Raw("</p>\n");
}

// The id doubles as the name the value is submitted under. The browser refuses an empty value, a
// fraction or one outside min and max before it sends the form.
void Number(Html& h, Literal id, Literal label, int64_t value, int64_t min, int64_t max,
            Literal hint) {
  h.Raw("<div>\n");
  Label(h, id, label);
  h.Raw("<input id=\"")
      .Raw(id)
      .Raw("\" name=\"")
      .Raw(id)
      .Raw("\" type=\"number\" class=\"form-input\" step=\"1\" required")
      .Attr("min", std::to_string(min))
      .Attr("max", std::to_string(max))
      .Attr("value", std::to_string(value))
      .Raw(">\n");
  Hint(h, hint);
  h.Raw("</div>\n");
}

// A checkbox whose value always reaches the server ("true"/"false"), as the
// form's "enabled" does: the box itself has no name, a hidden input carries it.
void Check(Html& h, Literal name, Literal model, Literal label, bool on) {
  // The name is the submitted field and also the visible box's id; model must be a key of the
  // surrounding x-data. The plain value attribute holds until Alpine starts, after which the
  // binding follows the box.
  h.Raw("<div><input type=\"hidden\" name=\"")
      .Raw(name)
      .Raw("\" x-bind:value=\"")
      .Raw(model)
      .Raw(" ? 'true' : 'false'\"")
      .Attr("value", on ? "true" : "false")
      .Raw(">\n<label class=\"flex items-center gap-2 text-sm text-gray-700\"><input id=\"")
      .Raw(name)
      .Raw("\" type=\"checkbox\" class=\"form-checkbox\" x-model=\"")
      .Raw(model)
      .Raw("\"");
  if (on) h.Raw(" checked");
  h.Raw(">").Raw(label).Raw("</label></div>\n");
}

// Entries "a" and "b" give "a, b", and an empty list gives an empty string. The separator depends
// on what has been collected so far, so none is put in front of the first text.
std::string JoinEmails(const db::Job& job) {
  std::string out;
  for (const auto& e : job.NotifyEmails) out += (out.empty() ? "" : ", ") + e;
  return out;
}

}  // namespace

void JobRunSettings(Html& h, const db::Job& job, bool is_new, bool has_secret) {
  // New jobs hear of failures unless told otherwise.
  const bool on_failure = is_new || job.NotifyOnFailure;
  // The doubled braces are fmt's way of writing single ones, and a bool prints as true or false,
  // which JavaScript reads as is. A new job with the other flags off yields "{ onFailure: true,
  // onSuccess: false, onNoFiles: false, owner: false, generate: false }". Renaming a key means
  // renaming it in the Check calls below too.
  h.Raw("<fieldset id=\"run-settings\" class=\"space-y-4 border-t border-secondary-200 pt-6\"")
      .Attr("x-data",
            fmt::format("{{ onFailure: {}, onSuccess: {}, onNoFiles: {}, owner: {}, "
                        "generate: false }}",
                        on_failure, job.NotifyOnSuccess, job.NotifyOnNoFiles, job.NotifyOwner))
      .Raw(
          ">\n<legend class=\"text-base font-semibold text-gray-900\">Run settings</legend>\n"
          "<div class=\"grid gap-4 sm:grid-cols-2\">\n");
  // The range in the hint is fixed text, not built from kMaxRetries, so the two have to be changed
  // together.
  Number(h, "retries", "Retries of failed files", job.Retries, 0, db::kMaxRetries,
         "Files that failed are tried again this many times in the same run (0-10).");
  // The minimum is 1, not 0. With 30 seconds and three retries, the hint promises waits of 30, 60
  // and 120 seconds.
  Number(h, "retry_delay_seconds", "Retry delay (seconds)", job.RetryDelaySeconds, 1,
         db::kMaxRetryDelaySeconds,
         "Wait before the first retry; it doubles for each retry after.");
  h.Raw("</div>\n<div class=\"space-y-2\">\n<p class=\"").Raw(kLabel).Raw("\">Notify on</p>\n");
  // Takes on_failure and not the job's own flag, so that the box matches the state object for a
  // new job.
  Check(h, "notify_on_failure", "onFailure", "Failure (failed, completed with errors)", on_failure);
  Check(h, "notify_on_success", "onSuccess", "Success", job.NotifyOnSuccess);
  Check(h, "notify_on_no_files", "onNoFiles", "No files found", job.NotifyOnNoFiles);
  h.Raw("</div>\n<div class=\"space-y-2\">\n<p class=\"").Raw(kLabel).Raw("\">Send to</p>\n");
  Check(h, "notify_owner", "owner", "The job owner's e-mail address", job.NotifyOwner);
  h.Raw("</div>\n<div>\n");
  Label(h, "notify_emails", "Other e-mail addresses");
  h.Raw(
       "<input id=\"notify_emails\" name=\"notify_emails\" type=\"text\" class=\"form-input\" "
       "placeholder=\"ops@example.com, oncall@example.com\" autocomplete=\"off\"")
      .Attr("value", JoinEmails(job))
      .Raw(">\n");
  Hint(h,
       "Separated by commas. A job that names no address and no webhook uses the server's "
       "default alert routes.");
  h.Raw("</div>\n<div>\n");
  Label(h, "webhook_url", "Webhook URL");
  h.Raw(
       "<input id=\"webhook_url\" name=\"webhook_url\" type=\"url\" class=\"form-input font-mono\" "
       "placeholder=\"https://hooks.example.com/...\" autocomplete=\"off\"")
      .Attr("value", job.WebhookURL)
      .Raw(">\n");
  Hint(h,
       "http or https. Receives a JSON document (its \"text\" key holds a one-line summary) "
       "signed in the X-Ferrix-Signature header.");
  h.Raw("</div>\n<div>\n");
  Label(h, "webhook_secret", "Webhook secret");
  // No value attribute is ever written here, so a saved secret does not travel back to the
  // browser. Ticking "generate" disables the field, and browsers leave disabled fields out of a
  // submission, so a secret typed before is not sent along.
  h.Raw(
      "<input id=\"webhook_secret\" name=\"webhook_secret\" type=\"password\" "
      "class=\"form-input font-mono\" autocomplete=\"new-password\" x-bind:disabled=\"generate\"");
  // An empty field means different things in the two cases, and the placeholder tells the user
  // which one applies.
  if (has_secret) {
    h.Raw(" placeholder=\"A secret is saved; leave empty to keep it\"");
  } else {
    h.Raw(" placeholder=\"Leave empty to have one made\"");
  }
  h.Raw(">\n");
  // Starts unticked, matching "generate: false" in the state object.
  Check(h, "webhook_secret_generate", "generate", "Make a new random secret", false);
  Hint(h,
       "Signs each webhook body (HMAC-SHA256). It is shown once, right after it is set, and "
       "never again.");
  // Includes the enclosing form's fields, so the test request carries what is typed now, saved or
  // not. type="button" keeps a click from submitting the form.
  h.Raw(
      "</div>\n<div class=\"flex flex-wrap items-center gap-3\">\n"
      "<button type=\"button\" id=\"test-notification\" class=\"btn-secondary\" "
      "hx-post=\"/notifications/test\" hx-target=\"#notification-test-result\" "
      "hx-swap=\"innerHTML\" hx-include=\"closest form\" "
      "hx-indicator=\"#notification-test-sending\" "
      // Its requests are not the form's: the form's own handlers must not see them.
      "x-on:htmx:before-request.stop=\"true\" x-on:htmx:after-request.stop=\"true\"");
  // Names the saved job, for example {"job_id": "7"}; a job not yet saved has no id to send.
  if (!is_new) h.Attr("hx-vals", fmt::format("{{\"job_id\": \"{}\"}}", job.ID));
  h.Raw(
      "><i class=\"fas fa-paper-plane\" aria-hidden=\"true\"></i>Test notification</button>\n"
      "<span id=\"notification-test-sending\" class=\"htmx-indicator text-sm text-gray-500\">"
      // No spinning icon: an endless animation on a page at rest is never finished.
      "Sending...</span>\n</div>\n"
      "<div id=\"notification-test-result\" aria-live=\"polite\" "
      "data-swap-refusals></div>\n</fieldset>\n");
}

// Only writes out the secret it is handed; generated merely chooses the sentence that says where
// it came from.
void WebhookSecretShown(Html& h, const db::Job& job, std::string_view secret, bool generated) {
  h.Raw(R"html(<div class="mx-auto max-w-3xl space-y-6">
<div class="card">
<div class="card-header"><h1 class="flex items-center gap-2 text-xl font-semibold text-gray-900"><i class="fas fa-key text-primary-600" aria-hidden="true"></i>Webhook secret for )html")
      .Text(job.Name)
      .Raw("</h1></div>\n<div class=\"card-body space-y-4\">\n<p class=\"text-sm text-gray-700\">");
  if (generated) {
    h.Raw("The job was saved and a new secret was made for its webhook.");
  } else {
    h.Raw("The job was saved with the secret you gave.");
  }
  // Users build their receivers from this wording, so it has to change whenever the signature's
  // header or format does.
  h.Raw(
       " Put it in the receiver now: it is shown only this once. The receiver checks that "
       "<code>X-Ferrix-Signature</code> equals <code>sha256=</code> and the hex HMAC-SHA256 of "
       "the body under this secret.</p>\n<pre id=\"webhook-secret\" class=\"select-all "
       "whitespace-pre-wrap break-all rounded-md bg-gray-100 p-4 font-mono text-sm "
       "text-gray-900 dark:bg-gray-800 dark:text-gray-100\">")
      .Text(secret)
      .Raw(
          "</pre>\n<div class=\"flex justify-end\"><a href=\"/jobs\" class=\"btn-primary\">"
          "Continue to jobs</a></div>\n</div>\n</div>\n</div>\n");
}

}  // namespace ferrix::components
