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
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSecret[] = "config-handlers-test-secret";

// Reads the whole file unchanged, in binary mode. A file that cannot be opened reads as an empty
// string, so a missing file and an empty one look the same to the caller; comparing against
// expected contents, or checking that the result is not empty, is what proves the file is there.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The form the page posts for a local-to-local configuration.
http::FormFields LocalForm(const std::string& name) {
  // Order matters here: several tests replace entries by position, so [1] must stay source_type,
  // [5] destination_type, [7] archive_enabled and [8] archive_path. Add new fields at the end.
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

// Runs each test with three accounts and two ways in. Send goes through the route table like a
// browser would, so binding, ownership checks and the writing of remote definitions all take part.
// Stored puts a row straight into the database and skips all of that, which gives a test a known
// starting row without a definitions file. Tests then compare three things: the answer, the row in
// the store and the file under configs.
class ConfigHandlersTest : public testing::HandlerTest {
 protected:
  // These tests are about binding and ownership: every local path outside
  // the server's own directories is open to them.
  ConfigHandlersTest()
      : HandlerTest(kSecret,
                    {.work_in_dir = true, .db_file = "data/ferrix.db", .local_roots = {"/"}}) {}

  // The variable is removed before the base class sets up, so a tool path from the surrounding
  // environment cannot decide which tool the handlers start. Its value is copied into a string
  // first, because the pointer from getenv need not stay valid after unsetenv.
  void SetUp() override {
    if (const char* tool = std::getenv("RCLONE_PATH")) saved_tool_ = tool;
    ::unsetenv("RCLONE_PATH");
    HandlerTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, not this one. Without this
    // check the accounts would be added to a store that may not have been opened.
    if (HasFatalFailure()) return;
    alice_ = AddUser("alice@example.com", false);
    bob_ = AddUser("bob@example.com", false);
    admin_ = AddUser("admin@example.com", true);
  }
  // Puts back only a value that was there before the test. The base class is torn down first, so
  // the fixture is finished with its own work before the environment changes again.
  void TearDown() override {
    HandlerTest::TearDown();
    if (saved_tool_) ::setenv("RCLONE_PATH", saved_tool_->c_str(), 1);
  }

  db::User AddUser(const std::string& email, bool admin) {
    return AddAccount(email, admin, "$2a$10$unused");
  }

  // Sends one request as the given user and returns the answer. Leaving the form out sends a
  // request with no form at all, which is what the GET and DELETE tests need.
  http::TestResponse Send(const db::User& as, const std::string& method, const std::string& target,
                          const std::optional<http::FormFields>& form = std::nullopt) {
    http::TestRequest r = Request(method, target);
    if (form) r.WithForm(*form);
    return SendAs(as, std::move(r));
  }

  // Inserts the row directly, past the field rules and the transfer tool. That is why an sftp row
  // without a host can exist here, and why no configs/config_N.conf appears for it. The returned
  // record carries the ID given by the store, which the tests use to build their targets.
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
    // A non-fatal check, because the fatal ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(handlers_.DB->CreateTransferConfig(c));
    return c;
  }

  // A failed query gives -1, which no row count can equal, so a broken store fails the comparison
  // instead of passing as empty.
  int64_t Count() { return handlers_.DB->CountTransferConfigs().value_or(-1); }

  // Empty when the variable was not set at all, which TearDown must tell apart from a variable set
  // to an empty value.
  std::optional<std::string> saved_tool_;
  // Filled in SetUp. The first two are ordinary users, so each can play the stranger to the
  // other's records; the third is an administrator.
  db::User alice_, bob_, admin_;
};

// Follows one form from the post to both of its results, the row and the definitions file. The
// owner comes from the signed-in user, since the form has no such field.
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
  // The placeholders are stored as typed; saving does not expand them.
  EXPECT_EQ(c.OutputPattern, "${filename}_${date:20060102}${ext}");
  EXPECT_EQ(c.RcloneFlags, "--retries 1");
  EXPECT_FALSE(c.ArchiveEnabled);
  // The whole file is compared, so an extra line fails too. For ID 1 the sections are [source_1]
  // and [dest_1], and a local side needs nothing but its type: the paths stay in the row and do
  // not appear here.
  EXPECT_EQ(ReadFile(dir_ / "configs" / fmt::format("config_{}.conf", c.ID)),
            fmt::format("[source_{0}]\ntype = local\n\n[dest_{0}]\ntype = local\n", c.ID));

  // An administrator's configuration is the administrator's.
  EXPECT_EQ(Send(admin_, "POST", "/configs", LocalForm("Admin's")).status, 302);
  auto mine = handlers_.DB->ListTransferConfigsByOwner(admin_.ID);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Name, "Admin's");
}

