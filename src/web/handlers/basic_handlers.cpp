// Routes that exist for clients to discover but do no work yet: each answers a
// fixed message once its guards have let the request through.
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {

void Handlers::HandleTestSFTPConnection(http::Context& c) {
  JSONMessage(c, 200, "Test SFTP connection handler stub");
}
void Handlers::HandleBrowseDirectory(http::Context& c) {
  JSONMessage(c, 200, "Browse directory handler stub");
}

}  // namespace ferrix::web::handlers
