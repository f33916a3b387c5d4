// The configuration pages and handlers through the route table, against a
// real store and the real transfer tool, in a working directory of their own
// (the remote definitions land in ./configs).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/token.h"
#include "base/time.h"
#include "components/html.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "config-handlers-test-secret";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The form the page posts for a local-to-local configuration.
http::FormFields LocalForm(const std::string& name) {
  return {{"name", name},
          {"source_type", "local"},
          {"source_path", "/data/in"},
          {"file_pattern", "*.csv"},
          {"output_pattern", "${filename}_${date:20060102}${ext}"},
          {"destination_type", "local"},
          {"destination_path", "/data/out"},
          {"archive_enabled", "false"},
          {"archive_path", ""},
          {"rclone_flags", "--retries 1"}};
}

class ConfigHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "ferrix-configs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    if (const char* tool = std::getenv("RCLONE_PATH")) saved_tool_ = tool;
    ::unsetenv("RCLONE_PATH");
    auto store = db::Initialize((dir_ / "data" / "ferrix.db").string());
    ASSERT_TRUE(store) << store.error().message;
    handlers_.DB = *store;
    handlers_.JWTSecret = kSecret;
    handlers_.RegisterRoutes(router_);
    alice_ = AddUser("alice@example.com", false);
    bob_ = AddUser("bob@example.com", false);
    admin_ = AddUser("admin@example.com", true);
  }
  void TearDown() override {
    if (handlers_.DB) (void)handlers_.DB->Close();
    if (saved_tool_) ::setenv("RCLONE_PATH", saved_tool_->c_str(), 1);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  db::User AddUser(const std::string& email, bool admin) {
    db::User u;
    u.Email = email;
    u.PasswordHash = "$2a$10$unused";
    u.IsAdmin = admin;
    u.LastPasswordChange = base::Time::Now();
    EXPECT_TRUE(handlers_.DB->CreateUser(u));
    return u;
  }

  static std::string Cookie(const db::User& u) {
    auto token = auth::GenerateLoginToken(u.ID, u.Email, u.IsAdmin, u.TokenVersion, kSecret);
    EXPECT_TRUE(token);
    return "jwt_token=" + token.value_or("");
  }

  http::TestResponse Send(const db::User& as, const std::string& method, const std::string& target,
                          const std::optional<http::FormFields>& form = std::nullopt) {
    http::TestRequest r;
    r.method = method;
    r.target = target;
    r.headers.emplace_back("Cookie", Cookie(as));
    if (form) r.WithForm(*form);
    return http::Perform(router_, std::move(r));
  }

  db::TransferConfig Stored(const db::User& owner, const std::string& name,
                            const std::string& source_type = "local") {
    db::TransferConfig c;
    c.Name = name;
    c.SourceType = source_type;
    c.SourcePath = "/src";
    c.DestinationType = "local";
    c.DestinationPath = "/dst";
    c.FilePattern = "*";
    c.SourcePort = 22;
    c.DestPort = 22;
    c.CreatedBy = owner.ID;
    EXPECT_TRUE(handlers_.DB->CreateTransferConfig(c));
    return c;
  }

  int64_t Count() { return handlers_.DB->CountTransferConfigs().value_or(-1); }

  fs::path old_cwd_;
  fs::path dir_;
  std::optional<std::string> saved_tool_;
  Handlers handlers_;
  http::Router router_;
  db::User alice_, bob_, admin_;
};

