// The four guards in front of the route groups. They verify the token, check
// it against its account in the store (a deleted account, a sign-out, a new
// password or a demotion ends it at once; the administrator flag is the
// store's, not the token's copy) and leave the caller's identity in the
// request context. API keys (api_keys.h) pass the bearer guard in place of a
// token.
#include <cctype>
#include <expected>
#include <optional>
#include <string>

#include "http/parse.h"

#include "auth/token.h"
#include "base/strings.h"
#include "db/db.h"
#include "web/handlers/api_keys.h"
#include "web/handlers/generation_cache.h"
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

// kDeferred: the request was handed to the pool (its chain ends here).
enum class Refusal { kInvalidToken, kInvalidClaims, kStoreFailed, kDeferred };

// What the guards read of an account, kept while the store stays as it was
// (a sign-out, a new password or a demotion is a commit and moves it on).
struct KeptFacts {
  db::DB::SessionFacts facts;
  bool found = false;
};

GenerationCache<KeptFacts>& SessionFactsKept() {
  static GenerationCache<KeptFacts> cache(1024);
  return cache;
}

// The account's facts; with a request, read through the kept ones (and, in
// an attempt on an I/O thread, from them only).
std::expected<db::DB::SessionFacts, Refusal> ReadFacts(db::DB& store, uint64_t user_id,
                                                       http::Context* c) {
  auto from_store = [&]() -> std::expected<db::DB::SessionFacts, Refusal> {
    auto user = store.GetSessionFacts(user_id);
    if (user) return *user;
    return std::unexpected(user.error().Is(base::ErrorCode::kNotFound) ? Refusal::kInvalidToken
                                                                       : Refusal::kStoreFailed);
  };
  if (!c) return from_store();
  std::optional<Refusal> failed;
  auto kept =
      ReadThrough(SessionFactsKept(), *c, store, std::to_string(user_id), [&](KeptFacts& k) {
        auto read = from_store();
        if (read) {
          k = {.facts = *read, .found = true};
          return true;
        }
        failed = read.error();
        // An account that is not there stays so until a commit.
        return *failed == Refusal::kInvalidToken;
      });
  if (!kept) return std::unexpected(Refusal::kDeferred);
  if (failed) return std::unexpected(*failed);
  if (!kept->found) return std::unexpected(Refusal::kInvalidToken);
  return kept->facts;
}

// A token passes when it verifies, carries its expiry and identity claims, its
// account still exists and the account's token version is the one it was
// issued with. A failing store refuses too: without the account's row neither
// the version nor the flag can be known.
std::expected<auth::Identity, Refusal> Authorize(db::DB& store, std::string_view token,
                                                 std::string_view secret, bool* must_change,
                                                 http::Context* c) {
  auto id = auth::Authenticate(token, secret);
  if (!id) {
    return std::unexpected(id.error() == auth::AuthFailure::kInvalidClaims
                               ? Refusal::kInvalidClaims
                               : Refusal::kInvalidToken);
  }
  auto user = ReadFacts(store, id->user_id, c);
  if (!user) return std::unexpected(user.error());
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
    auto id = Authorize(*DB, *token, JWTSecret, &must_change, &c);
    if (!id) {
      if (id.error() == Refusal::kDeferred) return;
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
  if (auto id = Authorize(*DB, *token, JWTSecret, nullptr, &c)) SetIdentity(c, *id);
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
    auto id = Authorize(*DB, *token, JWTSecret, &must_change, &c);
    if (!id) {
      switch (id.error()) {
        case Refusal::kDeferred:
          return;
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
        auto id = Authorize(*store, token, JWTSecret, nullptr, nullptr);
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
