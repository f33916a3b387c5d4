#pragma once

// A test request signed in the way one of our pages sends it: the session
// cookie and the CSRF token that the page shell publishes for that session.

#include <string>
#include <string_view>

#include "auth/token.h"
#include "http/testing.h"
#include "web/handlers/csrf.h"

namespace ferrix::web::handlers::testing {

inline http::TestRequest& WithSession(http::TestRequest& r, std::string_view session_token,
                                      std::string_view secret) {
  r.WithCookie(auth::kTokenCookie, session_token);
  r.WithHeader(std::string(kCsrfHeader), CsrfTokenFor(session_token, secret));
  return r;
}

}  // namespace ferrix::web::handlers::testing
