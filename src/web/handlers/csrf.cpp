// The router-wide same-origin step. It runs before any route's guards, so a
// route added to the table later is covered without being named here.
#include "web/handlers/csrf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>

#include "auth/token.h"
#include "base/strings.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {
namespace {

constexpr std::string_view kCsrfLabel = "ferrix-csrf-v1\n";

// The forms that are sent before there is a session. They never act with the
// session cookie, so the Origin check alone stands for them.
constexpr std::array<std::string_view, 3> kSessionlessForms = {"/login", "/forgot-password",
                                                               "/reset-password"};

bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// "host[:port]" as in a Host header; the port stays empty when absent.
std::optional<WebOrigin> ParseAuthority(std::string_view text) {
  WebOrigin out;
  std::string_view rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = base::ToLower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    out.host = base::ToLower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.host.empty() || out.host == "[]") return std::nullopt;
  for (char ch : out.host) {
    if (ch == '/' || ch == '@' || ch == '?' || ch == '#' || ch == ' ' || ch == '\\') {
      return std::nullopt;
    }
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || !AllDigits(rest.substr(1))) return std::nullopt;
    out.port = std::string(rest.substr(1));
    while (out.port.size() > 1 && out.port[0] == '0') out.port.erase(0, 1);
  }
  return out;
}

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The JSON interface authenticates with a bearer token only; a browser never
// sends one on its own, so it needs no proof of origin.
bool IsAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool IsSessionlessForm(std::string_view path) {
  for (std::string_view form : kSessionlessForms) {
    if (path == form) return true;
  }
  return false;
}

void Refuse(http::Context& c, std::string_view text, std::string log_text) {
  c.RecordError(std::move(log_text));
  if (c.Header("HX-Request") == "true") {
    c.Json(403, nlohmann::json{{"error", std::string(text)}});
  } else {
    c.Text(403, std::string(text));
  }
  c.Abort();
}

}  // namespace

std::string SessionCsrfToken(const http::Context& c) {
  const auto* token = c.GetAs<std::string>(kContextCsrfToken);
  return token ? *token : std::string();
}

std::string CsrfTokenFor(std::string_view session_token, std::string_view secret) {
  std::string message(kCsrfLabel);
  message.append(session_token);
  const std::string mac = auth::Hmac(auth::SigningMethod::kHS256, secret, message);
  if (mac.empty()) return "";  // matches nothing: a sent token is never empty
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (unsigned char byte : mac) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::optional<WebOrigin> ParseWebOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string scheme = base::ToLower(text.substr(0, sep));
  for (char ch : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return std::nullopt;
    }
  }
  auto origin = ParseAuthority(text.substr(sep + 3));
  if (!origin) return std::nullopt;
  origin->scheme = scheme;
  if (origin->port.empty()) origin->port = DefaultPort(scheme);
  return origin;
}

std::optional<WebOrigin> OriginOfURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const size_t end = url.find_first_of("/?#", sep + 3);
  return ParseWebOrigin(url.substr(0, end));
}

Sender ClassifySender(const http::Context& c, std::string_view base_url) {
  const bool has_origin = c.HasHeader("Origin");
  const std::string origin_text = c.Header("Origin");
  if (has_origin && origin_text != "null") {
    auto origin = ParseWebOrigin(origin_text);
    if (!origin) return Sender::kForeign;
    if (auto host = ParseAuthority(c.Header("Host"))) {
      if (host->port.empty()) host->port = DefaultPort(origin->scheme);
      if (host->host == origin->host && host->port == origin->port) return Sender::kSameOrigin;
    }
    if (auto base = OriginOfURL(base_url); base && *base == *origin) return Sender::kSameOrigin;
    return Sender::kForeign;
  }
  // No usable Origin: the browser's own statement of where the request began.
  const std::string site = base::ToLower(c.Header("Sec-Fetch-Site"));
  if (site == "same-origin" || site == "none") return Sender::kSameOrigin;
  if (!site.empty() || has_origin) return Sender::kForeign;
  return Sender::kUnknown;
}

http::HandlerFunc Handlers::CsrfProtection() {
  return [this](http::Context& c) {
    // The page shell publishes the token of the session the request carries.
    const std::string session = c.Cookie(auth::kTokenCookie).value_or("");
    std::string expected;
    if (!session.empty()) {
      expected = CsrfTokenFor(session, JWTSecret);
      c.Set(std::string(kContextCsrfToken), expected);
    }
    // A body over the route's limit was never read and changes nothing: the
    // 413 answers.
    if (IsSafeMethod(c.Method()) || IsAPIPath(c.Path()) || c.Request().body_too_large) return;

    if (ClassifySender(c, BaseURL) == Sender::kForeign) {
      return Refuse(c, kCrossSiteRefused,
                    session.empty() ? "csrf: request from another site refused"
                                    : "csrf: request from another site refused (signed in)");
    }
    if (IsSessionlessForm(c.Path())) return;
    // Only a session that the guards would accept can act for anyone; one
    // they refuse is left to them (they answer as for no session). The guards
    // accept no token that Authenticate refuses, so nothing slips between.
    if (session.empty() || !auth::Authenticate(session, JWTSecret)) return;
    std::string sent = c.Header(kCsrfHeader);
    if (sent.empty()) sent = c.PostForm(kCsrfField).value_or("");
    if (expected.empty() || sent.size() != expected.size() ||
        CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) != 0) {
      return Refuse(c, kCsrfTokenRefused, "csrf: missing or wrong token");
    }
  };
}

}  // namespace ferrix::web::handlers