// Uses one password and one secret key, because they take different forms in the definitions file:
// the password is obscured, the key is written as posted. Both values are distinctive enough that
// finding them in the log or the database cannot be chance.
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
  // Ends the capture right after the request, so the text holds what was logged while the save ran
  // and stderr works again for the rest of the test.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 302);

  auto all = handlers_.DB->ListTransferConfigs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const db::TransferConfig& c = (*all)[0];
  EXPECT_EQ(c.SourcePort, 2222);
  // The row comes back with blank secrets although the save succeeded. After this point the
  // definitions file is the place where they are kept.
  EXPECT_EQ(c.SourcePassword, "");
  EXPECT_EQ(c.DestSecretKey, "");
  // Shows that the capture really holds the handler's log. Without this line, the two checks that
  // follow would also pass on an empty capture.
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
  // Read only after the store is closed, so these are the bytes it left behind when it was done.
  // Nothing later in this test may use the store.
  const std::string bytes = ReadFile(dir_ / "data" / "ferrix.db");
  EXPECT_THAT(bytes, Not(HasSubstr(password)));
  EXPECT_THAT(bytes, Not(HasSubstr(secret_key)));
}

// Saves once with a working tool, then points RCLONE_PATH at a file that does not exist and tries
// both a create and an update. Each must fail as a whole, leaving the row and the definitions file
// from the first save as they were.
TEST_F(ConfigHandlersTest, FailingToolRefusesTheSaveAndKeepsWhatWasThere) {
  http::FormFields form = LocalForm("Needs the tool");
  // An ftp source with a password is chosen because the password has to be obscured by the tool,
  // so the save cannot succeed without it.
  form[1] = {"source_type", "ftp"};
  form.push_back({"source_host", "ftp.example.com"});
  form.push_back({"source_user", "u"});
  form.push_back({"source_password", "Ftp-Secret-55"});
  ASSERT_EQ(Send(alice_, "POST", "/configs", form).status, 302);
  // A copy, not a reference: the list it is taken from is a temporary that is gone after this
  // statement.
  const db::TransferConfig before = handlers_.DB->ListTransferConfigs()->at(0);
  const fs::path file = dir_ / "configs" / fmt::format("config_{}.conf", before.ID);
  const std::string remotes = ReadFile(file);

  ::setenv("RCLONE_PATH", (dir_ / "no-such-tool").c_str(), 1);
  // The expected text ends right after "Output: " because a tool that never started has printed
  // nothing.
  const std::string failure = fmt::format(
      "failed to create source config: rclone obscure: fork/exec {}: no such file or "
      "directory\nOutput: ",
      (dir_ / "no-such-tool").string());
  ::testing::internal::CaptureStderr();
  auto created = Send(alice_, "POST", "/configs", form);
  // Changes the name and the host before the update, so that a partly applied update would show up
  // in the row or in the file. The password is still in the form, so the update needs the tool as
  // well.
  for (auto& [k, v] : form) {
    if (k == "name") v = "Changed";
    if (k == "source_host") v = "other.example.com";
  }
  auto updated = Send(alice_, "POST", fmt::format("/configs/{}", before.ID), form);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, "Failed to create config: " + failure);
  EXPECT_EQ(updated.status, 500);
  EXPECT_EQ(updated.body, "Failed to update config: " + failure);
  EXPECT_THAT(log, Not(HasSubstr("Ftp-Secret-55")));

  // Neither a row without its remotes nor a row that the remotes do not match.
  EXPECT_EQ(Count(), 1);
  auto after = handlers_.DB->GetTransferConfig(before.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "Needs the tool");
  EXPECT_EQ(after->SourceHost, "ftp.example.com");
  EXPECT_EQ(ReadFile(file), remotes);
  // Counts the directory entries, so this also catches a stray file from the failed create or a
  // half-written one from the failed update, whatever its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "configs"), fs::directory_iterator()), 1);
}

