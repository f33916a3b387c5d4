// The four guards in front of the route groups. They verify the token, check
// it against its account in the store (a deleted account, a sign-out, a new
// password or a demotion ends it at once; the administrator flag is the
// store's, not the token's copy) and leave the caller's identity in the
// request context. API keys (api_keys.h) pass the bearer guard in place of a
// token.
#include <cctype>
#include <expected>
#include <optional>

#include "http/parse.h"

#include "auth/token.h"
#include "base/strings.h"
#include "db/db.h"
#include "web/handlers/api_keys.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

void SetIdentity(http::Context& c, const auth::Identity& id) {
  c.Set(std::string(auth::kContextUserID), id.user_id);
  c.Set(std::string(auth::kContextEmail), id.email);
  c.Set(std::string(auth::kContextUsername), id.username);
  c.Set(std::string(auth::kContextIsAdmin), id.is_admin);
}

enum class Refusal { kInvalidToken, kInvalidClaims, kStoreFailed };

// A token passes when it verifies, carries its expiry and identity claims, its
// account still exists and the account's token version is the one it was
// issued with. A failing store refuses too: without the account's row neither
// the version nor the flag can be known.
std::expected<auth::Identity, Refusal> Authorize(db::DB& store, std::string_view token,
                                                 std::string_view secret,
                                                 bool* must_change = nullptr) {
  auto id = auth::Authenticate(token, secret);
  if (!id) {
    return std::unexpected(id.error() == auth::AuthFailure::kInvalidClaims
                               ? Refusal::kInvalidClaims
                               : Refusal::kInvalidToken);
  }
  auto user = store.GetSessionFacts(id->user_id);
  if (!user) {
    return std::unexpected(user.error().Is(base::ErrorCode::kNotFound) ? Refusal::kInvalidToken
                                                                       : Refusal::kStoreFailed);
  }
  if (user->TokenVersion != id->token_version) return std::unexpected(Refusal::kInvalidToken);
  id->is_admin = user->IsAdmin;
  if (must_change) *must_change = user->MustChangePassword;
  return std::move(*id);
}

// Where an account holding a one-time password may go: the page with the
// password form, the change itself and sign-out.
bool OpenWhileChangeDue(const http::Context& c) {
  return c.Path() == "/profile" || c.Path() == "/change-password" || c.Path() == "/logout";
}
constexpr std::string_view kChangeDueLocation =
    "/profile?message=Choose+a+new+password+before+you+go+on.";
constexpr std::string_view kChangeDue =
    "Password change required: sign in to the web interface and choose a new password";

constexpr std::string_view kStoreFailed = "Service unavailable: the account could not be checked";

}  // namespace

http::HandlerFunc Handlers::AuthMiddleware() {
  return [this](http::Context& c) {
    auto token = c.Cookie(auth::kTokenCookie);
    if (!token) {
      c.Redirect(302, "/login");
      c.Abort();
      return;
    }
    bool must_change = false;
    auto id = Authorize(*DB, *token, JWTSecret, &must_change);
    if (!id) {
      if (id.error() == Refusal::kStoreFailed) {
        c.Text(503, std::string(kStoreFailed));
      } else {
        c.Redirect(302, "/login");
      }
      c.Abort();
      return;
    }
    if (must_change && !OpenWhileChangeDue(c)) {
      c.Redirect(302, std::string(kChangeDueLocation));
      c.Abort();
      return;
    }
    SetIdentity(c, *id);
  };
}

void Handlers::IdentifySession(http::Context& c) {
  auto token = c.Cookie(auth::kTokenCookie);
  if (!token) return;
  if (auto id = Authorize(*DB, *token, JWTSecret)) SetIdentity(c, *id);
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
    // An API key in place of a sign-in token (api_keys.h).
    if (LooksLikeApiKey(*token)) {
      auto key = AuthorizeApiKey(*DB, *token, base::Time::Now());
      if (!key) {
        JSONError(
            c, key.error() == KeyRefusal::kStoreFailed ? 503 : 401,
            key.error() == KeyRefusal::kStoreFailed ? kStoreFailed : "Invalid or expired API key");
        c.Abort();
        return;
      }
      SetIdentity(c, *key);
      return;
    }
    bool must_change = false;
    auto id = Authorize(*DB, *token, JWTSecret, &must_change);
    if (!id) {
      switch (id.error()) {
        case Refusal::kInvalidClaims:
          JSONError(c, 401, "Invalid token claims");
          break;
        case Refusal::kInvalidToken:
          JSONError(c, 401, "Invalid or expired token");
          break;
        case Refusal::kStoreFailed:
          JSONError(c, 503, kStoreFailed);
          break;
      }
      c.Abort();
      return;
    }
    if (must_change) {
      JSONError(c, 403, kChangeDue);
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
      if (!base::EqualsIgnoreCase(name, "Cookie")) continue;
      for (const auto& [key, token] : http::ParseCookieHeader(value)) {
        if (key != auth::kTokenCookie) continue;
        // The same check as the guards: a revoked, deleted or demoted
        // administrator's token keeps the default limit. This runs on an I/O
        // thread before the request holds a pass, so it takes one without
        // waiting (a restore under way may be swapping the store).
        if (!Gate->TryEnter()) return false;
        const std::shared_ptr<db::DB> store = DB;
        auto id = Authorize(*store, token, JWTSecret);
        Gate->Leave();
        return id.has_value() && id->is_admin;
      }
    }
    return false;
  };
}

base::Result<std::string> Handlers::GenerateJWT(uint64_t user_id, const std::string& username,
                                                bool is_admin, int64_t version) const {
  return auth::GenerateJWT(user_id, username, is_admin, version, JWTSecret);
}

}  // namespace ferrix::web::handlers
