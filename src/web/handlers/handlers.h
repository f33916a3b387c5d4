#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sign_in.h"
#include "base/error.h"
#include "base/time.h"
#include "http/context.h"
#include "http/router.h"
#include "scheduler/transfer_rules.h"
#include "web/handlers/request.h"
#include "web/handlers/store_gate.h"

namespace ferrix::db {
class DB;
}
namespace ferrix::scheduler {
class Scheduler;
}
namespace ferrix::email {
class Service;
}
namespace ferrix::notify {
class Notifier;
struct ServerSelf;
}  // namespace ferrix::notify
namespace ferrix::components {
struct AlertDefaultsData;
}
namespace ferrix::workers {
class Registry;
class SecretBox;
}  // namespace ferrix::workers

namespace ferrix::web::handlers {

struct SecretChange;
struct WorkerPlaces;

// Password-reset requests per hour: a few mails per address, more per client
// address (several people may share one); the page answers the same either way.
struct ResetRequestLimits {
  auth::WindowLimit per_email{3, std::chrono::hours(1), 10000};
  auth::WindowLimit per_client{10, std::chrono::hours(1), 10000};
};

// The one record through which every handler, guard and page reaches the rest
// of the system. Filled once at start-up.
struct Handlers : std::enable_shared_from_this<Handlers> {
  std::shared_ptr<db::DB> DB;
  std::shared_ptr<scheduler::Scheduler> Scheduler;
  std::string JWTSecret;
  base::Time StartTime;
  std::string DBPath;
  std::string BackupDir;
  std::shared_ptr<email::Service> Email;
  // Sends the alerts of ended runs (every scheduler hands its runs to it).
  std::shared_ptr<notify::Notifier> Notifier;
  // What configurations may name (local paths, tool flags, values).
  scheduler::TransferRules Transfer;
  // config base_url: a request whose Origin is this address is our own.
  std::string BaseURL;
  // The session cookie is sent over TLS only (config cookie_secure).
  bool CookieSecure = false;
  // Held by every request (GateStep, installed at start-up); a restore closes
  // it while it swaps DB and Scheduler.
  std::shared_ptr<StoreGate> Gate = std::make_shared<StoreGate>();
  // Failed sign-ins by account and client address; reset requests by e-mail
  // and client address.
  std::shared_ptr<auth::SignInGuard> SignIns = std::make_shared<auth::SignInGuard>();
  std::shared_ptr<ResetRequestLimits> ResetLimits = std::make_shared<ResetRequestLimits>();
  // Bearer token of GET /metrics (config metrics_token); empty: no route.
  std::string MetricsToken;
  // Audit events older than this are pruned (config audit_retention_days).
  int AuditRetentionDays = 365;
  // The worker hosts and the key that seals their passwords (unset: none).
  std::shared_ptr<workers::Registry> Workers;
  std::shared_ptr<workers::SecretBox> WorkerKeys;

  void RegisterRoutes(http::Router& router);
  void RegisterPageRoutes(http::Router& router);
  void RegisterAdminRoutes(http::Router& router);
  void RegisterAPIRoutes(http::Router& router);
  // A route's handler: the member function, called on this object.
  http::HandlerFunc Bind(void (Handlers::*method)(http::Context&));

  // Guards.
  http::HandlerFunc AuthMiddleware();
  http::HandlerFunc AdminMiddleware();
  http::HandlerFunc APIAuthMiddleware();
  http::HandlerFunc APIAdminMiddleware();
  // Leaves the caller's identity in the context when the request carries a
  // valid session, and answers nothing either way (pages outside the guards).
  void IdentifySession(http::Context& c);
  // Router-wide: refuses state-changing browser requests that do not prove
  // they come from our own pages (csrf.cpp).
  http::HandlerFunc CsrfProtection();
  // True for headers whose token cookie names an administrator (checked
  // before a request body is read; the guards still run afterwards).
  http::BodyAdmission AdminTokenAdmission();

