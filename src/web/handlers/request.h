#pragma once

// Conventions shared by every handler: ids from the path, the caller, ownership,
// and the JSON answer shapes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/html.h"
#include "components/layout.h"
#include "components/list_scope.h"
#include "db/records.h"
#include "http/context.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::web::handlers {

// The "id" path parameter as a record id. Anything but plain decimal digits
// that fit in 64 bits names no record.
std::optional<uint64_t> ParseID(std::string_view text);
std::optional<uint64_t> PathID(const http::Context& c, std::string_view name = "id");

// The caller as the guards left it in the context; 0 / false when absent.
uint64_t CurrentUserID(const http::Context& c);
bool IsAdmin(const http::Context& c);
std::string CurrentEmail(const http::Context& c);
std::string CurrentUsername(const http::Context& c);

// A record owned by created_by may be touched by its owner or an administrator.
bool CanAccess(const http::Context& c, uint64_t created_by);

// What both sign-ins answer for wrong credentials and for a closed account.
inline constexpr std::string_view kInvalidCredentials = "Invalid credentials";
inline constexpr std::string_view kAccountLocked =
    "Account is locked due to too many failed login attempts. Please try again later.";
inline constexpr std::string_view kPasswordExpired =
    "Your password has expired. Please contact an administrator.";

// The address failures and limits are counted against: the connection's peer,
// or the client a listed trusted proxy names (anyone can send the header).
std::string ClientAddress(const http::Context& c);

// 503 with Retry-After when password hashing is at its limit: plain text, or
// {"error": ...} for the JSON interface.
inline constexpr std::string_view kHashingBusyText =
    "The server is busy checking passwords. Please try again in a moment.";
void AnswerHashingBusy(http::Context& c, bool json);

// The list view asked for: every account's records only for an
// administrator who asks with "?all=true".
components::ListScope ListScopeOf(const http::Context& c);
// Every account by id, to name the owners in the all-users view (empty when
// the store cannot be read: the owners then show as deleted).
std::map<uint64_t, db::User> AccountsByID(db::DB& store);
// Loads the User of each record (a job or a configuration) from its CreatedBy.
template <class Record>
void AttachOwners(db::DB& store, std::vector<Record>& records) {
  const auto accounts = AccountsByID(store);
  for (Record& r : records) {
    if (auto it = accounts.find(r.CreatedBy); it != accounts.end()) r.User = it->second;
  }
}

// {"error": text} / {"message": text}.
void JSONError(http::Context& c, int status, std::string_view text);
void JSONMessage(http::Context& c, int status, std::string_view text);

// What the page shell reads of the request: the four values the guard stored,
// each in the type it was stored with.
components::RenderContext RenderContextFrom(const http::Context& c);
// A whole page: content inside the shell, status 200, text/html.
void RenderPage(http::Context& c, std::string_view title, const components::Component& content);
void RenderPage(http::Context& c, int status, std::string_view title,
                const components::Component& content);

// A 404 page in the shell (navigation when signed in): heading and one line.
void RenderNotFound(http::Context& c, std::string_view heading, std::string_view detail);

// One-time messages shown as a toast on the next page: a short-lived cookie
// naming one of these, never a text of the client's.
enum class Toast { kConfigCreated, kConfigUpdated, kJobCreated, kJobUpdated };
// Goes to location after a saved form (302; the forms' htmx follows it and
// puts its address in the address bar). The page there shows the toast.
void RedirectAfterSave(http::Context& c, std::string_view location, Toast toast);
// The toast the request's cookie names (and the cookie cleared), or "".
std::string TakeToast(http::Context& c);

}  // namespace ferrix::web::handlers
