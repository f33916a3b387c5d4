// The four guards through the real route table: which tokens pass, what a
// refused caller gets, and what a handler behind them sees.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/encoding.h"
#include "auth/password.h"
#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

using http::TestRequest;
using http::TestResponse;
using nlohmann::json;

// Given to the handlers by the fixture's constructor and used by Forge as its default key. The two
// must match, or every forged token would fail on its signature and the claim cases would test
// nothing.
constexpr char kSecret[] = "guards-test-secret";
// Routes with a fixed answer, one per guard: they show whether the request got
// through. The JSON ones are probes behind the real guards (SetUp).
constexpr char kBrowserRoute[] = "/test-sftp-connection";  // POST, signed in
// An empty form tests a local source at "", the working directory, which
// holds the data directory: refused before the tool runs.
constexpr char kBrowserReply[] =
    R"({"field":"source_path","message":"source path \"\" is not allowed: it holds the server's data directory","success":false})";
constexpr char kAPIRoute[] = "/api/guard-probe";  // GET, bearer token
constexpr char kAPIReply[] = R"({"message":"through"})";
constexpr char kAPIAdminRoute[] = "/api/admin/guard-probe";  // GET, bearer token + administrator
constexpr char kAPIAdminReply[] = R"({"message":"through"})";

// Whole seconds since the epoch, the unit of a token's exp and nbf claims.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The compact token form uses the URL alphabet of base64 without padding, for the signature as
// well as for the two JSON parts.
std::string Segment(const std::string& text) {
  return auth::Base64Encode(text, auth::Base64Encoding::kRawUrl);
}

// A compact token with any header, MAC'd independently of the token library
// (mac == nullptr: an empty signature).
std::string Forge(const json& header, const json& claims, const EVP_MD* mac,
                  const std::string& key = kSecret) {
  // The MAC covers exactly this text, the two encoded parts with the dot between them, not the
  // JSON itself.
  const std::string text = Segment(header.dump()) + "." + Segment(claims.dump());
  std::string signature;
  if (mac != nullptr) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest is chosen by the argument and not by the header's alg, which is how a case can
    // announce one algorithm and sign with another.
    HMAC(mac, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
    // Only len bytes of the buffer are filled: 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512.
    signature.assign(reinterpret_cast<const char*>(out), len);
  }
  // An empty signature still leaves the second dot, so the token has three segments and is not
  // refused merely for its shape.
  return text + "." + Segment(signature);
}

json Header(const char* alg) { return {{"alg", alg}, {"typ", "JWT"}}; }

TestRequest Req(std::string method, std::string target) {
  TestRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// A refused browser request is sent to the sign-in page, and the answer must not set or clear the
// token cookie.
void ExpectLoginRedirect(const TestResponse& r) {
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.Header("Location"), "/login");
  EXPECT_FALSE(r.SetCookieLine("jwt_token")) << "a refused request leaves the cookie alone";
}

// Compares the body as exact text, so key order and spacing count as well as the values.
void ExpectJSON(const TestResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, body);
}

std::string ErrorBody(const std::string& text) { return json{{"error", text}}.dump(); }

