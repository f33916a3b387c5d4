// The four guards in front of the route groups. They verify the token, check
// that its account still exists (a deleted account must lose access at once),
// and leave the caller's identity in the request context.
#include <cctype>
#include <optional>

#include "http/parse.h"

#include "auth/token.h"
#include "db/db.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void SetIdentity(http::Context& c, const auth::Identity& id) {
  c.Set(std::string(auth::kContextUserID), id.user_id);
  c.Set(std::string(auth::kContextEmail), id.email);
  c.Set(std::string(auth::kContextUsername), id.username);
  c.Set(std::string(auth::kContextIsAdmin), id.is_admin);
}

// The account behind a verified token must still be there. A failing store is
// not taken as proof that it is gone: only "record not found" refuses.
bool AccountExists(db::DB& store, uint64_t user_id) {
  auto user = store.GetUserByID(user_id);
  return user.has_value() || user.error().message != db::kRecordNotFound;
}

}  // namespace

http::HandlerFunc Handlers::AuthMiddleware() {
  return [this](http::Context& c) {
    auto token = c.Cookie(auth::kTokenCookie);
    if (!token) {
      c.Redirect(302, "/login");
      c.Abort();
      return;
    }
    auto id = auth::Authenticate(*token, JWTSecret);
    if (!id || !AccountExists(*DB, id->user_id)) {
      c.Redirect(302, "/login");
      c.Abort();
      return;
    }
    SetIdentity(c, *id);
  };
}

http::HandlerFunc Handlers::AdminMiddleware() {
  return [](http::Context& c) {
    if (!IsAdmin(c)) {
      c.Redirect(302, "/dashboard");
      c.Abort();
    }
  };
}

http::HandlerFunc Handlers::APIAuthMiddleware() {
  return [this](http::Context& c) {
    auto token = auth::ExtractBearer(c.Header("Authorization"));
    if (!token) {
      JSONError(c, 401, token.error().message);
      c.Abort();
      return;
    }
    auto id = auth::Authenticate(*token, JWTSecret);
    if (!id) {
      JSONError(c, 401,
                id.error() == auth::AuthFailure::kInvalidClaims ? "Invalid token claims"
                                                                : "Invalid or expired token");
      c.Abort();
      return;
    }
    if (!AccountExists(*DB, id->user_id)) {
      JSONError(c, 401, "Invalid or expired token");
      c.Abort();
      return;
    }
    SetIdentity(c, *id);
  };
}

http::HandlerFunc Handlers::APIAdminMiddleware() {
  return [](http::Context& c) {
    if (!IsAdmin(c)) {
      JSONError(c, 403, "Admin privileges required");
      c.Abort();
    }
  };
}

http::BodyAdmission Handlers::AdminTokenAdmission() {
  return [this](const http::HeaderList& headers) {
    for (const auto& [name, value] : headers) {
      if (!EqualsFold(name, "Cookie")) continue;
      for (const auto& [key, token] : http::ParseCookieHeader(value)) {
        if (key != auth::kTokenCookie) continue;
        auto id = auth::Authenticate(token, JWTSecret);
        return id.has_value() && id->is_admin;
      }
    }
    return false;
  };
}

base::Result<std::string> Handlers::GenerateJWT(uint64_t user_id, const std::string& username,
                                                bool is_admin) const {
  return auth::GenerateJWT(user_id, username, is_admin, JWTSecret);
}

}  // namespace ferrix::web::handlers
