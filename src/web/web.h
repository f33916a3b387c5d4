#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"
#include "web/handlers/handlers.h"

namespace ferrix::config {
struct Config;
}

namespace ferrix::web {

// Wraps the handler set; start-up mounts its routes once.
class Handler {
 public:
  explicit Handler(std::shared_ptr<handlers::Handlers> h) : handlers(std::move(h)) {}
  void InitializeRoutes(http::Router& router) { handlers->RegisterRoutes(router); }

  std::shared_ptr<handlers::Handlers> handlers;
};

base::Result<Handler> NewHandler(std::shared_ptr<db::DB> store,
                                 std::shared_ptr<scheduler::Scheduler> sched,
                                 std::string jwt_secret, std::string db_path,
                                 std::string backup_dir,
                                 const std::shared_ptr<const config::Config>& cfg);

}  // namespace ferrix::web