// Runs requests through the router of the handler fixture, with one administrator and one ordinary
// account in the store. The two probe routes added in SetUp stand behind the real API guards, so
// their fixed answer means that the guards let the request through.
class GuardsTest : public testing::HandlerTest {
 protected:
  GuardsTest() : HandlerTest(kSecret) {}

  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal failure in the base SetUp does not end this function, so it is checked before the
    // store is used.
    if (HasFatalFailure()) return;
    admin_ = AddUser("root@example.test", true);
    alice_ = AddUser("alice@example.test", false);
    const auto through = [](http::Context& c) { JSONMessage(c, 200, "through"); };
    // The order of the guards in the second group matters: the first one puts the administrator
    // flag into the context and the second reads it. The other way round, an administrator would
    // be refused too.
    router_.Group("/api", {h_.APIAuthMiddleware()}).GET("/guard-probe", through);
    router_.Group("/api/admin", {h_.APIAuthMiddleware(), h_.APIAdminMiddleware()})
        .GET("/guard-probe", through);
  }

  db::User AddUser(const std::string& email, bool admin) {
    return AddAccount(email, admin, auth::HashPassword("Gu4rd!Strong#Pass").value());
  }

  // The claim object the issuers write, valid for a day.
  static json Claims(const db::User& u) {
    // Built from the record as passed in, not from the store, so a stale record gives stale
    // claims. The username repeats the email here.
    return {{"user_id", u.ID},       {"email", u.Email},      {"username", u.Email},
            {"is_admin", u.IsAdmin}, {"ver", u.TokenVersion}, {"exp", Now() + 24 * 3600}};
  }

  TestResponse Browser(const std::string& token) {
    TestRequest r = Req("POST", kBrowserRoute);
    return http::Perform(router_, testing::WithSession(r, token, kSecret));
  }
  TestResponse API(const std::string& token, const char* route = kAPIRoute) {
    return http::Perform(router_, Req("GET", route).WithHeader("Authorization", "Bearer " + token));
  }

  Handlers& h_ = handlers_;  // the name these tests use
  // Copies from the time the accounts were made. A later change in the store does not reach them,
  // so after one version bump the account's version is the TokenVersion here plus one.
  db::User admin_, alice_;
};