// The definitions file is made of lines, so a value with a line break could end its own line and
// start another. The host used here would open a section [dest_1] of its own, and the password
// ends in a carriage return. Both a create and an update must refuse them.
TEST_F(ConfigHandlersTest, ValuesTheRemoteDefinitionsCannotHoldAreRefused) {
  db::TransferConfig existing = Stored(alice_, "Keep me", "sftp");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"source_host", "h\n[dest_1]\ntype = local"}, {"dest_password", "pw\r"}}) {
    SCOPED_TRACE(key);
    http::FormFields form = LocalForm("Bad");
    form[1] = {"source_type", "sftp"};
    // Both sides are switched to kinds that use the extra field, ftp for dest_password and sftp
    // for source_host.
    form[5] = {"destination_type", "ftp"};
    form.push_back({key, value});
    // The field rules refuse them before the writer's own check is reached.
    const std::string error =
        std::string(key == "source_host" ? "source host" : "destination password") +
        " must not contain control characters (line breaks, tabs, NUL, ...)";
    auto created = Send(alice_, "POST", "/configs", form);
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, "Invalid configuration: " + error);
    auto updated = Send(alice_, "POST", fmt::format("/configs/{}", existing.ID), form);
    EXPECT_EQ(updated.status, 400);
    EXPECT_EQ(updated.body, "Invalid configuration: " + error);
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(handlers_.DB->GetTransferConfig(existing.ID)->Name, "Keep me");
  // The directory itself must be missing. Stored writes no file, and none of the refused saves got
  // far enough to create one.
  EXPECT_FALSE(fs::exists(dir_ / "configs"));
}

// The row holds no secrets, so on an update with blank ones they have to be carried over from the
// existing definitions file. The test covers both forms, the obscured password and the plain
// secret key.
TEST_F(ConfigHandlersTest, AnUpdateWithEmptySecretsKeepsTheSavedOnes) {
  http::FormFields form = {
      {"name", "Remote"},      {"source_type", "sftp"},      {"source_host", "old.example.test"},
      {"source_port", "2222"}, {"source_user", "u"},         {"source_password", "Saved-Pa55"},
      {"source_path", "/in"},  {"file_pattern", "*"},        {"destination_type", "s3"},
      {"dest_bucket", "b"},    {"dest_access_key", "AK"},    {"dest_secret_key", "Saved-S3cret"},
      {"dest_region", "r"},    {"destination_path", "b/out"}};
  ASSERT_EQ(Send(alice_, "POST", "/configs", form).status, 302);
  const uint64_t id = handlers_.DB->ListTransferConfigs()->at(0).ID;
  const fs::path file = dir_ / "configs" / fmt::format("config_{}.conf", id);
  // Returns the source's password line, or an empty string if there is none. The search begins
  // with a line break so that only a line starting with "pass = " matches, and the result includes
  // that break: from "\npass = abc\n" it returns "\npass = abc". The s3 side has no such line, so
  // the match is the sftp one.
  auto pass_line = [&] {
    const std::string text = ReadFile(file);
    size_t at = text.find("\npass = ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at + 1) - at);
  };
  // The value cannot be compared with the posted password, because the file holds the obscured
  // form. Comparing the line before and after the update works, and is strict: rclone gives a
  // different text each time it obscures the same password.
  const std::string saved_pass = pass_line();
  ASSERT_FALSE(saved_pass.empty());

  // The edit form shows no secret; posted back empty, they stay as saved.
  for (auto& [k, v] : form) {
    if (k == "source_password" || k == "dest_secret_key") v = "";
    // The host changes too, so the file has to be written anew. Otherwise the secrets could
    // survive merely because nothing was written.
    if (k == "source_host") v = "new.example.test";
  }
  ASSERT_EQ(Send(alice_, "POST", fmt::format("/configs/{}", id), form).status, 302);
  const std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("host = new.example.test\n"));
  EXPECT_EQ(pass_line(), saved_pass);
  EXPECT_THAT(text, HasSubstr("secret_access_key = Saved-S3cret\n"));
}

