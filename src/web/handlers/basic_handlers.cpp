// Routes that exist for clients to discover but do no work yet: each answers a
// fixed message once its guards have let the request through.
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {

void Handlers::HandleAPIJobs(http::Context& c) { JSONMessage(c, 200, "API jobs handler stub"); }
void Handlers::HandleAPIJob(http::Context& c) { JSONMessage(c, 200, "API job handler stub"); }
void Handlers::HandleAPICreateJob(http::Context& c) {
  JSONMessage(c, 200, "API create job handler stub");
}
void Handlers::HandleAPIUpdateJob(http::Context& c) {
  JSONMessage(c, 200, "API update job handler stub");
}
void Handlers::HandleAPIDeleteJob(http::Context& c) {
  JSONMessage(c, 200, "API delete job handler stub");
}
void Handlers::HandleAPIRunJob(http::Context& c) {
  JSONMessage(c, 200, "API run job handler stub");
}
void Handlers::HandleAPIHistory(http::Context& c) {
  JSONMessage(c, 200, "API history handler stub");
}
void Handlers::HandleAPIJobRun(http::Context& c) {
  JSONMessage(c, 200, "API job run handler stub");
}
void Handlers::HandleAPIUsers(http::Context& c) { JSONMessage(c, 200, "API users handler stub"); }
void Handlers::HandleAPIUser(http::Context& c) { JSONMessage(c, 200, "API user handler stub"); }
void Handlers::HandleAPICreateUser(http::Context& c) {
  JSONMessage(c, 200, "API create user handler stub");
}
void Handlers::HandleAPIUpdateUser(http::Context& c) {
  JSONMessage(c, 200, "API update user handler stub");
}
void Handlers::HandleAPIDeleteUser(http::Context& c) {
  JSONMessage(c, 200, "API delete user handler stub");
}

}  // namespace ferrix::web::handlers