// Sends each token to both guards. The API guard tells a token that does not hold from one whose
// claims have the wrong form; the browser guard answers both with the redirect to the sign-in
// page.
TEST_F(GuardsTest, TokenTableAgainstBothGuards) {
  enum Outcome { kPass, kInvalidToken, kInvalidClaims };
  struct Case {
    std::string name;
    std::string token;
    Outcome outcome;
  };
  const json good = Claims(alice_);
  // Works on a copy, so each case differs from a valid token in just the claim it changes.
  const auto with = [&](const std::function<void(json&)>& change) {
    json c = good;
    change(c);
    return c;
  };
  const std::string valid = Forge(Header("HS256"), good, EVP_sha256());
  // The signed text of a token with the admin flag raised, under the old signature.
  const std::string raised =
      Forge(Header("HS256"), with([](json& c) { c["is_admin"] = true; }), EVP_sha256());
  // Joins the valid header, the raised payload and the valid signature. From "h.p.s" and "h.q.t"
  // the three pieces are "h", ".q" and ".s", which give "h.q.s": well formed, but signed for
  // another payload.
  const std::string tampered =
      valid.substr(0, valid.find('.')) +
      raised.substr(raised.find('.'), raised.rfind('.') - raised.find('.')) +
      valid.substr(valid.rfind('.'));

  // A wrong signature, algorithm, shape or time makes an invalid token, and so does a missing exp.
  // Claims that are signed correctly but absent or of the wrong type make invalid claims. An exp
  // equal to the current second is already refused. The last case has well-formed claims and fails
  // only against the version stored for the account, so it counts as an invalid token.
  const Case cases[] = {
      {"HS256", valid, kPass},
      {"HS384", Forge(Header("HS384"), good, EVP_sha384()), kPass},
      {"HS512", Forge(Header("HS512"), good, EVP_sha512()), kPass},
      {"browser sign-in issuer",
       auth::GenerateLoginToken(alice_.ID, alice_.Email, false, alice_.TokenVersion, kSecret)
           .value(),
       kPass},
      {"GenerateJWT", h_.GenerateJWT(alice_.ID, alice_.Email, false, alice_.TokenVersion).value(),
       kPass},
      {"no exp", Forge(Header("HS256"), with([](json& c) { c.erase("exp"); }), EVP_sha256()),
       kInvalidToken},
      {"exp in a minute",
       Forge(Header("HS256"), with([](json& c) { c["exp"] = Now() + 60; }), EVP_sha256()), kPass},
      {"alg none", Forge(Header("none"), good, nullptr), kInvalidToken},
      {"alg none with a MAC", Forge(Header("none"), good, EVP_sha256()), kInvalidToken},
      {"RS256 keyed with the secret", Forge(Header("RS256"), good, EVP_sha256()), kInvalidToken},
      {"HS256 header over an HS512 MAC", Forge(Header("HS256"), good, EVP_sha512()), kInvalidToken},
      {"wrong secret", Forge(Header("HS256"), good, EVP_sha256(), "not-the-secret"), kInvalidToken},
      {"tampered payload", tampered, kInvalidToken},
      {"one second past exp",
       Forge(Header("HS256"), with([](json& c) { c["exp"] = Now() - 1; }), EVP_sha256()),
       kInvalidToken},
      {"exp is now", Forge(Header("HS256"), with([](json& c) { c["exp"] = Now(); }), EVP_sha256()),
       kInvalidToken},
      {"nbf in a minute",
       Forge(Header("HS256"), with([](json& c) { c["nbf"] = Now() + 60; }), EVP_sha256()),
       kInvalidToken},
      {"garbage", "not-a-token", kInvalidToken},
      {"two segments", valid.substr(0, valid.rfind('.')), kInvalidToken},
      {"empty", "", kInvalidToken},
      {"missing username",
       Forge(Header("HS256"), with([](json& c) { c.erase("username"); }), EVP_sha256()),
       kInvalidClaims},
      {"is_admin as text",
       Forge(Header("HS256"), with([](json& c) { c["is_admin"] = "false"; }), EVP_sha256()),
       kInvalidClaims},
      {"user_id as text",
       Forge(Header("HS256"), with([&](json& c) { c["user_id"] = std::to_string(alice_.ID); }),
             EVP_sha256()),
       kInvalidClaims},
      {"negative user_id",
       Forge(Header("HS256"), with([](json& c) { c["user_id"] = -1; }), EVP_sha256()),
       kInvalidClaims},
      {"no version", Forge(Header("HS256"), with([](json& c) { c.erase("ver"); }), EVP_sha256()),
       kInvalidClaims},
      {"version as text",
       Forge(Header("HS256"), with([](json& c) { c["ver"] = "0"; }), EVP_sha256()), kInvalidClaims},
      {"fractional version",
       Forge(Header("HS256"), with([](json& c) { c["ver"] = 0.5; }), EVP_sha256()), kInvalidClaims},
      {"negative version",
       Forge(Header("HS256"), with([](json& c) { c["ver"] = -1; }), EVP_sha256()), kInvalidClaims},
      {"a later version than the account's",
       Forge(Header("HS256"), with([](json& c) { c["ver"] = 1; }), EVP_sha256()), kInvalidToken},
  };
  for (const Case& tc : cases) {
    // Names the case in any failure below, including those raised inside the helper functions.
    SCOPED_TRACE(tc.name);
    const TestResponse browser = Browser(tc.token);
    const TestResponse api = API(tc.token);
    switch (tc.outcome) {
      case kPass:
        ExpectJSON(browser, 200, kBrowserReply);
        ExpectJSON(api, 200, kAPIReply);
        break;
      case kInvalidToken:
        ExpectLoginRedirect(browser);
        ExpectJSON(api, 401, ErrorBody("Invalid or expired token"));
        break;
      case kInvalidClaims:
        ExpectLoginRedirect(browser);
        ExpectJSON(api, 401, ErrorBody("Invalid token claims"));
        break;
    }
  }
}

// The claims are a real administrator's and only the key is wrong, so the signature alone causes
// the refusal. The test makes no configuration 1: the guard has to answer before a handler would
// look for it.
TEST_F(GuardsTest, RefusalIsTheSameForEveryMethodAndForHtmx) {
  const std::string forged = Forge(Header("HS256"), Claims(admin_), EVP_sha256(), "guess");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (bool htmx : {false, true}) {
      SCOPED_TRACE(std::string(method) + (htmx ? " htmx" : ""));
      TestRequest r = Req(method, "/configs/1");
      r.WithCookie("jwt_token", forged);
      // An htmx request gets the same plain 302 as any other, as the shared helper checks the
      // status and the Location header.
      if (htmx) r.WithHeader("HX-Request", "true");
      ExpectLoginRedirect(http::Perform(router_, std::move(r)));
    }
  }
}