// Refused by the transfer rules: the answer names the problem, nothing is
// saved, and no remote definitions are written.
TEST_F(ConfigHandlersTest, RefusedConfigurationsSaveNothing) {
  db::TransferConfig existing = Stored(alice_, "Keep me");
  // Narrows the fixture's root from "/" to "/data". The paths in LocalForm, /data/in and
  // /data/out, still lie inside it, so in each case only the one changed field can be the reason
  // for the refusal.
  handlers_.Transfer.LocalRoots = {"/data"};
  // Each case overwrites one field of LocalForm. The path "data/ferrix" is relative and so
  // resolves inside the working directory, where the server's own data directory lies. The error
  // is only the start of the expected answer; the one for the name goes on with examples of
  // control characters.
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"source_path", "data/ferrix",
       "source path \"data/ferrix\" is not allowed: it lies in the server's data directory"},
      {"destination_path", "/srv/out",
       "destination path \"/srv/out\" is not allowed: it lies outside the local roots (/data)"},
      {"rclone_flags", "--config=/tmp/x", "rclone flag --config is not allowed"},
      {"name", "a\nb", "name must not contain control characters"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key + "=" + tc.value);
    http::FormFields form = LocalForm("Changed");
    // Overwrites in place, which works because every key in the cases is already in LocalForm. A
    // key that is not there would change nothing and the form would be accepted.
    for (auto& [k, v] : form) {
      if (k == tc.key) v = tc.value;
    }
    // The same form goes to the create route and to the update route, since both must apply the
    // same rules.
    for (const std::string& target :
         {std::string("/configs"), fmt::format("/configs/{}", existing.ID)}) {
      auto r = Send(alice_, "POST", target, form);
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.body, ::testing::StartsWith("Invalid configuration: " + tc.error));
    }
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(handlers_.DB->GetTransferConfig(existing.ID)->Name, "Keep me");
  // The ID after the existing one is what a wrongly created row would have received, so its file
  // is the one to look for.
  EXPECT_FALSE(fs::exists(dir_ / "configs" / fmt::format("config_{}.conf", existing.ID + 1)));
  // The owner's rights decide: an administrator's edit of alice's
  // configuration is held to alice's roots.
  http::FormFields outside = LocalForm("Changed");
  for (auto& [k, v] : outside) {
    if (k == "destination_path") v = "/srv/out";
  }
  EXPECT_EQ(Send(admin_, "POST", fmt::format("/configs/{}", existing.ID), outside).status, 400);
  // The same form is accepted when the administrator is the owner, so the refusal just before came
  // from whose configuration it was and not from the path alone.
  EXPECT_EQ(Send(admin_, "POST", "/configs", outside).status, 302);
}

// Sends values that cannot be turned into the field's type to all three handlers that bind this
// form. Create and update answer in plain text, the connection test in JSON, with the same
// message.
TEST_F(ConfigHandlersTest, ValuesThatDoNotConvertFailTheBindingAndSaveNothing) {
  db::TransferConfig existing = Stored(alice_, "Keep me");
  // Two kinds of number error are told apart: "22.5" is not an integer at all, while twenty nines
  // are well formed but exceed the 64-bit maximum of 9223372036854775807. For booleans, "yes" and
  // "on" are not accepted spellings.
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
    // Adding alone is not enough for archive_enabled, which LocalForm already holds as "false":
    // the form would then carry both "false" and "yes". The loop after this sets every entry with
    // the key to the bad value, so it does not matter which one the binding reads.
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
    EXPECT_EQ(tested.Json(),
              nlohmann::json({{"message", "Invalid form data: " + tc.error}, {"success", false}}));
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(handlers_.DB->GetTransferConfig(existing.ID)->Name, "Keep me");

  // Accepted spellings; an empty number is 0 (stored as the column default).
  http::FormFields ok = LocalForm("Spellings");
  // A leading plus sign is accepted and dropped: "+2022" is stored as 2022.
  ok.push_back({"source_port", "+2022"});
  ok.push_back({"dest_port", ""});
  ok[7] = {"archive_enabled", "TRUE"};
  ok[8] = {"archive_path", "/data/done"};  // archiving needs its folder
  EXPECT_EQ(Send(alice_, "POST", "/configs", ok).status, 302);
  auto saved = handlers_.DB->ListTransferConfigsByOwner(alice_.ID);
  ASSERT_TRUE(saved);
  // The row from Stored and the new one. The new one is last, which is why the checks use back().
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->back().SourcePort, 2022);
  EXPECT_TRUE(saved->back().ArchiveEnabled);
}

