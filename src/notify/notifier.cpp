/*
 * Sends the alerts for ended runs from background threads, so the code that ends a run only has to
 * queue it. A worker takes a queued run, loads its job, builds the summary, checks that the job
 * wants this event, works out the routes and records each delivery attempt. One mutex guards the
 * queue, the stop flag and the default routes, and it is not held while sending. A test
 * notification uses the same routes and send methods, but on the caller's thread and with made-up
 * facts.
 */
#include "notify/notifier.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/db.h"
#include "email/service.h"
#include "notify/secret_file.h"
#include "notify/webhook.h"

namespace ferrix::notify {
namespace {

// The SMTP reply code for an accepted message, recorded for a sent mail so that its row has a
// status code as a webhook's row does.
constexpr int64_t kSmtpAccepted = 250;
// The file records read for the first errors of a run.
constexpr int64_t kScannedFiles = 500;

std::string RunLink(const std::string& base_url, uint64_t run_id) {
  // Trailing slashes are dropped, so a base URL with or without one gives the same link with a
  // single slash before "job-runs".
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/job-runs/{}", base, run_id);
}

db::NotificationDelivery Delivery(uint64_t run_id, const Route& route, int64_t attempt) {
  db::NotificationDelivery d;
  d.JobHistoryID = run_id;
  d.Channel = route.Channel;
  // A mail address is kept whole, but a webhook is stored without its path, which may be a secret.
  d.Target = route.Channel == db::kChannelWebhook ? ShownTarget(route.Address) : route.Address;
  d.Attempt = attempt;
  return d;
}

}  // namespace

// The notifier has to be owned by a shared_ptr, because RunEndedHook relies on weak_from_this.
std::shared_ptr<Notifier> Notifier::Start(NotifierSettings settings) {
  std::shared_ptr<Notifier> n(new Notifier(std::move(settings)));
  // At least one worker is started even if the setting is 0, as the queue would otherwise never be
  // emptied.
  const size_t workers = std::max<size_t>(1, n->settings_.Workers);
  // The threads hold a raw pointer on purpose. A shared_ptr in each would keep the notifier alive,
  // and the destructor that stops and joins them would not run.
  for (size_t i = 0; i < workers; ++i) n->workers_.emplace_back([raw = n.get()] { raw->Work(); });
  return n;
}

Notifier::Notifier(NotifierSettings settings) : settings_(std::move(settings)) {}

// Stop has to come before the joins, since an idle worker waits until the flag is set. A send
// already under way is waited for, so this can take as long as that request.
Notifier::~Notifier() {
  Stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

// Runs still in the queue are dropped unsent. This does not wait for the workers, and a second
// call does no harm. All waiters are woken because idle workers and retry pauses both wait for the
// flag.
void Notifier::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
}

std::function<void(const db::JobHistory&)> Notifier::RunEndedHook(std::shared_ptr<db::DB> store) {
  // The hook may outlive the notifier, in which case it does nothing. It holds the store strongly
  // and passes it on, so a queued run keeps its database open.
  return [weak = weak_from_this(), store = std::move(store)](const db::JobHistory& run) {
    if (auto self = weak.lock()) self->Enqueue(store, run);
  };
}

void Notifier::Enqueue(std::shared_ptr<db::DB> store, db::JobHistory run) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // A full queue drops the new run and logs it instead of waiting for room, so the end of a run
    // is not held up by slow deliveries.
    if (queue_.size() >= settings_.MaxQueued) {
      FERRIX_LOG("notification failed for run {}: {} notifications are already waiting", run.ID,
                 queue_.size());
      return;
    }
    queue_.push_back(Item{std::move(store), std::move(run)});
  }
  wake_.notify_one();
}

void Notifier::Work() {
  while (true) {
    // Declared inside the loop so that its hold on the store ends with each delivery, not when the
    // next run arrives.
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is released by now, so other threads can queue runs while this one sends.
    Deliver(*item.store, item.run);
  }
}

// Returns true when the full time has passed and false when the notifier is stopping. Waiting on
// the condition instead of sleeping lets Stop cut a long backoff short.
bool Notifier::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

Defaults Notifier::CurrentDefaults() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, since SetDefaults may replace the value at any moment
  // afterwards.
  return settings_.Default;
}

void Notifier::SetDefaults(Defaults defaults) {
  std::lock_guard lock(mutex_);
  settings_.Default = std::move(defaults);
}