// The header must be the word Bearer in this letter case, one space and the token. A missing and
// an empty header give the same message. "Bearer " with nothing after it has the right form, so it
// gets past the header check and fails later as an invalid token.
TEST_F(GuardsTest, AuthorizationHeaderShapes) {
  const std::string token =
      h_.GenerateJWT(alice_.ID, alice_.Email, false, alice_.TokenVersion).value();
  const std::string required = ErrorBody("Authorization header is required");
  const std::string format = ErrorBody("Authorization header format must be Bearer {token}");
  struct Case {
    std::optional<std::string> header;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, 401, required},
      {"", 401, required},
      {"Bearer", 401, format},
      {"Bearer  " + token, 401, format},
      {"bearer " + token, 401, format},
      {"Bearer " + token + " ", 401, format},
      {"Token " + token, 401, format},
      {"Bearer ", 401, ErrorBody("Invalid or expired token")},
      {"Bearer " + token, 200, kAPIReply},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.header.value_or("(absent)"));
    TestRequest r = Req("GET", kAPIRoute);
    // Without a value the header is left out altogether, which is a different request from one
    // with an empty header.
    if (tc.header) r.WithHeader("Authorization", *tc.header);
    ExpectJSON(http::Perform(router_, std::move(r)), tc.status, tc.body);
  }

  // Each guard reads only its own carrier.
  ExpectJSON(http::Perform(router_, Req("GET", kAPIRoute).WithCookie("jwt_token", token)), 401,
             required);
  // The same token that passes as a bearer header does nothing for a browser route, which looks
  // only at the cookie.
  ExpectLoginRedirect(http::Perform(
      router_, Req("POST", kBrowserRoute).WithHeader("Authorization", "Bearer " + token)));
}

TEST_F(GuardsTest, TokenOfADeletedAccountIsRefusedByBothGuards) {
  const db::User bob = AddUser("bob@example.test", true);
  const std::string browser_token =
      auth::GenerateLoginToken(bob.ID, bob.Email, true, bob.TokenVersion, kSecret).value();
  const std::string api_token = h_.GenerateJWT(bob.ID, bob.Email, true, bob.TokenVersion).value();
  // Both tokens pass first, which shows that they are good. It also lets the guards keep the
  // account's facts, so the refusals below show that the deletion is noticed in spite of them.
  ExpectJSON(Browser(browser_token), 200, kBrowserReply);
  ExpectJSON(API(api_token, kAPIAdminRoute), 200, kAPIAdminReply);

  ASSERT_TRUE(h_.DB->DeleteUser(bob.ID));
  ExpectLoginRedirect(Browser(browser_token));
  for (const char* route : {kAPIRoute, kAPIAdminRoute}) {
    SCOPED_TRACE(route);
    // The administrator route answers 401 and not 403, because the token guard ends the request
    // before the administrator guard runs.
    ExpectJSON(API(api_token, route), 401, ErrorBody("Invalid or expired token"));
  }
  // A token naming an id that never existed is no better.
  json ghost = Claims(bob);
  // Only three accounts are made in this test, so an id 100 higher belongs to none of them.
  ghost["user_id"] = bob.ID + 100;
  ExpectJSON(API(Forge(Header("HS256"), ghost, EVP_sha256())), 401,
             ErrorBody("Invalid or expired token"));
  // The others keep their access.
  ExpectJSON(API(h_.GenerateJWT(alice_.ID, alice_.Email, false, alice_.TokenVersion).value()), 200,
             kAPIReply);
}

