/*
 * Sends HTTP requests through the router to the JSON login and configuration routes and compares
 * the answers with what the database and the remote definition files hold afterwards. The fixture
 * creates one administrator and two ordinary accounts; Call signs a request as one of them, while
 * Login posts credentials without a token. Background records go straight into the database
 * through AddConfig, so their IDs count up from 1 in the order they are added. Tests of refused
 * requests often read the record again as well, since an error answer alone would not show that
 * nothing was written.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/token.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "db/records.h"
#include "db/test_util.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Reads in binary mode so that the bytes arrive untranslated, because the caller compares the
// content from before and after a refused request. A file that cannot be opened yields an empty
// string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
using http::TestRequest;
using http::TestResponse;
using nlohmann::json;

// The login bodies below spell this password out in raw strings, so changing it here means
// changing it there too, or the expected 200 answers become 401.
constexpr char kPassword[] = "Str0ng!Passw0rd";
// Passed to the base fixture and used again to verify the token a login returns; the verification
// succeeds only while both use the same value.
constexpr char kSecret[] = "api-test-secret";

// The order matters as much as the names: the vector is compared element by element with the keys
// of a returned record. A field added to, removed from or moved within the JSON form needs the
// same change here.
const std::vector<std::string> kRecordKeys = {"ID",
                                              "Name",
                                              "SourceType",
                                              "SourcePath",
                                              "SourceHost",
                                              "SourcePort",
                                              "SourceUser",
                                              "SourcePassword",
                                              "SourceKeyFile",
                                              "SourceBucket",
                                              "SourceRegion",
                                              "SourceAccessKey",
                                              "SourceSecretKey",
                                              "SourceEndpoint",
                                              "SourceShare",
                                              "SourceDomain",
                                              "SourcePassiveMode",
                                              "FilePattern",
                                              "OutputPattern",
                                              "DestinationType",
                                              "DestinationPath",
                                              "DestHost",
                                              "DestPort",
                                              "DestUser",
                                              "DestPassword",
                                              "DestKeyFile",
                                              "DestBucket",
                                              "DestRegion",
                                              "DestAccessKey",
                                              "DestSecretKey",
                                              "DestEndpoint",
                                              "DestShare",
                                              "DestDomain",
                                              "DestPassiveMode",
                                              "ArchivePath",
                                              "ArchiveEnabled",
                                              "RcloneFlags",
                                              "WorkerTag",
                                              "CreatedBy",
                                              "User",
                                              "CreatedAt",
                                              "UpdatedAt"};

TestRequest Req(std::string method, std::string target) {
  TestRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Fixture for the tests below. The base class supplies the router, the handlers and a working
// directory; this class adds the accounts and the helpers that issue requests. The accounts are
// copies taken at setup, so a test that needs the current database state has to read the user or
// record again.
class APITest : public testing::HandlerTest {
 protected:
  // The remote definitions land in ./configs; path rules have tests of their own.
  APITest() : HandlerTest(kSecret, {.work_in_dir = true, .local_roots = {"/"}}) {}

  void SetUp() override {
    // A fatal assertion in the base only returns from the base's own SetUp. Without the check
    // after it, the accounts would be created on a half-built fixture and the real cause would be
    // buried under later failures.
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    admin_ = AddUser("admin@example.test", true);
    alice_ = AddUser("alice@example.test", false);
    bob_ = AddUser("bob@example.test", false);
  }

  // All accounts get the same password, hashed anew for each one, so a login body differs between
  // users only in its email.
  db::User AddUser(const std::string& email, bool admin) {
    return AddAccount(email, admin, auth::HashPassword(kPassword).value());
  }

  std::string Token(const db::User& u) {
    // The token carries the TokenVersion of the copy passed in, not one read back from the
    // database.
    return h_.GenerateJWT(u.ID, u.Email, u.IsAdmin, u.TokenVersion).value();
  }

  // Stores a local-to-SFTP configuration directly, without passing through the POST route and its
  // rules. SourcePort, FilePattern and the passive mode flags are left unset on purpose of showing
  // defaults, whereas DestPort is 2222 so that a kept value can be told from the default of 22.
  // The returned copy includes the ID and times filled in on creation, which callers use to build
  // paths and to detect changes.
  db::TransferConfig AddConfig(const db::User& owner, const std::string& name) {
    db::TransferConfig c;
    c.Name = name;
    c.SourceType = "local";
    c.SourcePath = "/src/" + name;
    c.DestinationType = "sftp";
    c.DestinationPath = "/dst";
    c.DestHost = "files.example.test";
    c.DestPort = 2222;
    c.DestUser = "uploader";
    c.DestKeyFile = "/keys/id_uploader";
    c.RcloneFlags = "--retries 1";
    c.CreatedBy = owner.ID;
    EXPECT_TRUE(h_.DB->CreateTransferConfig(c));
    return c;
  }

  TestResponse Call(const db::User& as, std::string method, std::string target,
                    std::string body = {}) {
    TestRequest r = Req(std::move(method), std::move(target));
    r.WithHeader("Authorization", "Bearer " + Token(as));
    // An empty body is sent with no Content-Type at all, so passing an empty string and leaving
    // the argument out produce the same request.
    if (!body.empty()) {
      r.WithHeader("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return http::Perform(router_, std::move(r));
  }

  // Unlike Call, this sends no Authorization header and sets the JSON content type even for an
  // empty body, so the refusal of an empty login concerns the body and not a missing header.
  TestResponse Login(std::string body) {
    TestRequest r = Req("POST", "/api/login");
    r.WithHeader("Content-Type", "application/json");
    r.body = std::move(body);
    return http::Perform(router_, std::move(r));
  }

  // The base subobject is constructed before this member, so the reference can be bound here.
  Handlers& h_ = handlers_;  // the name these tests use
  db::User admin_, alice_, bob_;
};

// Compares the whole body with the compact dump of a one-key object, for example {"error":"Config
// not found"}. An additional key, different spacing or a trailing newline would therefore fail,
// not just a different message.
void ExpectJsonError(const TestResponse& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, json({{"error", text}}).dump()) << r.body;
}

// The record's keys, in the order they were written.
std::vector<std::string> KeysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as they appear in the text; plain json sorts them by name
  // and would hide a wrong order. The document is const, so looking up a missing "config" key is
  // undefined, which is why callers assert the status first.
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc["config"].items()) {
    keys.push_back(k);
  }
  return keys;
}

TEST_F(APITest, LoginMatchesKeysWhateverTheirCase) {
  for (const std::string body : {
           R"({"email":"alice@example.test","password":"Str0ng!Passw0rd"})",
           R"({"Email":"alice@example.test","PASSWORD":"Str0ng!Passw0rd","extra":[1]})",
           R"({"eMaIl":"alice@example.test","pa\u017Fsword":"Str0ng!Passw0rd"})",
       }) {
    TestResponse r = Login(body);
    ASSERT_EQ(r.status, 200) << body << " -> " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    json j = r.Json();
    // Comparing the complete object also proves that no further account field, such as the
    // password hash, is returned.
    EXPECT_EQ(j["user"],
              json({{"email", "alice@example.test"}, {"id", alice_.ID}, {"is_admin", false}}));
    // Verifying with the fixture's secret shows that the token is really signed, and the claims
    // then show whom it was issued to. The username claim holds the email address.
    auto claims = auth::VerifyToken(j["token"].get<std::string>(), kSecret);
    ASSERT_TRUE(claims) << claims.error().message;
    EXPECT_EQ((*claims)["user_id"], alice_.ID);
    EXPECT_EQ((*claims)["email"], "alice@example.test");
    EXPECT_EQ((*claims)["username"], "alice@example.test");
    EXPECT_EQ((*claims)["is_admin"], false);
  }
  EXPECT_EQ(Login(R"({"email":"admin@example.test","password":"Str0ng!Passw0rd"})")
                .Json()["user"]["is_admin"],
            true);
}

// Separates two kinds of refusal. A readable object with wrong or absent credentials gets 401,
// with the same text for an unknown account as for a wrong password; a body that is not an object,
// or has a field of the wrong type, gets 400.
TEST_F(APITest, LoginRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Key names ignore case but the email value does not, hence the 401 for ALICE. Rows share one
  // database, and the fifth wrong password for an account is answered with 429, so at most four
  // such rows for the same account can expect 401.
  const std::vector<Case> cases = {
      {R"({"email":"alice@example.test","password":"wrong"})", 401, "Invalid credentials"},
      {R"({"email":"ALICE@example.test","password":"Str0ng!Passw0rd"})", 401,
       "Invalid credentials"},
      {R"({"email":"nobody@example.test","password":"Str0ng!Passw0rd"})", 401,
       "Invalid credentials"},
      {R"({})", 401, "Invalid credentials"},
      {"", 400, "Invalid request data"},
      {"   ", 400, "Invalid request data"},
      {"{", 400, "Invalid request data"},
      {R"({"email":"alice@example.test"} x)", 400, "Invalid request data"},
      {"[]", 400, "Invalid request data"},
      {"null", 400, "Invalid request data"},
      {R"({"email":5,"password":"Str0ng!Passw0rd"})", 400, "Invalid request data"},
      {R"({"email":"alice@example.test","password":true})", 400, "Invalid request data"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    ExpectJsonError(Login(tc.body), tc.status, tc.error);
  }
}

TEST_F(APITest, LoginKeepsTheBrowserSignInsRules) {
  const std::string wrong = R"({"email":"alice@example.test","password":"wrong"})";
  const std::string right = R"({"email":"alice@example.test","password":"Str0ng!Passw0rd"})";
  // An expired password is reported after the right password only.
  db::User old = bob_;
  // Puts the last change 91 days back, past the permitted age. The factor 3600'000'000'000 is one
  // hour in nanoseconds, and the LL suffix makes the product 64 bits wide. Bob is used here so
  // that Alice's failure count still starts at zero for the lockout below.
  old.LastPasswordChange = base::Time::Now().AddNanos(-91LL * 24 * 3600'000'000'000);
  ASSERT_TRUE(h_.DB->SaveUser(old));
  TestResponse expired =
      Login(R"({"email":")" + bob_.Email + R"(","password":")" + std::string(kPassword) + R"("})");
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.Json()["error"], "Your password has expired. Please contact an administrator.");
  // The first four failures are ordinary 401 answers. The fifth reaches the limit and is itself
  // answered with 429, so the lock is reported by the attempt that causes it and not by the one
  // after.
  for (int i = 1; i <= 4; ++i) {
    TestResponse r = Login(wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Json()["error"], "Invalid credentials");
  }
  TestResponse fifth = Login(wrong);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.Json()["error"],
            "Account is locked due to too many failed login attempts. Please try again later.");
  // While the account is locked even the right password is refused with the same text. The count
  // read afterwards is still 5, so this attempt neither added a failure nor reset the counter.
  TestResponse refused = Login(right);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Json()["error"], fifth.Json()["error"]);
  auto after = h_.DB->GetUserByID(alice_.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->FailedLoginAttempts, 5);
}

// Bob's record is added between Alice's two, so the list must leave it out and still return a1
// before a2.
TEST_F(APITest, ListsOnlyTheCallersOwnConfigurations) {
  AddConfig(alice_, "a1");
  AddConfig(bob_, "b1");
  AddConfig(alice_, "a2");

  TestResponse r = Call(alice_, "GET", "/api/configs");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  json list = r.Json()["configs"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Name"], "a1");
  EXPECT_EQ(list[1]["Name"], "a2");

  // Administrators see their own too, which here is nothing.
  r = Call(admin_, "GET", "/api/configs");
  EXPECT_EQ(r.status, 200);
  // An empty result has to be an empty array; null or a missing key would fail this exact
  // comparison.
  EXPECT_EQ(r.body, R"({"configs":[]})");
}

TEST_F(APITest, RecordFormInFieldOrder) {
  db::TransferConfig c = AddConfig(alice_, "<b>&co");
  TestResponse r = Call(alice_, "GET", "/api/configs/" + std::to_string(c.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeysInOrder(r.body), kRecordKeys);
  EXPECT_NE(r.body.find(R"("Name":"\u003cb\u003e\u0026co")"), std::string::npos) << r.body;

  json cfg = r.Json()["config"];
  EXPECT_EQ(cfg["ID"], c.ID);
  EXPECT_EQ(cfg["CreatedBy"], alice_.ID);
  EXPECT_EQ(cfg["DestPort"], 2222);
  // AddConfig never sets the source port, the passive mode or the file pattern, so these values
  // are defaults, while 2222 and the flags are what it stored.
  EXPECT_EQ(cfg["SourcePort"], 22);
  EXPECT_EQ(cfg["SourcePassiveMode"], true);
  EXPECT_EQ(cfg["ArchiveEnabled"], false);
  EXPECT_EQ(cfg["FilePattern"], "*");
  EXPECT_EQ(cfg["RcloneFlags"], "--retries 1");
  // The fraction is optional but must end in a nonzero digit: 45.5 matches, 45.50 and a bare 45.
  // do not. Both Z and a numeric offset are accepted.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(cfg["CreatedAt"].get<std::string>(), rfc3339)) << cfg["CreatedAt"];
  EXPECT_TRUE(std::regex_match(cfg["UpdatedAt"].get<std::string>(), rfc3339)) << cfg["UpdatedAt"];
  // The nested user is a blank record, not the owner: its ID is 0 although CreatedBy names Alice.
  // Comparing the whole object ensures that no account data travels along with a configuration.
  EXPECT_EQ(cfg["User"], json::parse(R"({"ID":0,"Email":"","PasswordHash":"","IsAdmin":false,
      "LastPasswordChange":"0001-01-01T00:00:00Z","FailedLoginAttempts":0,"AccountLocked":false,
      "LockoutUntil":null,"Theme":"","CreatedAt":"0001-01-01T00:00:00Z",
      "UpdatedAt":"0001-01-01T00:00:00Z"})"));
}

TEST_F(APITest, OwnershipRule) {
  db::TransferConfig c = AddConfig(alice_, "mine");
  const std::string path = "/api/configs/" + std::to_string(c.ID);

  ExpectJsonError(Call(bob_, "GET", path), 403, "You do not have permission to view this config");
  ExpectJsonError(Call(bob_, "PUT", path, R"({"Name":"stolen"})"), 403,
                  "You do not have permission to update this config");
  ExpectJsonError(Call(bob_, "DELETE", path), 403,
                  "You do not have permission to delete this config");
  // The 403 answers alone would not show that the refused PUT and DELETE stopped before writing,
  // so the record is read again.
  EXPECT_EQ(h_.DB->GetTransferConfig(c.ID)->Name, "mine");

  TestResponse r = Call(admin_, "GET", path);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["config"]["Name"], "mine");
  // An administrator's update keeps the owner.
  r = Call(admin_, "PUT", path, R"({"Name":"renamed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["config"]["CreatedBy"], alice_.ID);
  EXPECT_EQ(h_.DB->GetTransferConfig(c.ID)->CreatedBy, alice_.ID);
}

// The whole segment must be decimal digits. A lenient parser would take 1abc, +1, 1.0 or 0x1 for a
// number, and 18446744073709551617 is 2^64 + 1, which wraps to 1 in 64 bits. Record 1 exists and
// belongs to the caller, so any such slip would show up as a success instead of a 404.
TEST_F(APITest, IdsThatAreNotDecimalNumbersMatchNothing) {
  AddConfig(alice_, "one");  // ID 1
  for (const std::string id :
       {"abc", "1abc", "-1", "+1", "1.0", "%201", "0x1", "99", "0", "18446744073709551617"}) {
    SCOPED_TRACE(id);
    ExpectJsonError(Call(alice_, "GET", "/api/configs/" + id), 404, "Config not found");
    ExpectJsonError(Call(alice_, "PUT", "/api/configs/" + id, R"({"Name":"x"})"), 404,
                    "Config not found");
    ExpectJsonError(Call(alice_, "DELETE", "/api/configs/" + id), 404, "Config not found");
  }
  EXPECT_EQ(h_.DB->GetTransferConfig(1)->Name, "one");
  // Percent-decoding comes before the ID check: %31 decodes to 1 and finds the record, whereas
  // %201 above decodes to a space followed by 1 and does not.
  EXPECT_EQ(Call(alice_, "GET", "/api/configs/%31").status, 200);
}

// A create request may carry ID, CreatedBy and User, but the new record gets the next free ID and
// the caller as owner. Keys again match by folded case, including a literal long s in sourcePath.
TEST_F(APITest, CreateTakesDefaultsAndNeverTheIdOrOwner) {
  AddConfig(bob_, "first");  // ID 1
  TestResponse r = Call(alice_, "POST", "/api/configs", R"({
      "ID": 77, "CreatedBy": 3, "User": {"ID": 3, "Email": "x"},
      "name": "new", "SOURCETYPE": "sftp", "ſourcePath": "/in", "SourceHost": "h", "SourceUser": "u",
      "SourcePassword": "pw", "SourcePassiveMode": false, "SourcePort": 0,
      "DestinationType": "local", "DestinationPath": "/out", "DestPort": 0,
      "CreatedAt": "2024-02-29T12:30:45.5+02:00", "UnknownKey": {"deep": [1, 2]}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(KeysInOrder(r.body), kRecordKeys);
  json cfg = r.Json()["config"];
  EXPECT_EQ(cfg["ID"], 2);
  EXPECT_EQ(cfg["CreatedBy"], alice_.ID);
  EXPECT_EQ(cfg["User"]["ID"], 0);
  EXPECT_EQ(cfg["Name"], "new");
  EXPECT_EQ(cfg["SourceType"], "sftp");
  EXPECT_EQ(cfg["SourcePath"], "/in");
  EXPECT_EQ(cfg["SourcePassword"], "");  // neither echoed nor stored
  // On creation, false and 0 are treated like absent values: passive mode comes back as true and
  // both ports as 22, although the body sent false and 0. An update behaves differently and stores
  // them.
  EXPECT_EQ(cfg["SourcePassiveMode"], true);
  EXPECT_EQ(cfg["DestPassiveMode"], true);
  EXPECT_EQ(cfg["SourcePort"], 22);
  EXPECT_EQ(cfg["DestPort"], 22);
  EXPECT_EQ(cfg["FilePattern"], "*");
  EXPECT_EQ(cfg["CreatedAt"], "2024-02-29T12:30:45.5+02:00");

  auto stored = h_.DB->GetTransferConfig(2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CreatedBy, alice_.ID);
  EXPECT_TRUE(stored->SourcePassiveMode);
  EXPECT_EQ(stored->SourcePort, 22);
  EXPECT_EQ(stored->SourcePassword, "");
  // The sent time is 12:30:45.5 at +02:00, so the stored instant is 10:30:45 UTC; the half second
  // is not part of unix_sec. The day count gives 19782, and 19782 * 86400 + 37845 = 1709202645.
  // The answer above nevertheless keeps the original offset.
  EXPECT_EQ(stored->CreatedAt.unix_sec,
            base::DaysFromCivil(2024, 2, 29) * 86400 + 10 * 3600 + 30 * 60 + 45);
  EXPECT_FALSE(h_.DB->GetTransferConfig(77));
}

// An update is laid over the stored record: keys absent from the body, or present as null, keep
// their value. ID and owner cannot be changed this way.
TEST_F(APITest, UpdateWritesOnlyWhatTheBodyCarries) {
  db::TransferConfig c = AddConfig(alice_, "before");
  db::TransferConfig other = AddConfig(bob_, "other");
  const std::string path = "/api/configs/" + std::to_string(c.ID);

  TestResponse r = Call(alice_, "PUT", path, R"({"Name": "x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = h_.DB->GetTransferConfig(c.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "x");
  EXPECT_EQ(stored->SourcePath, c.SourcePath);
  EXPECT_EQ(stored->DestHost, "files.example.test");
  EXPECT_EQ(stored->DestPort, 2222);
  EXPECT_EQ(stored->RcloneFlags, "--retries 1");
  EXPECT_TRUE(stored->SourcePassiveMode);
  EXPECT_FALSE(stored->UpdatedAt.Before(c.UpdatedAt));

  // The ID and owner in the body point at Bob's record and at Bob, so obeying either would be
  // visible: his record would be altered or Alice's would change hands. The doubled braces are
  // fmt's escape for literal ones.
  r = Call(alice_, "PUT", path,
           fmt::format(R"({{"id": {}, "createdby": {}, "Name": null, "SourcePassiveMode": false,
                            "DestPort": 0}})",
                       other.ID, bob_.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["config"]["ID"], c.ID);
  EXPECT_EQ(r.Json()["config"]["CreatedBy"], alice_.ID);
  stored = h_.DB->GetTransferConfig(c.ID);
  EXPECT_EQ(stored->Name, "x");  // null keeps the field
  EXPECT_EQ(stored->CreatedBy, alice_.ID);
  EXPECT_FALSE(stored->SourcePassiveMode);  // updates store what they receive
  EXPECT_EQ(stored->DestPort, 0);
  EXPECT_EQ(h_.DB->GetTransferConfig(other.ID)->Name, "other");
  // One record in Alice's list shows that the foreign ID did not lead to a second copy being
  // created.
  EXPECT_EQ(h_.DB->ListTransferConfigsByOwner(alice_.ID)->size(), 1u);
}

// The remote definitions as the pages write them, and no secret in any answer.
TEST_F(APITest, ConfigurationsGetTheirRemoteDefinitionsAndNeverShowSecrets) {
  TestResponse r = Call(alice_, "POST", "/api/configs", R"({
      "Name": "api", "SourceType": "sftp", "SourceHost": "old.example.test", "SourcePort": 2022,
      "SourceUser": "u", "SourcePassword": "Api-Pa55word", "SourcePath": "/in",
      "DestinationType": "s3", "DestAccessKey": "AK", "DestSecretKey": "Api-S3cret",
      "DestRegion": "r", "DestBucket": "b", "DestinationPath": "b/out"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const uint64_t id = r.Json()["config"]["ID"];
  const std::string path = "/api/configs/" + std::to_string(id);
  const fs::path file = fs::path(dir_) / "configs" / fmt::format("config_{}.conf", id);
  // Looks for the secrets in the raw text as well as in their own fields, so a secret repeated
  // elsewhere in the answer is caught too. The fields must still be present, as empty strings.
  auto no_secrets = [](const TestResponse& answer) {
    EXPECT_THAT(answer.body, Not(HasSubstr("Api-Pa55word")));
    EXPECT_THAT(answer.body, Not(HasSubstr("Api-S3cret")));
    EXPECT_THAT(answer.body, Not(HasSubstr("New-Pa55word")));
    json cfg = answer.Json()["config"];
    for (const char* k : {"SourcePassword", "SourceSecretKey", "DestPassword", "DestSecretKey"}) {
      EXPECT_EQ(cfg[k], "") << k;
    }
  };
  no_secrets(r);
  // The source section comes first and the destination second, which the index-based checks below
  // depend on.
  std::vector<db::RemoteSection> remotes = db::ReadRemoteFile(file.string());
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0].name, fmt::format("source_{}", id));
  EXPECT_THAT(remotes[0].options, Contains(Pair("host", "old.example.test")));
  EXPECT_THAT(remotes[0].options, Contains(Pair("port", "2022")));
  const auto pass = std::find_if(remotes[0].options.begin(), remotes[0].options.end(),
                                 [](const auto& o) { return o.first == "pass"; });
  ASSERT_NE(pass, remotes[0].options.end());
  // Remembered in its obscured form so that the next update can be shown to leave this exact text
  // in the file.
  const std::string saved_pass = pass->second;
  EXPECT_NE(saved_pass, "Api-Pa55word");  // obscured
  EXPECT_THAT(remotes[1].options, Contains(Pair("secret_access_key", "Api-S3cret")));
  no_secrets(Call(alice_, "GET", path));

  // An update of the host reaches the file; secrets left out stay as saved.
  r = Call(alice_, "PUT", path, R"({"SourceHost": "new.example.test", "DestSecretKey": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  no_secrets(r);
  remotes = db::ReadRemoteFile(file.string());
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_THAT(remotes[0].options, Contains(Pair("host", "new.example.test")));
  EXPECT_THAT(remotes[0].options, Contains(Pair("pass", saved_pass)));
  EXPECT_THAT(remotes[1].options, Contains(Pair("secret_access_key", "Api-S3cret")));
  r = Call(alice_, "PUT", path, R"({"SourcePassword": "New-Pa55word"})");
  ASSERT_EQ(r.status, 200) << r.body;
  no_secrets(r);
  remotes = db::ReadRemoteFile(file.string());
  // A password that is sent does replace the saved one; the new obscured text is not spelled out
  // here, only that it differs from the old.
  EXPECT_THAT(remotes[0].options, Not(Contains(Pair("pass", saved_pass))));

  // A value the file cannot hold is refused and changes nothing.
  const std::string before = ReadFile(file);
  // The JSON parser turns \n into a real line break, which in the definition file would end the
  // value and let [evil] start a section of its own. The valid new name in the same body must not
  // be applied either, so the update is refused as a whole.
  ExpectJsonError(Call(alice_, "PUT", path, R"({"Name": "x", "SourceUser": "u\n[evil]"})"), 400,
                  "Invalid request data: source user must not contain control characters (line "
                  "breaks, tabs, NUL, ...)");
  ExpectJsonError(Call(alice_, "POST", "/api/configs", R"({"Name": "y", "SourceType": "ftp",
                  "SourcePassword": "p\u0000w"})"),
                  400,
                  "Invalid request data: source password must not contain control characters "
                  "(line breaks, tabs, NUL, ...)");
  EXPECT_EQ(h_.DB->GetTransferConfig(id)->Name, "api");
  EXPECT_EQ(*h_.DB->CountTransferConfigs(), 1);
  EXPECT_EQ(ReadFile(file), before);

  // Deleting the configuration deletes its file.
  ASSERT_EQ(Call(alice_, "DELETE", path).status, 200);
  EXPECT_FALSE(fs::exists(file));
}

// Sends each bad body to both the create and the update route, which must answer alike, and checks
// at the end that nothing was added or altered.
TEST_F(APITest, MalformedBodiesChangeNothing) {
  db::TransferConfig c = AddConfig(alice_, "keep");
  const std::string path = "/api/configs/" + std::to_string(c.ID);
  struct Case {
    std::string body;
    std::string error;
  };
  // Byte positions count from 1: the lone brace fails at byte 2, just past its end, and in
  // {"Name":"a",} the closing brace after the comma is byte 13. Type errors name the field in its
  // standard spelling, even when the body said sourceport. ID, CreatedBy and User are checked for
  // type although their values are never taken over. 1e400 is beyond the range of a double, and
  // February 30 does not exist.
  const std::vector<Case> cases = {
      {"", "Invalid request data: empty body"},
      {"{", "Invalid request data: malformed JSON at byte 2"},
      {R"({"Name":"a",})", "Invalid request data: malformed JSON at byte 13"},
      {R"({"Name":"a"}{})", "Invalid request data: malformed JSON at byte 13"},
      {R"({"SourcePort":1e400})", "Invalid request data: malformed JSON: number out of range"},
      {"[1]", "Invalid request data: expected a JSON object, got an array"},
      {R"("text")", "Invalid request data: expected a JSON object, got a string"},
      {R"({"Name":"a","SourcePort":"22"})",
       "Invalid request data: SourcePort: expected an integer, got a string"},
      {R"({"sourceport":1.5})",
       "Invalid request data: SourcePort: number 1.5 is not a 64-bit "
       "integer"},
      {R"({"Name":5})", "Invalid request data: Name: expected a string, got a number"},
      {R"({"ArchiveEnabled":"true"})",
       "Invalid request data: ArchiveEnabled: expected a boolean, got a string"},
      {R"({"ID":"2"})", "Invalid request data: ID: expected an unsigned integer, got a string"},
      {R"({"CreatedBy":-1})",
       "Invalid request data: CreatedBy: number -1 is not an unsigned 64-bit integer"},
      {R"({"User":[]})", "Invalid request data: User: expected an object, got an array"},
      {R"({"CreatedAt":"2024-02-30T00:00:00Z"})",
       "Invalid request data: CreatedAt: \"2024-02-30T00:00:00Z\" is not an RFC 3339 time"},
      {R"({"UpdatedAt":12})",
       "Invalid request data: UpdatedAt: expected an RFC 3339 time string, got a number"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    ExpectJsonError(Call(alice_, "POST", "/api/configs", tc.body), 400, tc.error);
    if (tc.body.empty()) {
      ExpectJsonError(Call(alice_, "PUT", path), 400, tc.error);
    } else {
      ExpectJsonError(Call(alice_, "PUT", path, tc.body), 400, tc.error);
    }
  }
  EXPECT_EQ(*h_.DB->CountTransferConfigs(), 1);
  auto stored = h_.DB->GetTransferConfig(c.ID);
  EXPECT_EQ(stored->Name, "keep");
  EXPECT_EQ(stored->SourcePort, 22);
  // An unchanged update time shows that the record was not even rewritten with its old values.
  EXPECT_TRUE(stored->UpdatedAt.Equal(c.UpdatedAt));
}

TEST_F(APITest, DeleteRefusesAConfigurationInUse) {
  db::TransferConfig used = AddConfig(alice_, "used");
  db::TransferConfig idle = AddConfig(alice_, "idle");
  db::Job job;
  job.Name = "nightly";
  // This reference is what blocks the deletion; the second configuration has no job and serves as
  // the counterpart.
  job.ConfigID = used.ID;
  job.Schedule = "0 0 2 * * *";
  job.CreatedBy = alice_.ID;
  ASSERT_TRUE(h_.DB->CreateJob(job));

  ExpectJsonError(Call(alice_, "DELETE", "/api/configs/" + std::to_string(used.ID)), 400,
                  "Config is in use by jobs and cannot be deleted");
  EXPECT_TRUE(h_.DB->GetTransferConfig(used.ID));

  TestResponse r = Call(alice_, "DELETE", "/api/configs/" + std::to_string(idle.ID));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Config deleted successfully"})");
  EXPECT_FALSE(h_.DB->GetTransferConfig(idle.ID));
  // Deleting the same ID again gives 404, so a repeated request is not reported as a second
  // success.
  ExpectJsonError(Call(alice_, "DELETE", "/api/configs/" + std::to_string(idle.ID)), 404,
                  "Config not found");
}

TEST_F(APITest, AFailingStoreIsNotReportedAsAMissingRecord) {
  AddConfig(alice_, "one");
  const std::string token = Token(alice_);
  // The configuration table fails; the guard's account lookup still works.
  db::testing::RawDb((dir_ / "ferrix.db").string()).Exec("DROP TABLE transfer_configs");
  const auto call = [&](std::string method, std::string target) {
    TestRequest r = Req(std::move(method), std::move(target));
    r.WithHeader("Authorization", "Bearer " + token);
    return http::Perform(router_, std::move(r));
  };
  // SQLite's own message, which the handlers append to their text.
  const std::string closed = "no such table: transfer_configs";
  ExpectJsonError(call("GET", "/api/configs/1"), 500, "Failed to load config: " + closed);
  ExpectJsonError(call("DELETE", "/api/configs/1"), 500, "Failed to load config: " + closed);
  // The list does not report the failure: it holds what was read.
  EXPECT_EQ(call("GET", "/api/configs").body, R"({"configs":[]})");
}

// No configuration exists and the POST and PUT requests carry no body, yet the answer is 401 and
// not 404 or 400. The token check therefore has to run before the lookup and before the body is
// read.
TEST_F(APITest, EveryConfigRouteNeedsAToken) {
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/configs"},
                                                        {"GET", "/api/configs/1"},
                                                        {"POST", "/api/configs"},
                                                        {"PUT", "/api/configs/1"},
                                                        {"DELETE", "/api/configs/1"}}) {
    SCOPED_TRACE(method + " " + target);
    ExpectJsonError(http::Perform(router_, Req(method, target)), 401,
                    "Authorization header is required");
  }
}

}  // namespace
}  // namespace ferrix::web::handlers
