#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/context.h"
#include "http/router.h"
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

namespace ferrix::web::handlers {

// The one record through which every handler, guard and page reaches the rest
// of the system. Filled once at start-up.
struct Handlers {
  std::shared_ptr<db::DB> DB;
  std::shared_ptr<scheduler::Scheduler> Scheduler;
  std::string JWTSecret;
  base::Time StartTime;
  std::string DBPath;
  std::string BackupDir;
  std::shared_ptr<email::Service> Email;
  // Held by every request (GateStep, installed at start-up); a restore closes
  // it while it swaps DB and Scheduler.
  std::shared_ptr<StoreGate> Gate = std::make_shared<StoreGate>();

  void RegisterRoutes(http::Router& router);

  // Guards.
  http::HandlerFunc AuthMiddleware();
  http::HandlerFunc AdminMiddleware();
  http::HandlerFunc APIAuthMiddleware();
  http::HandlerFunc APIAdminMiddleware();
  // True for headers whose token cookie names an administrator (checked
  // before a request body is read; the guards still run afterwards).
  http::BodyAdmission AdminTokenAdmission();

  base::Result<std::string> GenerateJWT(uint64_t user_id, const std::string& username,
                                        bool is_admin, int64_t version) const;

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

  // Transfer configurations.
  void HandleConfigs(http::Context& c);
  void HandleNewConfig(http::Context& c);
  void HandleEditConfig(http::Context& c);
  void HandleCreateConfig(http::Context& c);
  void HandleUpdateConfig(http::Context& c);
  void HandleDeleteConfig(http::Context& c);
  void HandleTestConnection(http::Context& c);

  // Jobs.
  void HandleJobs(http::Context& c);
  void HandleNewJob(http::Context& c);
  void HandleEditJob(http::Context& c);
  void HandleCreateJob(http::Context& c);
  void HandleUpdateJob(http::Context& c);
  void HandleDeleteJob(http::Context& c);
  void HandleRunJob(http::Context& c);

  // Run history and details.
  void HandleHistory(http::Context& c);
  void HandleJobRunDetails(http::Context& c);

  // Profile and user administration.
  void HandleProfile(http::Context& c);
  void HandleUpdateTheme(http::Context& c);
  void HandleUsers(http::Context& c);
  void HandleNewUser(http::Context& c);
  void HandleCreateUser(http::Context& c);
  void HandleDeleteUser(http::Context& c);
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

  // JSON interface.
  void HandleAPILogin(http::Context& c);
  void HandleAPIConfigs(http::Context& c);
  void HandleAPIConfig(http::Context& c);
  void HandleAPICreateConfig(http::Context& c);
  void HandleAPIUpdateConfig(http::Context& c);
  void HandleAPIDeleteConfig(http::Context& c);

  // Routes that answer a fixed message.
  void HandleTestSFTPConnection(http::Context& c);
  void HandleBrowseDirectory(http::Context& c);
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
};

}  // namespace ferrix::web::handlers
