#include "web/handlers/live_progress.h"

namespace ferrix::web::handlers {

std::optional<components::RunProgressView> LiveProgress(uint64_t /*history_id*/) {
  return std::nullopt;
}

}  // namespace ferrix::web::handlers