// The job's own targets come first: the owner, its addresses, then its webhook. The defaults apply
// only when these give no route and the job does not ask for its owner.
std::vector<Route> Notifier::RoutesOf(const db::Job& job, const std::string& owner_email) const {
  std::vector<Route> routes;
  const auto add_mail = [&routes](const std::string& address) {
    for (const Route& r : routes) {
      // Ignores case, so an owner who is also in the job's address list gets one mail.
      if (base::ToLower(r.Address) == base::ToLower(address)) return;
    }
    routes.push_back({std::string(db::kChannelEmail), address, {}});
  };
  if (job.NotifyOwner && !owner_email.empty()) add_mail(owner_email);
  for (const auto& address : job.NotifyEmails) add_mail(address);
  if (!job.WebhookURL.empty()) {
    // A secret held in the job wins over the one stored under its ID. If both are empty, the
    // signature stays empty.
    const std::string secret = !job.WebhookSecret.empty()
                                   ? job.WebhookSecret
                                   : LoadWebhookSecret(settings_.KeysDir, job.ID);
    routes.push_back({std::string(db::kChannelWebhook), job.WebhookURL, secret});
  }
  // A job set to notify its owner does not fall back to the defaults, even when the owner has no
  // address; the list is then empty and nothing is sent.
  if (!routes.empty() || job.NotifyOwner) return routes;
  const Defaults defaults = CurrentDefaults();
  for (const auto& address : defaults.Emails) add_mail(address);
  if (!defaults.WebhookURL.empty()) {
    routes.push_back(
        {std::string(db::kChannelWebhook), defaults.WebhookURL, defaults.WebhookSecret});
  }
  return routes;
}

RunSummary Notifier::Summarize(db::DB& store, const db::Job& job, const db::JobHistory& run) const {
  RunSummary s;
  s.JobID = job.ID;
  s.JobName = job.Name;
  s.RunID = run.ID;
  s.Status = run.Status;
  s.StartTime = run.StartTime;
  s.EndTime = run.EndTime;
  s.FilesMoved = run.FilesTransferred;
  s.Bytes = run.BytesTransferred;
  // The file records name what failed; a run that failed before any file
  // (a listing error, a refusal) has only its own error text.
  if (auto counts = store.CountJobRunFiles(run.ID)) s.FilesFailed = counts->failed;
  if (s.FilesFailed > 0) {
    if (auto files = store.ListJobRunFiles(run.ID, 0, kScannedFiles)) {
      for (const db::JobRunFile& f : *files) {
        if (f.Status != db::kFileFailed || s.Errors.size() >= kQuotedErrors) continue;
        s.Errors.push_back(base::CutText(fmt::format("{}: {}", f.SourceName, f.Error), 500));
      }
    }
  }
  // Also reached when files failed but none of them was among the records read.
  if (s.Errors.empty()) s.Errors = FirstErrors(run.ErrorMessage);
  s.Link = RunLink(settings_.BaseURL, run.ID);
  return s;
}

// Makes a single try and returns a row in every case, with the error text set if the mail was not
// sent.
db::NotificationDelivery Notifier::SendMail(const Route& route, const RunSummary& summary) const {
  db::NotificationDelivery d = Delivery(summary.RunID, route, 1);
  // Fills in the row by reference and returns a copy of it, so each early exit carries a time and
  // a reason.
  const auto fail = [&d](std::string error) {
    d.SentAt = base::Time::Now();
    d.Error = std::move(error);
    return d;
  };
  if (auto ok = CheckAlertAddress(route.Address); !ok) return fail(ok.error().message);
  if (!settings_.Email || !settings_.Email->Config.Enabled) {
    return fail("the e-mail service is disabled in the server configuration");
  }
  const EmailContent content = AlertEmail(summary);
  const MimeBody body = Alternative(content.Text, content.Html);
  auto sent =
      settings_.Email->sendEmail(route.Address, content.Subject, body.Body, body.ContentType);
  d.SentAt = base::Time::Now();
  if (!sent) return fail(sent.error().message);
  d.StatusCode = kSmtpAccepted;
  return d;
}

