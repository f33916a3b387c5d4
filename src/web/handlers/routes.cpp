// The route table: public routes, then the guarded groups. A route is listed
// here once its handler exists; the order is the registration order.
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {

// Puts handler methods behind paths and guards in front of them. RegisterRoutes is the entry: it
// installs the origin check and the reply for unknown addresses, adds the public routes, then
// hands the same router to the three group functions, which build groups with their own
// middleware. A route starts as a pointer to a member function, and Bind turns it into a callable
// holding the object's raw address. The Handlers object must therefore stay at its address and
// outlive the router that holds these callables.
http::HandlerFunc Handlers::Bind(void (Handlers::*method)(http::Context&)) {
  return [this, method](http::Context& c) { (this->*method)(c); };
}

// MetricsToken has to be set before this call: it is tested once, at registration, and a token set
// later adds no route.
void Handlers::RegisterRoutes(http::Router& r) {
  // Bind accepts only methods taking an http::Context& and returning void, so a handler with
  // another signature fails to compile here rather than at the first request.
  const auto h = [this](auto m) { return Bind(m); };

  // Before any route: browser requests that change state prove their origin.
  r.Use(CsrfProtection());

  // Browsers get a page for an unknown address, other clients plain text.
  r.NoRoute(h(&Handlers::HandleNotFound));

  // Public. The pages without store or tool work run on the I/O thread.
  r.GET("/", h(&Handlers::HandleHome), http::Runs::kInline);
  // The inline pages are named again in the OnlyTheCheapPublicPagesRunInline test; moving a page
  // into or out of kInline means changing that set too.
  r.GET("/login", h(&Handlers::HandleLoginPage), http::Runs::kInline);
  r.POST("/login", h(&Handlers::HandleLogin));
  r.GET("/forgot-password", h(&Handlers::HandleForgotPasswordPage), http::Runs::kInline);
  r.POST("/forgot-password", h(&Handlers::HandleForgotPassword));
  // Left at the router's default, unlike the other two form pages; the inline test fails if this
  // one is marked kInline.
  r.GET("/reset-password", h(&Handlers::HandleResetPasswordPage));
  r.POST("/reset-password", h(&Handlers::HandleResetPassword));
  r.GET("/healthz", h(&Handlers::HandleHealthz));
  // Without a token in the configuration there is no such route at all.
  if (!MetricsToken.empty()) r.GET("/metrics", h(&Handlers::HandleMetrics));

  // Each of these starts from the bare router, so the guards of one do not carry over to the next.
  // Which function a route is registered in decides who may reach it.
  RegisterPageRoutes(r);
  RegisterAdminRoutes(r);
  RegisterAPIRoutes(r);
}

// Signed-in browser routes.
void Handlers::RegisterPageRoutes(http::Router& r) {
  const auto h = [this](auto m) { return Bind(m); };
  // The prefix "/" adds nothing, so "/jobs" stays "/jobs"; the group exists to run AuthMiddleware
  // first, which sends an anonymous request to /login.
  auto authorized = r.Group("/", {AuthMiddleware()});
  authorized.POST("/change-password", h(&Handlers::HandleChangePassword));
  // Answered on the I/O thread while what they show is kept (see ReadThrough).
  authorized.GET("/dashboard", h(&Handlers::HandleDashboard), http::Runs::kInlineFirst);
  authorized.GET("/configs", h(&Handlers::HandleConfigs));
  // "/configs/new" also fits "/configs/:id", but the static segment wins. "new" opens the form,
  // while "new2" reaches HandleEditConfig as an id and gets a 404.
  authorized.GET("/configs/new", h(&Handlers::HandleNewConfig));
  authorized.POST("/configs/preview", h(&Handlers::HandlePreviewConfig));
  authorized.GET("/configs/pattern-example", h(&Handlers::HandlePatternExample));
  authorized.GET("/configs/:id", h(&Handlers::HandleEditConfig));
  authorized.POST("/configs", h(&Handlers::HandleCreateConfig));
  // PUT and POST on this path share one handler: a plain HTML form can send only GET and POST, so
  // the POST lets a form update a record without script.
  authorized.PUT("/configs/:id", h(&Handlers::HandleUpdateConfig));
  authorized.POST("/configs/:id", h(&Handlers::HandleUpdateConfig));
  // There is no POST twin here, so a plain form cannot reach the deletion; a POST to the same path
  // updates the record instead.
  authorized.DELETE("/configs/:id", h(&Handlers::HandleDeleteConfig));
  authorized.GET("/jobs", h(&Handlers::HandleJobs));
  authorized.GET("/jobs/new", h(&Handlers::HandleNewJob));
  authorized.GET("/jobs/schedule-preview", h(&Handlers::HandleSchedulePreview));
  authorized.GET("/jobs/:id", h(&Handlers::HandleEditJob));
  authorized.POST("/jobs", h(&Handlers::HandleCreateJob));
  authorized.PUT("/jobs/:id", h(&Handlers::HandleUpdateJob));
  authorized.POST("/jobs/:id", h(&Handlers::HandleUpdateJob));
  authorized.DELETE("/jobs/:id", h(&Handlers::HandleDeleteJob));
  // The extra segment keeps this apart from POST "/jobs/:id", which updates the job instead of
  // starting it.
  authorized.POST("/jobs/:id/run", h(&Handlers::HandleRunJob));
  authorized.POST("/notifications/test", h(&Handlers::HandleTestNotification));
  authorized.POST("/jobs/:id/enabled", h(&Handlers::HandleSetJobEnabled));
  // kInlineFirst is a different value from kInline, so this route does not count as inline in the
  // routes test.
  authorized.GET("/history", h(&Handlers::HandleHistory), http::Runs::kInlineFirst);
  authorized.GET("/history/export.csv", h(&Handlers::HandleHistoryExport));
  authorized.GET("/job-runs/:id", h(&Handlers::HandleJobRunDetails));
  authorized.GET("/job-runs/:id/live", h(&Handlers::HandleJobRunLive));
  authorized.POST("/job-runs/:id/cancel", h(&Handlers::HandleCancelJobRun));
  authorized.GET("/profile", h(&Handlers::HandleProfile));
  authorized.POST("/profile/theme", h(&Handlers::HandleUpdateTheme));
  authorized.POST("/profile/api-keys", h(&Handlers::HandleCreateProfileKey));
  // A POST on a sub-path rather than a DELETE, so a plain form on the profile page can send it.
  authorized.POST("/profile/api-keys/:id/revoke", h(&Handlers::HandleRevokeProfileKey));
  // Signing out changes state, so it is a POST: following or prefetching a link cannot trigger it.
  authorized.POST("/logout", h(&Handlers::HandleLogout));
  authorized.GET("/dashboard/data", h(&Handlers::HandleDashboardData));
  authorized.GET("/dashboard/jobs", h(&Handlers::HandleDashboardJobsData));
  authorized.GET("/dashboard/history", h(&Handlers::HandleDashboardHistoryData));
  authorized.GET("/dashboard/live", h(&Handlers::HandleDashboardLive), http::Runs::kInlineFirst);
  authorized.POST("/test-connection", h(&Handlers::HandleTestConnection));
  authorized.POST("/test-sftp-connection", h(&Handlers::HandleTestSFTPConnection));
  authorized.POST("/browse-directory", h(&Handlers::HandleBrowseDirectory));
}

// Administrator browser routes.
void Handlers::RegisterAdminRoutes(http::Router& r) {
  const auto h = [this](auto m) { return Bind(m); };
  // The guards run in list order. AuthMiddleware has to establish the caller before
  // AdminMiddleware can judge the role: an anonymous request goes to /login, a signed-in user
  // without the role to /dashboard.
  auto admin = r.Group("/admin", {AuthMiddleware(), AdminMiddleware()});
  admin.GET("/users", h(&Handlers::HandleUsers));
  admin.GET("/users/new", h(&Handlers::HandleNewUser));
  admin.POST("/users", h(&Handlers::HandleCreateUser));
  admin.DELETE("/users/:id", h(&Handlers::HandleDeleteUser));
  admin.POST("/users/:id/unlock", h(&Handlers::HandleUnlockUser));
  // Registration is an administrator's page; the public routes offer no way to open an account.
  admin.GET("/register", h(&Handlers::HandleRegisterPage));
  admin.POST("/register", h(&Handlers::HandleRegister));
  admin.GET("/tools", h(&Handlers::HandleAdminTools));
  admin.POST("/backup-database", h(&Handlers::HandleBackupDatabase));
  // The one route without the default body limit: an upload of any size,
  // spooled to a temporary file beyond 32 MiB. The body is read before the
  // guards run, so only a request carrying an administrator's token gets the
  // lifted limit; anyone else cannot make the server store a large body.
  admin.HandleWithLimit("POST", "/restore-database", http::kUnlimitedBody,
                        h(&Handlers::HandleRestoreDatabase), AdminTokenAdmission());
  // The backup is named in the path and nothing is uploaded, so this route keeps the default body
  // limit and relies on the group's guards.
  admin.POST("/restore-database/:filename", h(&Handlers::HandleRestoreDatabaseByFilename));
  admin.GET("/export-configs", h(&Handlers::HandleExportConfigs));
  admin.GET("/export-jobs", h(&Handlers::HandleExportJobs));
  admin.POST("/clear-job-history", h(&Handlers::HandleClearJobHistory));
  admin.POST("/vacuum-database", h(&Handlers::HandleVacuumDatabase));
  admin.GET("/download-backup/:filename", h(&Handlers::HandleDownloadBackup));
  admin.DELETE("/delete-backup/:filename", h(&Handlers::HandleDeleteBackup));
  admin.GET("/refresh-backups", h(&Handlers::HandleRefreshBackups));
  admin.GET("/audit", h(&Handlers::HandleAuditPage));
  admin.POST("/notifications", h(&Handlers::HandleSaveAlertDefaults));
  admin.GET("/workers", h(&Handlers::HandleWorkers));
  admin.GET("/workers/new", h(&Handlers::HandleNewWorker));
  admin.GET("/workers/:id", h(&Handlers::HandleEditWorker));
  admin.POST("/workers", h(&Handlers::HandleCreateWorker));
  // Updates come as POST only, without the PUT twin that configurations and jobs have; PUT exists
  // for workers in the JSON interface.
  admin.POST("/workers/:id", h(&Handlers::HandleUpdateWorker));
  admin.DELETE("/workers/:id", h(&Handlers::HandleDeleteWorker));
}

// The JSON interface.
void Handlers::RegisterAPIRoutes(http::Router& r) {
  const auto h = [this](auto m) { return Bind(m); };
  // Built without guards, so that signing in and reading the description work without a token. The
  // guarded routes hang off the nested groups below.
  auto api = r.Group("/api");
  api.POST("/login", h(&Handlers::HandleAPILogin));
  // The description of this interface and its viewer need no sign-in.
  api.GET("/openapi.json", h(&Handlers::HandleAPIOpenAPI));
  api.GET("/docs", h(&Handlers::HandleAPIDocs));
  // Nesting with "/" keeps the parent's prefix, so "/configs" here is served at "/api/configs". A
  // missing Authorization header is answered with 401 and a JSON error, not with a redirect.
  auto api_auth = api.Group("/", {APIAuthMiddleware()});
  api_auth.GET("/configs", h(&Handlers::HandleAPIConfigs));
  api_auth.GET("/configs/:id", h(&Handlers::HandleAPIConfig));
  api_auth.POST("/configs", h(&Handlers::HandleAPICreateConfig));
  api_auth.PUT("/configs/:id", h(&Handlers::HandleAPIUpdateConfig));
  api_auth.DELETE("/configs/:id", h(&Handlers::HandleAPIDeleteConfig));
  api_auth.GET("/jobs", h(&Handlers::HandleAPIJobs));
  api_auth.GET("/jobs/:id", h(&Handlers::HandleAPIJob));
  api_auth.POST("/jobs", h(&Handlers::HandleAPICreateJob));
  api_auth.PUT("/jobs/:id", h(&Handlers::HandleAPIUpdateJob));
  api_auth.DELETE("/jobs/:id", h(&Handlers::HandleAPIDeleteJob));
  api_auth.POST("/jobs/:id/run", h(&Handlers::HandleAPIRunJob));
  api_auth.GET("/history", h(&Handlers::HandleAPIHistory));
  api_auth.GET("/job-runs/:id", h(&Handlers::HandleAPIJobRun));
  api_auth.POST("/job-runs/:id/cancel", h(&Handlers::HandleAPICancelRun));
  api_auth.GET("/dashboard", h(&Handlers::HandleAPIDashboard));
  api_auth.GET("/keys", h(&Handlers::HandleAPIKeys));
  api_auth.POST("/keys", h(&Handlers::HandleAPICreateKey));
  api_auth.DELETE("/keys/:id", h(&Handlers::HandleAPIDeleteKey));
  // Nested in api_auth, so the bearer check runs first: no header gives 401, a valid token without
  // the administrator role gives 403.
  auto api_admin = api_auth.Group("/admin", {APIAdminMiddleware()});
  api_admin.GET("/users", h(&Handlers::HandleAPIUsers));
  api_admin.GET("/users/:id", h(&Handlers::HandleAPIUser));
  api_admin.POST("/users", h(&Handlers::HandleAPICreateUser));
  api_admin.PUT("/users/:id", h(&Handlers::HandleAPIUpdateUser));
  api_admin.DELETE("/users/:id", h(&Handlers::HandleAPIDeleteUser));
  api_admin.GET("/audit", h(&Handlers::HandleAPIAudit));
  api_admin.POST("/users/:id/unlock", h(&Handlers::HandleAPIUnlockUser));
  api_admin.GET("/workers", h(&Handlers::HandleAPIWorkers));
  api_admin.GET("/workers/:id", h(&Handlers::HandleAPIWorker));
  api_admin.POST("/workers", h(&Handlers::HandleAPICreateWorker));
  api_admin.PUT("/workers/:id", h(&Handlers::HandleAPIUpdateWorker));
  api_admin.DELETE("/workers/:id", h(&Handlers::HandleAPIDeleteWorker));
}

}  // namespace ferrix::web::handlers
