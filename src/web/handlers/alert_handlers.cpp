// The job form's run settings and alert routes, the webhook secret's keeping,
// the "Test notification" button and the server-wide alert defaults.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "components/alert_defaults.h"
#include "components/job_run_settings.h"
#include "components/run_notifications.h"
#include "config/config.h"
#include "db/db.h"
#include "notify/checks.h"
#include "notify/notifier.h"
#include "notify/secret_file.h"
#include "web/handlers/alert_settings.h"
#include "web/handlers/audit.h"
#include "web/handlers/config_remotes.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

// Turns posted alert forms into checked settings, first building them in local copies so that a
// refusal leaves the stored ones as they were. A job's settings pass through BindRunSettings,
// which reports the wish about the webhook secret separately in a SecretChange. KeepWebhookSecret
// settles that wish against the key directory once the job has an id, and AnswerJobSaved then
// reads the same SecretChange to decide whether to show the secret. The test button binds the form
// the same way but sends without saving. The server-wide defaults are written to the configuration
// first and handed to the running notifier after that.
constexpr size_t kMinSecretBytes = 16;
constexpr size_t kMaxSecretBytes = 256;

// "true"/"false" as the form's hidden inputs send them; the form binding's
// other spellings too.
std::optional<bool> ParseFlag(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True", "on"}) {
    if (text == yes) return true;
  }
  // The empty text counts as false, so a key posted without a value switches its flag off, while
  // text in neither list gives nullopt and lets the caller refuse the form.
  for (std::string_view no : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// The secret a form asked for: typed, or made when asked to.
std::optional<std::string> BindSecret(const http::Context& c, std::string_view secret_key,
                                      std::string_view generate_key, SecretChange& change) {
  const auto generate = c.PostForm(generate_key);
  const auto typed = c.PostForm(secret_key);
  // Generating wins over typing: with the flag true, the typed text is not even checked. A false
  // flag falls through to the typed secret, and an empty one leaves the change untouched, which
  // callers read as keeping the saved secret.
  if (generate) {
    const auto flag = ParseFlag(*generate);
    if (!flag) return std::string("Invalid form data");
    if (*flag) {
      auto made = config::GenerateSecret();
      if (!made) return made.error().message;
      change = {true, std::move(*made), true};
      return std::nullopt;
    }
  }
  if (typed && !typed->empty()) {
    if (auto bad = CheckSecretText(*typed)) return bad;
    change = {true, *typed, false};
  }
  return std::nullopt;
}

// The message of a refused alert form, for the place its answer goes.
void AnswerRefusal(http::Context& c, std::string_view text, int status = 400) {
  components::Html h;
  components::AlertDefaultsRefused(h, text);
  c.Html(status, h.Take());
}

// Whether alerts can be sent here and the posted form reads; answers the
// refusal itself when not.
bool AlertFormReadable(http::Context& c, bool has_notifier) {
  // The notifier is checked first because both callers use Notifier without a further null check
  // once this returns true.
  if (!has_notifier) {
    AnswerRefusal(c, "Notifications are not available on this server");
    return false;
  }
  if (!c.ParseForm()) {
    AnswerRefusal(c, "Invalid form data");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CheckSecretText(std::string_view secret) {
  // Both limits are allowed and count bytes, not letters: 16 and 256 pass, 15 and 257 are refused.
  if (secret.size() < kMinSecretBytes || secret.size() > kMaxSecretBytes) {
    return fmt::format("Webhook secret must be {} to {} characters long", kMinSecretBytes,
                       kMaxSecretBytes);
  }
  // The loop variable is unsigned on purpose. With a signed char, bytes from 0x80 up would be
  // negative and fall under the 0x21 test, so UTF-8 text would be refused; as it is, only 0x00 to
  // 0x20 and 0x7f are.
  for (unsigned char ch : secret) {
    if (ch < 0x21 || ch == 0x7f) {
      return std::string("Webhook secret may hold no spaces or control characters");
    }
  }
  return std::nullopt;
}

std::optional<std::string> BindRunSettings(http::Context& c, db::Job& job,
                                           const notify::ServerSelf& self, SecretChange& secret) {
  if (!c.ParseForm()) return std::string("Invalid form data");
  // Work goes on in a copy, and job and secret are assigned only after the last check. A bad
  // webhook URL after valid flags therefore leaves both arguments unchanged.
  db::Job next = job;
  const std::pair<std::string_view, bool db::Job::*> flags[] = {
      {"notify_on_failure", &db::Job::NotifyOnFailure},
      {"notify_on_success", &db::Job::NotifyOnSuccess},
      {"notify_on_no_files", &db::Job::NotifyOnNoFiles},
      {"notify_owner", &db::Job::NotifyOwner},
  };
  for (const auto& [key, member] : flags) {
    if (const auto v = c.PostForm(key)) {
      const auto flag = ParseFlag(*v);
      if (!flag) return std::string("Invalid form data");
      next.*member = *flag;
    }
  }
  if (const auto v = c.PostForm("notify_emails")) {
    auto list = notify::ParseAddressList(*v);
    if (!list) return list.error().message;
    next.NotifyEmails = std::move(*list);
  }
  if (const auto v = c.PostForm("webhook_url")) {
    // Trimming comes before the test for empty, so a field of blanks removes the webhook without
    // going through the URL check.
    const std::string url(base::TrimSpace(*v));
    if (!url.empty()) {
      if (auto ok = notify::CheckWebhookURL(url, self); !ok) return ok.error().message;
    }
    next.WebhookURL = url;
  }
  SecretChange change;
  if (auto bad = BindSecret(c, "webhook_secret", "webhook_secret_generate", change)) return bad;
  job = std::move(next);
  secret = std::move(change);
  return std::nullopt;
}

// Without a notifier the URL check still needs to know this server, so the base URL alone stands
// in and the first member stays empty.
notify::ServerSelf Handlers::AlertSelf() const {
  if (Notifier) return Notifier->Settings().Self;
  return {"", BaseURL};
}

std::string Handlers::KeysDirectory() const { return KeysDir(DBPath); }

// Must run once the job has its id, as the secret is kept under it. The change is both input and
// output: it ends up set only when a secret was newly stored, which is what AnswerJobSaved goes
// by.
base::Status Handlers::KeepWebhookSecret(const db::Job& job, SecretChange& change) const {
  const std::string keys = KeysDirectory();
  if (job.WebhookURL.empty()) {
    // No webhook, nothing to sign: a later one gets a secret of its own.
    notify::RemoveWebhookSecret(keys, job.ID);
    // Resetting the change drops a secret typed beside an empty URL, so the answer does not show
    // one that was not stored.
    change = {};
    return {};
  }
  if (!change.set) {
    // A secret already on disk stays and the change stays unset; only a webhook without one gets a
    // new secret here.
    if (!notify::LoadWebhookSecret(keys, job.ID).empty()) return {};
    auto made = config::GenerateSecret();
    if (!made) return std::unexpected(made.error());
    change = {true, std::move(*made), true};
  }
  return notify::SaveWebhookSecret(keys, job.ID, change.value);
}

void Handlers::AnswerJobSaved(http::Context& c, const db::Job& job, const SecretChange& change,
                              Toast toast) const {
  if (!change.set) {
    RedirectAfterSave(c, "/jobs", toast);
    return;
  }
  // This page carries the secret in clear text, so caches are told not to keep it.
  c.SetHeader("Cache-Control", "no-store");
  RenderPage(c, "Webhook Secret", [&](components::Html& h) {
    components::WebhookSecretShown(h, job, change.value, change.generated);
  });
}

bool Handlers::HasWebhookSecret(uint64_t job_id) const {
  return !notify::LoadWebhookSecret(KeysDirectory(), job_id).empty();
}

void Handlers::RemoveWebhookSecret(uint64_t job_id) const {
  notify::RemoveWebhookSecret(KeysDirectory(), job_id);
}

components::AlertDefaultsData Handlers::AlertDefaultsView() const {
  if (!Notifier) return {};
  const notify::Defaults d = Notifier->CurrentDefaults();
  // Only whether a secret exists goes to the view, not its value.
  return {d.Emails, d.WebhookURL, !d.WebhookSecret.empty()};
}

void Handlers::HandleTestNotification(http::Context& c) {
  const auto refuse = [&c](std::string_view text) { AnswerRefusal(c, text); };
  if (!AlertFormReadable(c, Notifier != nullptr)) return;
  db::Job job;
  // The signed-in user stands in as owner for a job that is not saved yet. For a stored job the
  // address of its creator replaces it below, so an administrator testing someone else's job
  // reaches that owner's route.
  std::string owner_email = CurrentEmail(c);
  if (const auto id_text = c.PostForm("job_id"); id_text && !id_text->empty()) {
    const auto id = ParseID(*id_text);
    auto stored = id ? DB->GetJob(*id) : base::Result<db::Job>(base::Err(db::RecordNotFound()));
    // A bad id, a missing job and a job of another account get the same answer, so the reply does
    // not reveal which ids exist.
    if (!stored || !CanAccess(c, stored->CreatedBy)) {
      refuse("Job not found");
      return;
    }
    job = std::move(*stored);
    if (auto owner = DB->GetUserByID(job.CreatedBy)) owner_email = owner->Email;
  }
  if (const auto name = c.PostForm("name"); name && !name->empty()) job.Name = *name;
  SecretChange secret;
  // The posted values are laid over the stored job in memory only, so the test covers what the
  // form shows, saved or not.
  if (auto refused = BindRunSettings(c, job, AlertSelf(), secret)) {
    refuse(*refused);
    return;
  }
  // A secret about to be made on save does not exist yet: a typed one signs.
  if (secret.set && !secret.generated) job.WebhookSecret = secret.value;
  if (Notifier->RoutesOf(job, owner_email).empty()) {
    refuse(
        "Nothing to test: choose the owner's address, add an address or a webhook URL, or set "
        "the server's default alert routes");
    return;
  }
  const auto outcomes = Notifier->SendTest(job, owner_email);
  components::Html h;
  components::NotificationTestResult(h, outcomes);
  c.Html(200, h.Take());
}

void Handlers::HandleSaveAlertDefaults(http::Context& c) {
  const auto refuse = [&c](std::string_view text) { AnswerRefusal(c, text); };
  if (!AlertFormReadable(c, Notifier != nullptr)) return;
  // Starting from the current defaults carries the saved secret along, which is how an empty
  // secret field keeps it.
  notify::Defaults next = Notifier->CurrentDefaults();
  // An absent key reads as empty here and clears the list, unlike in BindRunSettings, where it
  // leaves the field alone.
  auto emails = notify::ParseAddressList(c.PostForm("default_emails").value_or(""));
  if (!emails) {
    refuse(emails.error().message);
    return;
  }
  next.Emails = std::move(*emails);
  const std::string url(base::TrimSpace(c.PostForm("default_webhook_url").value_or("")));
  if (!url.empty()) {
    if (auto ok = notify::CheckWebhookURL(url, AlertSelf()); !ok) {
      refuse(ok.error().message);
      return;
    }
  }
  next.WebhookURL = url;
  SecretChange change;
  if (auto bad =
          BindSecret(c, "default_webhook_secret", "default_webhook_secret_generate", change)) {
    refuse(*bad);
    return;
  }
  if (url.empty()) {
    next.WebhookSecret.clear();
    change = {};
  } else if (change.set) {
    next.WebhookSecret = change.value;
  } else if (next.WebhookSecret.empty()) {
    auto made = config::GenerateSecret();
    if (!made) {
      refuse(made.error().message);
      return;
    }
    // The change takes a copy before the next line moves the string away; the other way round the
    // answer would show an empty secret.
    change = {true, *made, true};
    next.WebhookSecret = std::move(*made);
  }
  const config::NotificationsConfig saved{next.Emails, next.WebhookURL, next.WebhookSecret};
  // Saving comes before SetDefaults, so when the write fails the notifier goes on with the old
  // routes and matches what is stored.
  if (auto st = config::SaveNotifications("", saved); !st) {
    AnswerRefusal(c, "Failed to save the alert routes: " + st.error().message, 500);
    return;
  }
  // Recorded before next is moved into the notifier, since the entry reads its fields. Of the
  // webhook it notes only whether there is one.
  audit::Record(*DB, c, "settings.update", {"settings", "notifications"},
                {{"default_emails", next.Emails}, {"default_webhook", !next.WebhookURL.empty()}});
  Notifier->SetDefaults(std::move(next));
  c.SetHeader("Cache-Control", "no-store");
  components::Html h;
  // An empty string means no new secret to show: the old one was kept or the webhook was removed.
  components::AlertDefaultsSaved(h, change.set ? change.value : std::string());
  c.Html(200, h.Take());
}

}  // namespace ferrix::web::handlers