// Calls the two administrator guards directly on a bare context, without a route, a token or an
// account. What they find under "isAdmin" is therefore the only input.
TEST_F(GuardsTest, AdminGuardsTrustOnlyABooleanTrue) {
  struct Case {
    std::string name;
    // Holding std::any lets a case store a value of another type under the key; an empty optional
    // means that the key is never set.
    std::optional<std::any> is_admin;
    bool passes;
  };
  const Case cases[] = {
      {"true", std::any(true), true},
      {"false", std::any(false), false},
      {"absent", std::nullopt, false},
      {"text \"true\"", std::any(std::string("true")), false},
      {"integer 1", std::any(uint64_t{1}), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool api : {false, true}) {
      // Each guard gets a context of its own, since an abort or a written answer would carry over
      // to the next check.
      auto c = http::NewTestContext(Req("POST", "/admin/vacuum-database"));
      if (tc.is_admin) c->Set("isAdmin", *tc.is_admin);
      (api ? h_.APIAdminMiddleware() : h_.AdminMiddleware())(*c);
      EXPECT_EQ(c->IsAborted(), !tc.passes);
      const TestResponse r = http::ResponseOf(*c);
      if (tc.passes) {
        // A guard that lets a request through must write nothing, because the answer belongs to
        // the handler behind it.
        EXPECT_FALSE(c->Written());
      } else if (api) {
        ExpectJSON(r, 403, ErrorBody("Admin privileges required"));
      } else {
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.Header("Location"), "/dashboard");
      }
    }
  }
}

// Signs the four combinations of stored and claimed flag, then changes the stored one under a
// token that has already passed.
TEST_F(GuardsTest, AdminFlagComesFromTheStore) {
  // The token's copy of the flag is not trusted either way: the account's
  // stored flag decides, on every request.
  const auto token = [&](const db::User& u, bool flag) {
    json c = Claims(u);
    c["is_admin"] = flag;
    return Forge(Header("HS256"), c, EVP_sha256());
  };
  ExpectJSON(API(token(admin_, true), kAPIAdminRoute), 200, kAPIAdminReply);
  ExpectJSON(API(token(admin_, false), kAPIAdminRoute), 200, kAPIAdminReply);
  ExpectJSON(API(token(alice_, true), kAPIAdminRoute), 403, ErrorBody("Admin privileges required"));
  ExpectJSON(API(token(alice_, false), kAPIAdminRoute), 403,
             ErrorBody("Admin privileges required"));

  // Demoted in the store: the same token no longer passes either admin guard.
  const std::string before = token(admin_, true);
  // Starts from the stored record, because SaveUser is given the whole record and not just the
  // flag.
  db::User demoted = h_.DB->GetUserByID(admin_.ID).value();
  demoted.IsAdmin = false;
  ASSERT_TRUE(h_.DB->SaveUser(demoted));
  // The answer is 403 and not 401: saving the flag leaves the token version alone, so the token
  // still identifies the account and only the administrator guard refuses.
  ExpectJSON(API(before, kAPIAdminRoute), 403, ErrorBody("Admin privileges required"));
  TestRequest vacuum = Req("POST", "/admin/vacuum-database");
  const TestResponse page = http::Perform(router_, testing::WithSession(vacuum, before, kSecret));
  // For the same reason the browser is sent to the dashboard and not to the sign-in page.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), "/dashboard");
}

// One bump of the stored version ends the browser token and the API token together, as both carry
// the version they were issued with.
TEST_F(GuardsTest, ABumpedVersionEndsEveryEarlierToken) {
  const std::string browser =
      auth::GenerateLoginToken(alice_.ID, alice_.Email, false, alice_.TokenVersion, kSecret)
          .value();
  const std::string api =
      h_.GenerateJWT(alice_.ID, alice_.Email, false, alice_.TokenVersion).value();
  // Both tokens pass before the bump, so the refusals after it can come only from the changed
  // version.
  ExpectJSON(Browser(browser), 200, kBrowserReply);
  ExpectJSON(API(api), 200, kAPIReply);

  const int64_t version = h_.DB->BumpTokenVersion(alice_.ID).value();
  EXPECT_EQ(version, alice_.TokenVersion + 1);
  ExpectLoginRedirect(Browser(browser));
  ExpectJSON(API(api), 401, ErrorBody("Invalid or expired token"));
  // A token of the new version passes; the others' tokens were never touched.
  ExpectJSON(API(h_.GenerateJWT(alice_.ID, alice_.Email, false, version).value()), 200, kAPIReply);
  ExpectJSON(API(h_.GenerateJWT(admin_.ID, admin_.Email, true, admin_.TokenVersion).value()), 200,
             kAPIReply);
  // A save of a record read before the bump does not bring the old version back.
  db::User stale = alice_;
  // alice_ still holds the version from before the bump. If SaveUser wrote that field back, the
  // ended tokens would pass again.
  stale.Theme = "dark";
  ASSERT_TRUE(h_.DB->SaveUser(stale));
  EXPECT_EQ(h_.DB->GetUserByID(alice_.ID)->TokenVersion, version);
  ExpectJSON(API(api), 401, ErrorBody("Invalid or expired token"));
}