void Notifier::SendWebhook(const Route& route, const RunSummary& summary, size_t tries,
                           const std::function<void(db::NotificationDelivery)>& record) {
  // Built once before the loop, so each try sends the same bytes and the one signature fits them
  // all.
  const std::string body = base::WriteJson(WebhookDocument(summary));
  const std::string signature = route.Secret.empty() ? "" : Signature(route.Secret, body);
  for (size_t attempt = 1; attempt <= tries; ++attempt) {
    db::NotificationDelivery d = Delivery(summary.RunID, route, static_cast<int64_t>(attempt));
    // Checked before every try: what the name resolves to may have changed.
    if (auto ok = CheckWebhookURL(route.Address, settings_.Self); !ok) {
      d.SentAt = base::Time::Now();
      d.Error = ok.error().message;
      record(std::move(d));
      return;
    }
    const PostOutcome out = PostJson(route.Address, body, signature, settings_.WebhookTimeout);
    d.SentAt = base::Time::Now();
    d.StatusCode = out.StatusCode;
    d.Error = out.Error;
    const bool again = !out.Error.empty() && out.Retryable && attempt < tries;
    // Recorded before the pause, so the attempt is not lost if the notifier stops during the wait.
    record(std::move(d));
    if (!again) return;
    if (settings_.WebhookBackoff.empty()) continue;
    // The first try waits for entry 0, the second for entry 1, and tries beyond the list reuse the
    // last entry.
    const size_t wait = std::min(attempt - 1, settings_.WebhookBackoff.size() - 1);
    if (!Pause(settings_.WebhookBackoff[wait])) return;
  }
}

void Notifier::Deliver(db::DB& store, const db::JobHistory& run) {
  auto job = store.GetJob(run.JobID);
  if (!job) {
    FERRIX_LOG("notification failed for run {}: job {}: {}", run.ID, run.JobID, job.error());
    return;
  }
  const RunSummary summary = Summarize(store, *job, run);
  if (!Wanted(*job, EventOf(summary))) return;
  std::string owner_email;
  // If the owner cannot be loaded the address stays empty, which skips that mail and leaves the
  // other routes in place.
  if (auto owner = store.GetUserByID(job->CreatedBy)) owner_email = owner->Email;

  // A row that cannot be saved is only logged, so the remaining tries and routes still go ahead.
  const auto record = [&store, &run](db::NotificationDelivery d) {
    if (!d.Error.empty()) {
      FERRIX_LOG("notification failed for run {} ({} {}, try {}): {}", run.ID, d.Channel, d.Target,
                 d.Attempt, d.Error);
    }
    if (auto saved = store.CreateNotificationDelivery(d); !saved) {
      FERRIX_LOG("Error recording a notification of run {}: {}", run.ID, saved.error());
    }
  };
  // One first try and one more after each wait: two backoff entries make three tries.
  const size_t webhook_tries = settings_.WebhookBackoff.size() + 1;
  for (const Route& route : RoutesOf(*job, owner_email)) {
    if (route.Channel == db::kChannelEmail) {
      record(SendMail(route, summary));
    } else {
      SendWebhook(route, summary, webhook_tries, record);
    }
  }
}

// Does not ask Wanted, so a test goes out even when the job has its events turned off. It blocks
// until each route has answered or failed, and returns the rows without saving them.
std::vector<db::NotificationDelivery> Notifier::SendTest(const db::Job& job,
                                                         const std::string& owner_email) {
  RunSummary sample;
  sample.Sample = true;
  sample.JobID = job.ID;
  sample.JobName = job.Name.empty() ? "(unnamed job)" : job.Name;
  // This status makes EventOf report a failure, so the sample shows the failure wording along with
  // its error list.
  sample.Status = std::string(db::kStatusCompletedWithErrors);
  sample.StartTime = base::Time::Now();
  sample.EndTime = sample.StartTime;
  sample.FilesMoved = 3;
  sample.FilesFailed = 1;
  sample.Bytes = 3 * 1024 * 1024;
  sample.Errors = {"report.csv: sample error (this is a test)"};
  std::string base = settings_.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A job with ID 0 has no page of its own, so the link leads to the job list.
  sample.Link = job.ID != 0 ? fmt::format("{}/jobs/{}", base, job.ID) : base + "/jobs";
  std::vector<db::NotificationDelivery> out;
  const auto keep = [&out](db::NotificationDelivery d) { out.push_back(std::move(d)); };
  for (const Route& route : RoutesOf(job, owner_email)) {
    if (route.Channel == db::kChannelEmail) {
      out.push_back(SendMail(route, sample));
    } else {
      // With a single try there is no backoff, so the caller does not sit through the retry waits.
      SendWebhook(route, sample, 1, keep);
    }
  }
  return out;
}

}  // namespace ferrix::notify
