#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/records.h"
#include "notify/checks.h"
#include "notify/message.h"

namespace ferrix::db {
class DB;
}
namespace ferrix::email {
class Service;
}

namespace ferrix::notify {

// Routes for jobs that name none of their own (the admin page sets them).
struct Defaults {
  std::vector<std::string> Emails;
  std::string WebhookURL;
  std::string WebhookSecret;
};

struct NotifierSettings {
  std::shared_ptr<const email::Service> Email;
  std::string BaseURL;  // links to a run's details page
  ServerSelf Self;
  std::string KeysDir;  // where the jobs' webhook secrets are kept
  Defaults Default;
  // Waits between the tries of a webhook (one try more than waits).
  std::vector<std::chrono::milliseconds> WebhookBackoff = {std::chrono::seconds(1),
                                                           std::chrono::seconds(2)};
  std::chrono::milliseconds WebhookTimeout = std::chrono::seconds(10);
  size_t Workers = 2;
  size_t MaxQueued = 1000;
};

// One route a notification takes.
struct Route {
  std::string Channel;  // db::kChannelEmail / db::kChannelWebhook
  std::string Address;  // the mail address or the URL
  std::string Secret;   // webhooks: what signs the body
};

// Tells the people and systems a job names that one of its runs has ended.
// Runs hand their closed rows over (Enqueue) and go on at once; worker
// threads of its own send the mails and webhooks and record every try, so no
// receiver, however slow or broken, can hold up a run or change its outcome.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> Start(NotifierSettings settings);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // What a scheduler calls when one of its runs has ended: queues the run
  // for the store it was recorded in. Holds the notifier weakly.
  std::function<void(const db::JobHistory&)> RunEndedHook(std::shared_ptr<db::DB> store);
  void Enqueue(std::shared_ptr<db::DB> store, db::JobHistory run);

  // Sends a sample alert by every route of job now, on the calling thread,
  // one try each; nothing is recorded. One entry per route.
  std::vector<db::NotificationDelivery> SendTest(const db::Job& job,
                                                 const std::string& owner_email);

  // The routes a job's alerts take: the owner, the listed addresses and the
  // webhook; the server's defaults when the job names none at all.
  std::vector<Route> RoutesOf(const db::Job& job, const std::string& owner_email) const;

  Defaults CurrentDefaults() const;
  void SetDefaults(Defaults defaults);
  const NotifierSettings& Settings() const { return settings_; }

  // Ends the workers; what is still queued is dropped.
  void Stop();

 private:
  explicit Notifier(NotifierSettings settings);
  struct Item {
    std::shared_ptr<db::DB> store;
    db::JobHistory run;
  };
  void Work();
  void Deliver(db::DB& store, const db::JobHistory& run);
  RunSummary Summarize(db::DB& store, const db::Job& job, const db::JobHistory& run) const;
  db::NotificationDelivery SendMail(const Route& route, const RunSummary& summary) const;
  // Every try of one webhook, recorded through record as it ends.
  void SendWebhook(const Route& route, const RunSummary& summary, size_t tries,
                   const std::function<void(db::NotificationDelivery)>& record);
  // Waits for d unless the notifier stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d);

  NotifierSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ferrix::notify
