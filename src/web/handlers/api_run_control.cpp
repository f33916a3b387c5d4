// Starting a run from the JSON interface. (Completed once the engine's
// hand-over of the run's row is merged.)
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {

void Handlers::HandleAPIRunJob(http::Context& c) {
  JSONError(c, 503, "Running jobs from the API is not available in this build");
}

}  // namespace ferrix::web::handlers