  // A configuration about to be saved, checked against its owner's rights as
  // the store holds them.
  base::Status CheckConfigRules(const db::TransferConfig& config) const;
  // Every problem of the fields of a configuration about to be saved, by form
  // key (CheckConfigRules answers the first); a side with an uploaded key
  // (source_key, dest_key) counts as having a credential.
  std::vector<scheduler::FieldProblem> ConfigProblems(const db::TransferConfig& config,
                                                      bool source_key = false,
                                                      bool dest_key = false) const;
  // Removes the private keys uploaded with a configuration, if any.
  void RemoveUploadedKeys(uint64_t config_id) const;

  // Alerts (alert_handlers.cpp): where the server itself answers (webhooks
  // may not point there), where secrets are kept, and a saved job's webhook
  // secret: kept, replaced, made when a webhook has none, or removed with
  // the webhook; the answer to a saved job form shows a new one once.
  notify::ServerSelf AlertSelf() const;
  std::string KeysDirectory() const;
  base::Status KeepWebhookSecret(const db::Job& job, SecretChange& change) const;
  // The one-time page with a new webhook secret, or the list with the toast.
  void AnswerJobSaved(http::Context& c, const db::Job& job, const SecretChange& change,
                      Toast toast) const;
  bool HasWebhookSecret(uint64_t job_id) const;
  void RemoveWebhookSecret(uint64_t job_id) const;
  // The server-wide alert routes as the admin page shows them (no secret).
  components::AlertDefaultsData AlertDefaultsView() const;

  base::Result<std::string> GenerateJWT(uint64_t user_id, const std::string& username,
                                        bool is_admin, int64_t version) const;

  // The session cookie, set and cleared with the same attributes everywhere.
  http::CookieOptions TokenCookie(std::string value, int max_age) const;
  void SetTokenCookie(http::Context& c, std::string token) const;
  void ClearTokenCookie(http::Context& c) const;

  // Sign-in, sign-out and home.
  void HandleHome(http::Context& c);
  void HandleLoginPage(http::Context& c);
  void HandleLogin(http::Context& c);
  void HandleLogout(http::Context& c);

  // Password change and reset.
  void HandleForgotPasswordPage(http::Context& c);
  void HandleForgotPassword(http::Context& c);
  void HandleResetPasswordPage(http::Context& c);
  void HandleResetPassword(http::Context& c);
  void HandleChangePassword(http::Context& c);

  // Dashboard.
  void HandleDashboard(http::Context& c);
  void HandleDashboardData(http::Context& c);
  void HandleDashboardJobsData(http::Context& c);
  void HandleDashboardHistoryData(http::Context& c);
  // The counts and recent runs the dashboard polls for.
  void HandleDashboardLive(http::Context& c);

  // Transfer configurations.
  void HandleConfigs(http::Context& c);
  void HandleNewConfig(http::Context& c);
  void HandleEditConfig(http::Context& c);
  void HandleCreateConfig(http::Context& c);
  void HandleUpdateConfig(http::Context& c);
  void HandleDeleteConfig(http::Context& c);
  void HandleTestConnection(http::Context& c);
  // Checks before the first run (precheck_handlers.cpp).
  void HandleTestSFTPConnection(http::Context& c);
  void HandleBrowseDirectory(http::Context& c);
  void HandlePreviewConfig(http::Context& c);
  void HandlePatternExample(http::Context& c);
  void HandleSchedulePreview(http::Context& c);

  // Jobs.
  void HandleJobs(http::Context& c);
  void HandleNewJob(http::Context& c);
  void HandleEditJob(http::Context& c);
  void HandleCreateJob(http::Context& c);
  void HandleUpdateJob(http::Context& c);
  void HandleDeleteJob(http::Context& c);
  void HandleRunJob(http::Context& c);
  void HandleTestNotification(http::Context& c);
  void HandleSetJobEnabled(http::Context& c);

  // Run history and details.
  void HandleHistory(http::Context& c);
  void HandleJobRunDetails(http::Context& c);
  void HandleHistoryExport(http::Context& c);
  // The live part of a run's details page, polled while the run is under way.
  void HandleJobRunLive(http::Context& c);
  void HandleCancelJobRun(http::Context& c);