TEST_F(ConfigHandlersTest, CreateStoresForTheCallerAndWritesTheRemoteDefinitions) {
  auto r = Send(alice_, "POST", "/configs", LocalForm("Nightly CSV"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/configs");

  auto all = handlers_.DB->ListTransferConfigs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const db::TransferConfig& c = (*all)[0];
  EXPECT_EQ(c.Name, "Nightly CSV");
  EXPECT_EQ(c.CreatedBy, alice_.ID);
  EXPECT_EQ(c.SourcePath, "/data/in");
  EXPECT_EQ(c.OutputPattern, "${filename}_${date:20060102}${ext}");
  EXPECT_EQ(c.RcloneFlags, "--retries 1");
  EXPECT_FALSE(c.ArchiveEnabled);
  EXPECT_EQ(ReadFile(dir_ / "configs" / fmt::format("config_{}.conf", c.ID)),
            fmt::format("[source_{0}]\ntype = local\n\n[dest_{0}]\ntype = local\n", c.ID));

  // An administrator's configuration is the administrator's.
  EXPECT_EQ(Send(admin_, "POST", "/configs", LocalForm("Admin's")).status, 302);
  auto mine = handlers_.DB->ListTransferConfigsByOwner(admin_.ID);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Name, "Admin's");
}

TEST_F(ConfigHandlersTest, PostedSecretsReachTheToolButNeitherTheStoreNorTheLog) {
  const std::string password = "Sftp-Pa55word-7f3a";
  const std::string secret_key = "S3cretKey-91bd0c";
  http::FormFields form = {{"name", "Remote"},
                           {"source_type", "sftp"},
                           {"source_host", "127.0.0.1"},
                           {"source_port", "2222"},
                           {"source_user", "transfer"},
                           {"source_password", password},
                           {"source_path", "/in"},
                           {"file_pattern", "*"},
                           {"destination_type", "s3"},
                           {"dest_bucket", "bucket"},
                           {"dest_region", "us-east-1"},
                           {"dest_access_key", "AKIDEXAMPLE"},
                           {"dest_secret_key", secret_key},
                           {"destination_path", "bucket/out"},
                           {"archive_enabled", "false"}};
  ::testing::internal::CaptureStderr();
  auto r = Send(alice_, "POST", "/configs", form);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 302);

  auto all = handlers_.DB->ListTransferConfigs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const db::TransferConfig& c = (*all)[0];
  EXPECT_EQ(c.SourcePort, 2222);
  EXPECT_EQ(c.SourcePassword, "");
  EXPECT_EQ(c.DestSecretKey, "");
  EXPECT_THAT(log, HasSubstr(fmt::format("Generated rclone config for config ID {}", c.ID)));
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(log, Not(HasSubstr(secret_key)));

  const std::string remotes = ReadFile(dir_ / "configs" / fmt::format("config_{}.conf", c.ID));
  EXPECT_THAT(remotes, HasSubstr(fmt::format("[source_{}]", c.ID)));
  EXPECT_THAT(remotes, HasSubstr("host = 127.0.0.1"));
  EXPECT_THAT(remotes, HasSubstr("port = 2222"));
  EXPECT_THAT(remotes, HasSubstr("pass = "));  // the tool keeps it, obscured
  EXPECT_THAT(remotes, HasSubstr(fmt::format("[dest_{}]", c.ID)));
  EXPECT_THAT(remotes, HasSubstr("secret_access_key = " + secret_key));

  // The database file holds neither secret anywhere.
  (void)handlers_.DB->Close();
  const std::string bytes = ReadFile(dir_ / "data" / "ferrix.db");
  EXPECT_THAT(bytes, Not(HasSubstr(password)));
  EXPECT_THAT(bytes, Not(HasSubstr(secret_key)));
}

TEST_F(ConfigHandlersTest, FailingToolIsLoggedAndTheSaveStands) {
  ::setenv("RCLONE_PATH", (dir_ / "no-such-tool").c_str(), 1);
  http::FormFields form = LocalForm("Needs the tool");
  form[1] = {"source_type", "ftp"};
  form.push_back({"source_host", "ftp.example.com"});
  form.push_back({"source_user", "u"});
  form.push_back({"source_password", "Ftp-Secret-55"});
  ::testing::internal::CaptureStderr();
  auto r = Send(alice_, "POST", "/configs", form);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/configs");
  EXPECT_EQ(Count(), 1);
  EXPECT_THAT(log, HasSubstr("Warning: Failed to generate rclone config: failed to create source "
                             "config"));
  EXPECT_THAT(log, Not(HasSubstr("Ftp-Secret-55")));
}

