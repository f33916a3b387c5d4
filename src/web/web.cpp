#include "web/web.h"

#include "config/config.h"
#include "email/service.h"
#include "notify/notifier.h"
#include "scheduler/scheduler.h"
#include "web/handlers/config_remotes.h"

namespace ferrix::web {

base::Result<Handler> NewHandler(std::shared_ptr<db::DB> store,
                                 std::shared_ptr<scheduler::Scheduler> sched,
                                 std::string jwt_secret, std::string db_path,
                                 std::string backup_dir,
                                 const std::shared_ptr<const config::Config>& cfg) {
  const config::EmailConfig& e = cfg->Email;
  email::Settings settings{
      .BaseURL = cfg->BaseURL,
      .Enabled = e.Enabled,
      .Host = e.Host,
      .Port = e.Port,
      .Username = e.Username,
      .Password = e.Password,
      .FromEmail = e.FromEmail,
      .FromName = e.FromName,
      .ReplyTo = e.ReplyTo,
      .EnableTLS = e.EnableTLS,
      .RequireAuth = e.RequireAuth,
  };
  auto h = std::make_shared<handlers::Handlers>();
  h->DB = std::move(store);
  h->Scheduler = std::move(sched);
  h->JWTSecret = std::move(jwt_secret);
  h->StartTime = base::Time::Now();
  h->DBPath = std::move(db_path);
  h->BackupDir = std::move(backup_dir);
  h->Transfer = scheduler::RulesFromConfig(*cfg);
  h->Email = std::make_shared<email::Service>(std::move(settings));
  h->BaseURL = cfg->BaseURL;
  h->CookieSecure = cfg->CookieSecure;
  h->MetricsToken = cfg->MetricsToken;
  h->AuditRetentionDays = cfg->AuditRetentionDays;
  const config::NotificationsConfig& n = cfg->Notifications;
  h->Notifier = notify::Notifier::Start({
      .Email = h->Email,
      .BaseURL = cfg->BaseURL,
      .Self = {cfg->ServerAddress, cfg->BaseURL},
      .KeysDir = handlers::KeysDir(h->DBPath),
      .Default = {n.DefaultEmails, n.DefaultWebhookURL, n.DefaultWebhookSecret},
  });
  if (h->Scheduler) h->Scheduler->SetRunEndedHook(h->Notifier->RunEndedHook(h->DB));
  return Handler(std::move(h));
}

}  // namespace ferrix::web