  // Addresses without a route.
  void HandleNotFound(http::Context& c);

  // Profile and user administration.
  void HandleProfile(http::Context& c);
  void HandleUpdateTheme(http::Context& c);
  void HandleCreateProfileKey(http::Context& c);
  void HandleRevokeProfileKey(http::Context& c);
  // The profile page; `new_key` is shown once, `key_error` beside the key form.
  void RenderProfile(http::Context& c, std::string_view new_key, std::string_view key_error,
                     int status);
  void HandleUsers(http::Context& c);
  void HandleNewUser(http::Context& c);
  void HandleCreateUser(http::Context& c);
  void HandleDeleteUser(http::Context& c);
  void HandleUnlockUser(http::Context& c);
  void HandleRegisterPage(http::Context& c);
  void HandleRegister(http::Context& c);

  // Administration tools.
  void HandleAdminTools(http::Context& c);
  void HandleBackupDatabase(http::Context& c);
  void HandleRestoreDatabase(http::Context& c);
  void HandleRestoreDatabaseByFilename(http::Context& c);
  void HandleExportConfigs(http::Context& c);
  void HandleExportJobs(http::Context& c);
  void HandleClearJobHistory(http::Context& c);
  void HandleVacuumDatabase(http::Context& c);
  void HandleDownloadBackup(http::Context& c);
  void HandleDeleteBackup(http::Context& c);
  void HandleRefreshBackups(http::Context& c);
  void HandleSaveAlertDefaults(http::Context& c);

  // Operations: health, metrics, the audit log (ops_handlers.cpp).
  void HandleHealthz(http::Context& c);
  void HandleMetrics(http::Context& c);
  void HandleAuditPage(http::Context& c);
  void HandleAPIAudit(http::Context& c);
  // Prunes the audit log now and then once a day, on a thread of its own.
  void StartAuditPruning();

  // Worker hosts (worker_handlers.cpp, api_workers.cpp).
  WorkerPlaces WorkerPlacesNow() const;
  void HandleWorkers(http::Context& c);
  void HandleNewWorker(http::Context& c);
  void HandleEditWorker(http::Context& c);
  void HandleCreateWorker(http::Context& c);
  void HandleUpdateWorker(http::Context& c);
  void HandleDeleteWorker(http::Context& c);
  void HandleAPIWorkers(http::Context& c);
  void HandleAPIWorker(http::Context& c);
  void HandleAPICreateWorker(http::Context& c);
  void HandleAPIUpdateWorker(http::Context& c);
  void HandleAPIDeleteWorker(http::Context& c);

  // JSON interface.
  void HandleAPILogin(http::Context& c);
  void HandleAPIConfigs(http::Context& c);
  void HandleAPIConfig(http::Context& c);
  void HandleAPICreateConfig(http::Context& c);
  void HandleAPIUpdateConfig(http::Context& c);
  void HandleAPIDeleteConfig(http::Context& c);
  void HandleAPIJobs(http::Context& c);
  void HandleAPIJob(http::Context& c);
  void HandleAPICreateJob(http::Context& c);
  void HandleAPIUpdateJob(http::Context& c);
  void HandleAPIDeleteJob(http::Context& c);
  void HandleAPIRunJob(http::Context& c);
  void HandleAPIHistory(http::Context& c);
  void HandleAPIJobRun(http::Context& c);
  void HandleAPIUsers(http::Context& c);
  void HandleAPIUser(http::Context& c);
  void HandleAPICreateUser(http::Context& c);
  void HandleAPIUpdateUser(http::Context& c);
  void HandleAPIDeleteUser(http::Context& c);
  void HandleAPIUnlockUser(http::Context& c);
  void HandleAPICancelRun(http::Context& c);
  void HandleAPIDashboard(http::Context& c);
  void HandleAPIKeys(http::Context& c);
  void HandleAPICreateKey(http::Context& c);
  void HandleAPIDeleteKey(http::Context& c);
  // The interface's description and the page that shows it.
  void HandleAPIOpenAPI(http::Context& c);
  void HandleAPIDocs(http::Context& c);
};

}  // namespace ferrix::web::handlers