TEST_F(ConfigHandlersTest, ValuesThatDoNotConvertFailTheBindingAndSaveNothing) {
  db::TransferConfig existing = Stored(alice_, "Keep me");
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  } cases[] = {
      {"source_port", "abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"dest_port", "22.5", "strconv.ParseInt: parsing \"22.5\": invalid syntax"},
      {"source_port", "99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"archive_enabled", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"source_passive_mode", "on", "strconv.ParseBool: parsing \"on\": invalid syntax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + "=" + tc.value);
    http::FormFields form = LocalForm("Changed");
    form.push_back({tc.key, tc.value});
    for (auto& [k, v] : form) {
      if (k == tc.key) v = tc.value;
    }

    auto created = Send(alice_, "POST", "/configs", form);
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(created.body, "Invalid form data: " + tc.error);

    auto updated = Send(alice_, "POST", fmt::format("/configs/{}", existing.ID), form);
    EXPECT_EQ(updated.status, 400);
    EXPECT_EQ(updated.body, "Invalid form data: " + tc.error);

    auto tested = Send(alice_, "POST", "/test-connection", form);
    EXPECT_EQ(tested.status, 400);
    EXPECT_EQ(tested.Json(), nlohmann::json({{"error", "Invalid form data: " + tc.error}}));
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(handlers_.DB->GetTransferConfig(existing.ID)->Name, "Keep me");

  // Accepted spellings; an empty number is 0 (stored as the column default).
  http::FormFields ok = LocalForm("Spellings");
  ok.push_back({"source_port", "+2022"});
  ok.push_back({"dest_port", ""});
  ok[7] = {"archive_enabled", "TRUE"};
  EXPECT_EQ(Send(alice_, "POST", "/configs", ok).status, 302);
  auto saved = handlers_.DB->ListTransferConfigsByOwner(alice_.ID);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->back().SourcePort, 2022);
  EXPECT_TRUE(saved->back().ArchiveEnabled);
}

TEST_F(ConfigHandlersTest, ListShowsOnlyTheCallersOwnConfigurations) {
  Stored(alice_, "Alice <b>one</b>");
  Stored(alice_, "Alice two");
  Stored(bob_, "Bob's only");

  auto alice = Send(alice_, "GET", "/configs");
  EXPECT_EQ(alice.status, 200);
  EXPECT_THAT(alice.body, HasSubstr("<title>Transfer Configurations - Ferrix</title>"));
  EXPECT_THAT(alice.body, HasSubstr("Alice &lt;b&gt;one&lt;/b&gt;"));
  EXPECT_THAT(alice.body, Not(HasSubstr("<b>one")));
  EXPECT_THAT(alice.body, HasSubstr("Alice two"));
  EXPECT_THAT(alice.body, Not(HasSubstr("Bob")));
  EXPECT_THAT(alice.body, HasSubstr("Source: local: /src"));
  EXPECT_THAT(alice.body, HasSubstr("Destination: local: /dst"));
  EXPECT_THAT(alice.body, HasSubstr("Updated: "));
  EXPECT_THAT(alice.body, HasSubstr("hx-confirm=\"Are you sure you want to delete this "
                                    "configuration?\" hx-target=\"closest li\" "
                                    "hx-swap=\"outerHTML\""));
  EXPECT_LT(alice.body.find("Alice &lt;b&gt;one"), alice.body.find("Alice two"));

  // Administrators see only their own here too.
  auto admin = Send(admin_, "GET", "/configs");
  EXPECT_EQ(admin.status, 200);
  EXPECT_THAT(admin.body, HasSubstr("No configurations"));
  EXPECT_THAT(admin.body, HasSubstr("Create First Configuration"));
  EXPECT_THAT(admin.body, Not(HasSubstr("Alice")));
}

TEST_F(ConfigHandlersTest, NewFormOpensWithTheDefaults) {
  auto r = Send(alice_, "GET", "/configs/new");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>New Configuration - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("Create New Configuration"));
  EXPECT_THAT(r.body, HasSubstr("hx-post=\"/configs\" hx-target=\"body\" hx-boost=\"true\""));
  EXPECT_THAT(r.body, HasSubstr("x-data=\"{ name: '', sourceType: 'local', sourcePath: '', "
                                "sourceHost: '', sourcePort: 22, "));
  EXPECT_THAT(r.body, HasSubstr("sourcePassiveMode: true, filePattern: '*', outputPattern: '', "
                                "destinationType: 'local', "));
  EXPECT_THAT(r.body, HasSubstr("destPassiveMode: true, archivePath: '', archiveEnabled: false, "
                                "rcloneFlags: '', loading: false, validate() {"));
  EXPECT_THAT(r.body, HasSubstr("Create Configuration"));
}