TEST_F(GuardsTest, AFailingStoreRefusesInsteadOfTrustingTheToken) {
  const std::string token =
      h_.GenerateJWT(admin_.ID, admin_.Email, true, admin_.TokenVersion).value();
  // With the store closed the lookup fails with an error other than "not found", which the guards
  // turn into 503 instead of treating the account as deleted.
  ASSERT_TRUE(h_.DB->Close());
  ExpectJSON(API(token, kAPIAdminRoute), 503,
             ErrorBody("Service unavailable: the account could not be checked"));
  const TestResponse browser = Browser(token);
  // Not a redirect to the sign-in page: the session may still be good, and signing in needs the
  // same store.
  EXPECT_EQ(browser.status, 503) << browser.body;
}

TEST_F(GuardsTest, OnlyAnAdministratorMaySendALargeRestoreUpload) {
  // The body is read before the guards run: without an administrator's token
  // the restore upload keeps the default limit, so nothing large is stored.
  const std::string big(2 << 20, 'x');
  // Posts 2 << 20 = 2097152 bytes against a default limit of 1 << 20 = 1048576, the last argument
  // of Perform. A status of 413 therefore means that the larger limit was not granted. An empty
  // token sends the request without a session.
  const auto post = [&](const std::string& token) {
    TestRequest r = Req("POST", "/admin/restore-database");
    r.body = big;
    r.WithHeader("Content-Type", "application/octet-stream");
    if (!token.empty()) testing::WithSession(r, token, kSecret);
    return http::Perform(router_, r, 1 << 20);
  };
  EXPECT_EQ(post("").status, 413);
  EXPECT_EQ(
      post(auth::GenerateLoginToken(alice_.ID, alice_.Email, false, alice_.TokenVersion, kSecret)
               .value())
          .status,
      413);
  // The claims are a real administrator's, but the signature is made with another key.
  EXPECT_EQ(post(Forge(Header("HS256"), Claims(admin_), EVP_sha256(), "wrong-key")).status, 413);
  // A non-administrator's token claiming the flag is not believed.
  json raised = Claims(alice_);
  raised["is_admin"] = true;
  EXPECT_EQ(post(Forge(Header("HS256"), raised, EVP_sha256())).status, 413);
  const std::string admin_token =
      auth::GenerateLoginToken(admin_.ID, admin_.Email, true, admin_.TokenVersion, kSecret).value();
  const TestResponse admitted = post(admin_token);
  // Only the limit is tested. The body is a run of the letter x and no database, so the restore
  // behind it may still refuse it with another status.
  EXPECT_NE(admitted.status, 413) << admitted.body;
  // Signed out (or deleted): the same token keeps the default limit.
  ASSERT_TRUE(h_.DB->BumpTokenVersion(admin_.ID));
  // The admission check reads the account straight from the store, without the facts kept for
  // requests, so the bump counts at once.
  EXPECT_EQ(post(admin_token).status, 413);
  // A restore under way closes the gate: no large body is admitted meanwhile.
  const std::string fresh =
      auth::GenerateLoginToken(admin_.ID, admin_.Email, true, admin_.TokenVersion + 1, kSecret)
          .value();
  // The token carries TokenVersion + 1 because admin_ still holds the version from before the
  // bump. It has to be admitted here, or the refusal with the gate closed would prove nothing.
  EXPECT_NE(post(fresh).status, 413);
  ASSERT_TRUE(h_.Gate->Close(false, std::chrono::milliseconds(100)));
  // Asks the admission function directly, with the only header it reads. It tries to enter the
  // gate without waiting, so a closed gate gives false at once, before the token is looked at.
  const bool admitted_while_closed = h_.AdminTokenAdmission()({{"Cookie", "jwt_token=" + fresh}});
  // Opened again before the result is checked, so the rest of the test and its teardown do not
  // meet a closed gate.
  h_.Gate->Open();
  EXPECT_FALSE(admitted_while_closed);
}