// Three rows by two owners are enough to show both sides: each list has its owner's rows, in the
// order they were created, and none of the others. One name contains markup to check that it is
// shown as text.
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
  // The empty-list page, although the store holds three rows at this point.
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
  // The page's starting state sits in a double-quoted attribute, which is why its strings use
  // single quotes. The checks compare long runs of it, so adding, renaming or reordering a field
  // means changing them as well.
  EXPECT_THAT(r.body, HasSubstr("x-data=\"{ name: '', sourceType: 'local', sourcePath: '', "
                                "sourceHost: '', sourcePort: 22, "));
  EXPECT_THAT(r.body, HasSubstr("sourcePassiveMode: true, filePattern: '*', outputPattern: '', "
                                "destinationType: 'local', "));
  // The saved flags only say whether a secret is on record, without giving it. A new configuration
  // has none, so all four are false.
  EXPECT_THAT(r.body, HasSubstr("destPassiveMode: true, archivePath: '', archiveEnabled: false, "
                                "rcloneFlags: '', workerTag: '', saved: { sourcePassword: false, "
                                "sourceSecretKey: false, destPassword: false, destSecretKey: "
                                "false }, loading: false, validate() {"));
  EXPECT_THAT(r.body, HasSubstr("Create Configuration"));
}

TEST_F(ConfigHandlersTest, EditFormCarriesTheRecordEscapedForItsPlace) {
  // Each part tests a different place: the apostrophe would end the script string, the backslash
  // would begin an escape in it, and the closing script tag would matter to the HTML parser.
  const std::string nasty = "it's a \\ name </script><script>alert(1)</script>";
  db::TransferConfig c = Stored(alice_, nasty, "sftp");
  auto r = Send(alice_, "GET", fmt::format("/configs/{}", c.ID));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Edit Configuration - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("Edit Configuration: " + components::EscapeHtml(nasty)));
  // Two escapes, in this order. The browser first decodes the attribute and only then is the
  // result read as script, so the script escape has to be applied first and the HTML escape around
  // it.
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
  // The first target exists but is asked for by someone else; the others do not exist or are not
  // valid IDs. "1e2" must not be read as 100, nor "-1" wrap round to a large number.
  for (const std::string& target :
       {fmt::format("/configs/{}", c.ID), std::string("/configs/999"), std::string("/configs/abc"),
        std::string("/configs/-1"), std::string("/configs/1e2")}) {
    SCOPED_TRACE(target);
    // Bob asks for the existing record, where ownership is the question. Alice asks for the rest,
    // so there the ID alone is the reason.
    const db::User& who = target == fmt::format("/configs/{}", c.ID) ? bob_ : alice_;
    // A page saying so, not the list: someone else's reads as missing too.
    auto r = Send(who, "GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(
        r.body.find(
            "<h1 class=\"mt-1 text-2xl font-bold text-gray-900\">Configuration not found</h1>"),
        std::string::npos);
    // Looks for the name as the page would print it, with the apostrophe escaped. Searching for
    // the plain form would find nothing even if the name were shown.
    EXPECT_EQ(r.body.find("Alice&#39;s"), std::string::npos);
  }
}

// An update changes only the fields that were posted. The short PUT form shows that the rest of
// the row stays, and the full POST by an administrator shows that the owner and the creation time
// do too.
TEST_F(ConfigHandlersTest, UpdateByPutOrPostKeepsIdentityAndUnpostedFields) {
  db::TransferConfig c = Stored(alice_, "Before");
  c.RcloneFlags = "--checksum";
  ASSERT_TRUE(handlers_.DB->SaveTransferConfig(c));
  const base::Time created = c.CreatedAt;

  // The form also posts an ID and an owner. Both must be ignored: the record is chosen by the
  // path, and its owner stays alice.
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
  // The row was stored without a definitions file, so this also shows that an update writes a
  // complete one and does not need an earlier file to start from.
  EXPECT_EQ(ReadFile(dir_ / "configs" / fmt::format("config_{}.conf", c.ID)),
            fmt::format("[source_{0}]\ntype = local\n\n[dest_{0}]\ntype = local\n", c.ID));
}