TEST_F(ConfigHandlersTest, EditFormCarriesTheRecordEscapedForItsPlace) {
  const std::string nasty = "it's a \\ name </script><script>alert(1)</script>";
  db::TransferConfig c = Stored(alice_, nasty, "sftp");
  auto r = Send(alice_, "GET", fmt::format("/configs/{}", c.ID));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Edit Configuration - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("Edit Configuration: " + components::EscapeHtml(nasty)));
  EXPECT_THAT(r.body, HasSubstr("x-data=\"{ name: '" +
                                components::EscapeHtml(components::EscapeJsString(nasty)) +
                                "', sourceType: 'sftp', "));
  EXPECT_THAT(r.body, HasSubstr("sourcePassword: ''"));
  EXPECT_THAT(r.body, HasSubstr(fmt::format("hx-post=\"/configs/{}\"", c.ID)));
  EXPECT_THAT(r.body, HasSubstr("Save Changes"));
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
}

TEST_F(ConfigHandlersTest, EditPageIsForTheOwnerAndAdministrators) {
  db::TransferConfig c = Stored(alice_, "Alice's");
  EXPECT_EQ(Send(alice_, "GET", fmt::format("/configs/{}", c.ID)).status, 200);
  EXPECT_EQ(Send(admin_, "GET", fmt::format("/configs/{}", c.ID)).status, 200);
  for (const std::string& target :
       {fmt::format("/configs/{}", c.ID), std::string("/configs/999"), std::string("/configs/abc"),
        std::string("/configs/-1"), std::string("/configs/1e2")}) {
    SCOPED_TRACE(target);
    const db::User& who = target == fmt::format("/configs/{}", c.ID) ? bob_ : alice_;
    auto r = Send(who, "GET", target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/configs");
  }
}

TEST_F(ConfigHandlersTest, UpdateByPutOrPostKeepsIdentityAndUnpostedFields) {
  db::TransferConfig c = Stored(alice_, "Before");
  c.RcloneFlags = "--checksum";
  ASSERT_TRUE(handlers_.DB->SaveTransferConfig(c));
  const base::Time created = c.CreatedAt;

  auto put = Send(alice_, "PUT", fmt::format("/configs/{}", c.ID),
                  http::FormFields{{"name", "After PUT"}, {"id", "777"}, {"created_by", "3"}});
  EXPECT_EQ(put.status, 302);
  EXPECT_EQ(put.Header("Location"), "/configs");
  auto after_put = handlers_.DB->GetTransferConfig(c.ID);
  ASSERT_TRUE(after_put);
  EXPECT_EQ(after_put->Name, "After PUT");
  EXPECT_EQ(after_put->RcloneFlags, "--checksum");  // not posted: kept
  EXPECT_EQ(after_put->SourcePath, "/src");
  EXPECT_EQ(after_put->CreatedBy, alice_.ID);
  EXPECT_FALSE(handlers_.DB->GetTransferConfig(777));

  // An administrator's save leaves the owner and the creation time alone.
  http::FormFields form = LocalForm("After admin POST");
  auto post = Send(admin_, "POST", fmt::format("/configs/{}", c.ID), form);
  EXPECT_EQ(post.status, 302);
  auto after_post = handlers_.DB->GetTransferConfig(c.ID);
  ASSERT_TRUE(after_post);
  EXPECT_EQ(after_post->Name, "After admin POST");
  EXPECT_EQ(after_post->RcloneFlags, "--retries 1");
  EXPECT_EQ(after_post->CreatedBy, alice_.ID);
  EXPECT_TRUE(after_post->CreatedAt.Equal(created));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(ReadFile(dir_ / "configs" / fmt::format("config_{}.conf", c.ID)),
            fmt::format("[source_{0}]\ntype = local\n\n[dest_{0}]\ntype = local\n", c.ID));
}

TEST_F(ConfigHandlersTest, UpdateRefusesStrangersAndMissingRecords) {
  db::TransferConfig c = Stored(alice_, "Alice's");
  auto stranger = Send(bob_, "POST", fmt::format("/configs/{}", c.ID), LocalForm("Bob was here"));
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(stranger.body, "You do not have permission to update this config");
  EXPECT_EQ(handlers_.DB->GetTransferConfig(c.ID)->Name, "Alice's");

  for (const char* target : {"/configs/999", "/configs/abc", "/configs/18446744073709551616"}) {
    SCOPED_TRACE(target);
    auto r = Send(alice_, "PUT", target, LocalForm("x"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Config not found");
  }
  EXPECT_EQ(Count(), 1);
}

TEST_F(ConfigHandlersTest, DeleteAnswersJsonAndKeepsConfigurationsInUse) {
  db::TransferConfig used = Stored(alice_, "Used");
  db::TransferConfig free = Stored(alice_, "Free");
  db::TransferConfig admins = Stored(bob_, "Bob's");
  db::Job job;
  job.Name = "Uses it";
  job.ConfigID = used.ID;
  job.Schedule = "0 * * * * *";
  job.CreatedBy = alice_.ID;
  ASSERT_TRUE(handlers_.DB->CreateJob(job));

  struct Case {
    const db::User* who;
    std::string target;
    int status;
    nlohmann::json answer;
  } cases[] = {
      {&bob_,
       fmt::format("/configs/{}", free.ID),
       403,
       {{"error", "You do not have permission to delete this config"}}},
      {&alice_, "/configs/999", 404, {{"error", "Config not found"}}},
      {&alice_, "/configs/abc", 404, {{"error", "Config not found"}}},
      {&alice_,
       fmt::format("/configs/{}", used.ID),
       400,
       {{"error", "Config is in use by jobs and cannot be deleted"}}},
      {&alice_,
       fmt::format("/configs/{}", free.ID),
       200,
       {{"message", "Config deleted successfully"}}},
      {&admin_,
       fmt::format("/configs/{}", admins.ID),
       200,
       {{"message", "Config deleted successfully"}}},
      {&alice_, fmt::format("/configs/{}", free.ID), 404, {{"error", "Config not found"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Send(*tc.who, "DELETE", tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Json(), tc.answer);
  }
  EXPECT_TRUE(handlers_.DB->GetTransferConfig(used.ID));
  EXPECT_FALSE(handlers_.DB->GetTransferConfig(free.ID));
  EXPECT_FALSE(handlers_.DB->GetTransferConfig(admins.ID));
}

TEST_F(ConfigHandlersTest, DeleteLeavesTheRemoteDefinitionsFile) {
  ASSERT_EQ(Send(alice_, "POST", "/configs", LocalForm("Short-lived")).status, 302);
  const uint64_t id = handlers_.DB->ListTransferConfigs()->at(0).ID;
  const fs::path file = dir_ / "configs" / fmt::format("config_{}.conf", id);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Send(alice_, "DELETE", fmt::format("/configs/{}", id)).status, 200);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ConfigHandlersTest, ConnectionTestLooksOnlyAtTheExactSourceKind) {
  struct Case {
    std::string source_type;
    nlohmann::json answer;
  } cases[] = {
      {"sftp", {{"message", "Connection successful"}, {"success", true}}},
      {"SFTP", {{"message", "Unsupported source type"}, {"success", false}}},
      {"local", {{"message", "Unsupported source type"}, {"success", false}}},
      {"", {{"message", "Unsupported source type"}, {"success", false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source_type);
    auto r = Send(alice_, "POST", "/test-connection",
                  http::FormFields{{"source_type", tc.source_type}, {"source_host", "nowhere"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json(), tc.answer);
    EXPECT_EQ(r.body.find("\"message\""), 1u);  // keys in alphabetical order
  }
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace ferrix::web::handlers