// Puts one probe behind each guard and reads back what the guard left in the context, so both must
// store the same keys with the same types.
TEST_F(GuardsTest, HandlerBehindTheGuardSeesTypedIdentity) {
  // Each value only when it is there with the guards' type.
  struct Seen {
    std::optional<uint64_t> user_id;
    std::optional<std::string> email, username;
    std::optional<bool> is_admin;
  } seen;
  // The probe writes to a local variable by reference. That holds because every request is
  // performed inside this test, while the variable is alive.
  const http::HandlerFunc probe = [&seen](http::Context& c) {
    const auto take = [&c](auto& out, const char* key) {
      using T = typename std::decay_t<decltype(out)>::value_type;
      // The type asked for is the one the field in Seen is declared with. GetAs gives no pointer
      // when the key is absent or holds another type, so the field stays empty in both cases.
      if (const T* v = c.GetAs<T>(key)) out = *v;
    };
    take(seen.user_id, "userID");
    take(seen.email, "email");
    take(seen.username, "username");
    take(seen.is_admin, "isAdmin");
    c.Status(204);
  };
  router_.Group("/probe", {h_.AuthMiddleware()}).GET("/browser", probe);
  router_.Group("/probe", {h_.APIAuthMiddleware()}).GET("/api", probe);

  json fractional = Claims(admin_);
  // With an id of 1 the claim is 1.9: cutting it gives 1 again, while rounding would give 2 and so
  // name a different account.
  fractional["user_id"] = static_cast<double>(admin_.ID) + 0.9;
  struct Case {
    std::string name;
    std::string token;
    uint64_t user_id;
    std::string email, username;
    bool is_admin;
  };
  // The two issuers fill the username differently: the sign-in token takes the part of the email
  // before the @, while GenerateJWT repeats the name it was given, here the whole email. Each
  // token is sent to both guards, whichever issuer made it.
  const Case cases[] = {
      {"browser sign-in",
       auth::GenerateLoginToken(alice_.ID, alice_.Email, false, alice_.TokenVersion, kSecret)
           .value(),
       alice_.ID, alice_.Email, "alice", false},
      {"GenerateJWT", h_.GenerateJWT(admin_.ID, admin_.Email, true, admin_.TokenVersion).value(),
       admin_.ID, admin_.Email, admin_.Email, true},
      {"fractional user_id truncated", Forge(Header("HS256"), fractional, EVP_sha256()), admin_.ID,
       admin_.Email, admin_.Email, true},
  };
  for (const Case& tc : cases) {
    for (bool api : {false, true}) {
      SCOPED_TRACE(tc.name + (api ? " (api)" : " (browser)"));
      TestRequest r = Req("GET", api ? "/probe/api" : "/probe/browser");
      if (api) {
        r.WithHeader("Authorization", "Bearer " + tc.token);
      } else {
        r.WithCookie("jwt_token", tc.token);
      }
      // Cleared before each request, so values left by the previous one cannot satisfy the checks.
      seen = {};
      // The probe answers 204, so this status shows that the request reached it; otherwise the
      // comparisons below would have nothing to judge.
      ASSERT_EQ(http::Perform(router_, std::move(r)).status, 204);
      // An empty optional is unequal to any plain value, so a missing key or a wrong type fails
      // here just as a wrong id does.
      EXPECT_EQ(seen.user_id, tc.user_id);
      EXPECT_EQ(seen.email, tc.email);
      EXPECT_EQ(seen.username, tc.username);
      EXPECT_EQ(seen.is_admin, tc.is_admin);
    }
  }
}

}  // namespace
}  // namespace ferrix::web::handlers