TEST_F(ConfigHandlersTest, UpdateRefusesStrangersAndMissingRecords) {
  db::TransferConfig c = Stored(alice_, "Alice's");
  // Unlike the edit page, which answers 404 to a stranger, an update of someone else's record
  // answers 403.
  auto stranger = Send(bob_, "POST", fmt::format("/configs/{}", c.ID), LocalForm("Bob was here"));
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(stranger.body, "You do not have permission to update this config");
  EXPECT_EQ(handlers_.DB->GetTransferConfig(c.ID)->Name, "Alice's");

  // The last target is 2^64, one more than an unsigned 64-bit ID can hold. It must count as not
  // found and not wrap round to 0.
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
  // The job is what puts the first configuration in use; its owner may not delete it while the job
  // refers to it.
  db::Job job;
  job.Name = "Uses it";
  job.ConfigID = used.ID;
  job.Schedule = "0 * * * * *";
  job.CreatedBy = alice_.ID;
  ASSERT_TRUE(handlers_.DB->CreateJob(job));

  // The cases run in order against one store, and the order matters. Bob's refused attempt comes
  // while the "Free" row still exists, alice then deletes it, and the last case repeats her
  // request to show that a second delete answers 404.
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

// Two configurations are saved and one is deleted, so the test shows both that the files of the
// deleted one go and that those of its neighbour stay.
TEST_F(ConfigHandlersTest, DeleteRemovesTheRemoteDefinitionsAndKeyFiles) {
  handlers_.DBPath = (dir_ / "data" / "ferrix.db").string();
  ASSERT_EQ(Send(alice_, "POST", "/configs", LocalForm("Short-lived")).status, 302);
  ASSERT_EQ(Send(alice_, "POST", "/configs", LocalForm("Stays")).status, 302);
  const uint64_t id = handlers_.DB->ListTransferConfigs()->at(0).ID;
  const uint64_t other = handlers_.DB->ListTransferConfigs()->at(1).ID;
  const fs::path file = dir_ / "configs" / fmt::format("config_{}.conf", id);
  const fs::path keys = dir_ / "data" / "keys";
  fs::create_directories(keys);
  // Key files are written by hand, since saving a local configuration does not need one. The
  // stream is a temporary, so the file is closed and complete at the end of the statement.
  std::ofstream(keys / fmt::format("config_{}_id_ed25519.key", id)) << "key";
  std::ofstream(keys / fmt::format("config_{}_id_ed25519.key", other)) << "key";
  // Confirms that the file was there, so that its absence after the delete means something.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Send(alice_, "DELETE", fmt::format("/configs/{}", id)).status, 200);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(keys / fmt::format("config_{}_id_ed25519.key", id)));
  EXPECT_TRUE(fs::exists(dir_ / "configs" / fmt::format("config_{}.conf", other)));
  EXPECT_TRUE(fs::exists(keys / fmt::format("config_{}_id_ed25519.key", other)));
}

// What the kind still needs is named before the tool is started (the tests
// that connect run against real peers, in the integration tests).
TEST_F(ConfigHandlersTest, ConnectionTestNamesWhatTheKindNeedsBeforeConnecting) {
  // Each case leaves out or misspells one thing, and the answer names the field so the form can
  // point to it. The host is always given, so for sftp the next thing missing is the user and for
  // smb the share. The kind is matched exactly: "SFTP" is unknown where "sftp" is not.
  struct Case {
    std::string source_type;
    std::string field, message;
  } cases[] = {
      {"sftp", "source_user", "source user is required for SFTP"},
      {"SFTP", "source_type",
       "source type \"SFTP\" is not a known kind (local, sftp, ftp, smb, s3, minio, b2)"},
      {"", "source_type", "source type is required"},
      {"smb", "source_share", "source share is required for SMB"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source_type);
    auto r = Send(
        alice_, "POST", "/test-connection",
        http::FormFields{
            {"source_type", tc.source_type}, {"source_host", "nowhere"}, {"source_path", "in"}});
    // A failed test is still an answered request, so the status is 200 and the outcome is in the
    // success field. A form the handler cannot use, like the unknown side after this loop, gets
    // 400.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json(),
              nlohmann::json({{"success", false}, {"field", tc.field}, {"message", tc.message}}));
  }
  auto side = Send(alice_, "POST", "/test-connection", http::FormFields{{"side", "middle"}});
  EXPECT_EQ(side.status, 400);
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace ferrix::web::handlers
