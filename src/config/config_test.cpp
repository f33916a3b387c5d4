/*
 * Pins down how configuration is decoded, encoded, loaded and saved, through real files and exact
 * text. Decoding runs from a table in which each row starts with fresh defaults and expects either
 * a set of values or a piece of an error message. The file tests share a fixture that hands each
 * test its own temporary root, passed to Load and SaveNotifications so that relative paths land
 * there and not in the working directory. They plant or omit a file, call the loader, then check
 * the returned values, the bytes left on disk and sometimes the permission bits. Several tests
 * compare bytes because a load must leave an existing file alone.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.h"

namespace ferrix::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using base::testing::TempDir;

// Returns the exact bytes, since binary mode avoids newline translation. A file that cannot be
// opened gives an empty string and not an error, so callers compare the result with non-empty
// text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and replaces any earlier content. The unnamed stream is
// destroyed at the end of its statement, which flushes and closes the file before the caller goes
// on to load it.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A row sets either check or error. Failing rows pass nullptr for check, which leaves the function
// empty; calling it would throw, so the loop looks at error first.
struct DecodeCase {
  const char* name;
  const char* json;
  std::function<void(const Config&)> check;
  const char* error = nullptr;  // substring of the expected error
};

// Besides plain values, the rows fix the merge rules: two spellings of one key both match and the
// later one wins (":2" then ":3" gives ":3"), null leaves a value as it was, and an unknown key is
// skipped whatever its type. Error rows expect the full dotted path of the bad value, with an
// index for list items, as in transfer.allowed_flags[1].
TEST(ConfigDecode, Table) {
  const Config defaults;
  const std::vector<DecodeCase> cases = {
      {"only server address", R"({"server_address": ":9090"})",
       [&](const Config& c) {
         EXPECT_EQ(c.ServerAddress, ":9090");
         EXPECT_EQ(c.DataDir, "data/ferrix");
         EXPECT_EQ(c.BackupDir, "data/ferrix/backups");
         EXPECT_EQ(c.Email.Port, 587);
         EXPECT_EQ(c.BaseURL, "http://localhost:8080");
       }},
      {"keys in other letter case", R"({"Server_Address": ":1", "EMAIL": {"EnAbLeD": true}})",
       [](const Config& c) {
         EXPECT_EQ(c.ServerAddress, ":1");
         EXPECT_TRUE(c.Email.Enabled);
       }},
      {"exact key preferred over folded one, later key wins",
       R"({"server_address": ":2", "SERVER_ADDRESS": ":3"})",
       [](const Config& c) { EXPECT_EQ(c.ServerAddress, ":3"); }},
      {"long s folds onto s",
       "{\"\xC5\xBF"
       "erver_address\": \":4\"}",
       [](const Config& c) { EXPECT_EQ(c.ServerAddress, ":4"); }},
      {"email partly given", R"({"email": {"enabled": true}})",
       [&](const Config& c) {
         // A section that is given in part is merged, not replaced: only enabled changes, and the
         // other email fields keep their defaults.
         EXPECT_TRUE(c.Email.Enabled);
         EXPECT_EQ(c.Email.Host, "smtp.example.com");
         EXPECT_EQ(c.Email.Port, 587);
         EXPECT_EQ(c.Email.Username, "user@example.com");
         EXPECT_EQ(c.Email.FromEmail, "noreply@example.com");
         EXPECT_EQ(c.Email.FromName, "Ferrix");
         EXPECT_TRUE(c.Email.EnableTLS);
         EXPECT_TRUE(c.Email.RequireAuth);
       }},
      {"null keeps defaults", R"({"server_address": null, "email": null, "base_url": null})",
       [&](const Config& c) {
         // A null for email keeps the whole section, not just single values.
         EXPECT_EQ(c.ServerAddress, ":8080");
         EXPECT_EQ(c.Email.Host, "smtp.example.com");
         EXPECT_EQ(c.BaseURL, "http://localhost:8080");
       }},
      {"null inside email", R"({"email": {"port": null, "host": "mx"}})",
       [](const Config& c) {
         // The null port keeps 587 without stopping its neighbour host from being applied.
         EXPECT_EQ(c.Email.Port, 587);
         EXPECT_EQ(c.Email.Host, "mx");
       }},
      {"unknown keys ignored", R"({"colour": [1, {"x": 2}], "email": {"smtp": {}}, "port": "x"})",
       [&](const Config& c) { EXPECT_EQ(c.ServerAddress, ":8080"); }},
      {"whole document null", "null", [](const Config& c) { EXPECT_EQ(c.Email.Port, 587); }},
      {"port as string", R"({"email": {"port": "587"}})", nullptr,
       "invalid value for \"email.port\": expected a number, found a string"},
      {"port fractional", R"({"email": {"port": 25.5}})", nullptr, "expected a whole number"},
      {"port out of range", R"({"email": {"port": 99999999999}})", nullptr, "out of range"},
      {"bool as number", R"({"email": {"enable_tls": 1}})", nullptr,
       "\"email.enable_tls\": expected true or false, found a number"},
      {"email as string", R"({"email": "off"})", nullptr,
       "\"email\": expected an object, found a string"},
      {"text as object", R"({"data_dir": {}})", nullptr,
       "\"data_dir\": expected a string, found an object"},
      {"transfer settings",
       R"({"transfer": {"local_roots": ["/srv/in", "/srv/out"], "max_concurrent_runs": 2},
           "trusted_proxies": ["127.0.0.1"], "cookie_secure": true})",
       [](const Config& c) {
         // The extra parentheses are needed because the preprocessor would otherwise split the
         // macro's arguments at the comma inside the braces. The one-element list further down has
         // no such comma.
         EXPECT_EQ(c.Transfer.LocalRoots, (std::vector<std::string>{"/srv/in", "/srv/out"}));
         EXPECT_TRUE(c.Transfer.AllowedFlags.empty());
         EXPECT_EQ(c.Transfer.MaxConcurrentRuns, 2);
         EXPECT_EQ(c.Transfer.Engine, "daemon");
         EXPECT_EQ(c.TrustedProxies, std::vector<std::string>{"127.0.0.1"});
         EXPECT_TRUE(c.CookieSecure);
         EXPECT_EQ(c.MaxConnectionsPerClient, 256);
       }},
      {"list holding a number", R"({"transfer": {"allowed_flags": ["--fast-list", 3]}})", nullptr,
       "\"transfer.allowed_flags[1]\": expected a string, found a number"},
      {"list as text", R"({"trusted_proxies": "127.0.0.1"})", nullptr,
       "\"trusted_proxies\": expected a list of strings, found a string"},
      {"no runs at all", R"({"transfer": {"max_concurrent_runs": 0}})", nullptr,
       "\"transfer.max_concurrent_runs\": 0 is not at least 1"},
      {"process engine", R"({"transfer": {"engine": "process"}})",
       [](const Config& c) { EXPECT_EQ(c.Transfer.Engine, "process"); }},
      {"unknown engine", R"({"transfer": {"engine": "threads"}})", nullptr,
       "invalid value for \"transfer.engine\": \"threads\" is not \"daemon\" or \"process\""},
      {"document not an object", "[1, 2]", nullptr, "expected a JSON object, found an array"},
      {"broken JSON", R"({"server_address": )", nullptr, "invalid JSON: "},
      {"empty text", "", nullptr, "invalid JSON: "},
      {"trailing garbage", R"({} x)", nullptr, "invalid JSON: "},
      // Found by the config fuzz target: the parser throws a different kind of error.
      {"number beyond double", R"({"email": {"port": 1e400}})", nullptr,
       "invalid JSON: number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure message, as all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    // A new record for each row, because decoding writes over what is already there and a failed
    // decode may leave it partly filled.
    Config config;
    auto st = DecodeJson(c.json, config);
    if (c.error != nullptr) {
      // A failed ASSERT returns from the whole test, so later rows are not run; this also keeps
      // error() from being read on a success.
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message, HasSubstr(c.error));
      // The JSON library's own exception prefix must not reach the message shown to users.
      EXPECT_THAT(st.error().message, ::testing::Not(HasSubstr("json.exception")));
    } else {
      ASSERT_TRUE(st) << st.error().message;
      c.check(config);
    }
  }
}

TEST(ConfigEncode, ReplyToOnlyWhenSet) {
  Config c;
  c.JWTSecret = "s";
  EXPECT_THAT(EncodeJson(c), ::testing::Not(HasSubstr("reply_to")));
  c.Email.ReplyTo = "a<b>@x";
  EXPECT_THAT(EncodeJson(c), HasSubstr("    \"from_name\": \"Ferrix\",\n"
                                       "    \"reply_to\": \"a\\u003cb\\u003e@x\",\n"
                                       "    \"enable_tls\": true,"));
}

TEST(ConfigEncode, RoundTwoSettingsShowTheirDefaults) {
  Config c;
  c.JWTSecret = "s";
  const std::string text = EncodeJson(c);
  EXPECT_THAT(text, HasSubstr("  \"transfer\": {\n"
                              "    \"engine\": \"daemon\",\n"
                              "    \"local_roots\": [],\n"
                              "    \"allowed_flags\": [],\n"
                              "    \"max_concurrent_runs\": 8\n"
                              "  },\n"
                              "  \"trusted_proxies\": [],\n"));
  // Decoding the text and encoding it again must give the same text, which compares every written
  // key at once, including the secret "s" that differs from the default.
  Config again;
  ASSERT_TRUE(DecodeJson(text, again));
  EXPECT_EQ(EncodeJson(again), text);
}

TEST(ConfigSecret, RandomHex) {
  auto a = GenerateSecret();
  auto b = GenerateSecret();
  ASSERT_TRUE(a && b);
  // MatchesRegex must match the whole string, so 64 is the exact length: 32 bytes at two hex
  // digits each.
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*a, *b);
}

// GoogleTest builds a new fixture object for each test, so dir_ starts fresh and no configuration
// file carries over from one test to the next.
class ConfigLoad : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and put back in TearDown. With
  // 022 an ordinary new file gets 0666 & ~022 = 0644, so a 0600 found later cannot come from the
  // caller's shell settings.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  std::string ConfigPath() const { return dir_ / "data/ferrix/config.json"; }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ConfigLoad, MissingFileIsWrittenWithDefaults) {
  auto loaded = Load(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The first star unwraps the result and the second the shared pointer; the reference stays valid
  // while loaded is in scope.
  const Config& c = **loaded;
  EXPECT_THAT(c.JWTSecret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(c.DataDir, "data/ferrix");
  EXPECT_TRUE(fs::is_directory(dir_ / "data/ferrix"));

  // The secret is random, so the one Load returned is spliced into the expected text. The
  // comparison then fixes key order, indentation, the absent reply_to and the missing final
  // newline, and proves that the returned secret is the stored one.
  const std::string expected = std::string(
                                   "{\n"
                                   "  \"server_address\": \":8080\",\n"
                                   "  \"data_dir\": \"data/ferrix\",\n"
                                   "  \"backup_dir\": \"data/ferrix/backups\",\n"
                                   "  \"jwt_secret\": \"") +
                               c.JWTSecret +
                               "\",\n"
                               "  \"email\": {\n"
                               "    \"enabled\": false,\n"
                               "    \"host\": \"smtp.example.com\",\n"
                               "    \"port\": 587,\n"
                               "    \"username\": \"user@example.com\",\n"
                               "    \"password\": \"\",\n"
                               "    \"from_email\": \"noreply@example.com\",\n"
                               "    \"from_name\": \"Ferrix\",\n"
                               "    \"enable_tls\": true,\n"
                               "    \"require_auth\": true\n"
                               "  },\n"
                               "  \"base_url\": \"http://localhost:8080\",\n"
                               "  \"transfer\": {\n"
                               "    \"engine\": \"daemon\",\n"
                               "    \"local_roots\": [],\n"
                               "    \"allowed_flags\": [],\n"
                               "    \"max_concurrent_runs\": 8\n"
                               "  },\n"
                               "  \"trusted_proxies\": [],\n"
                               "  \"tls_cert_file\": \"\",\n"
                               "  \"tls_key_file\": \"\",\n"
                               "  \"cookie_secure\": false,\n"
                               "  \"max_connections\": 4096,\n"
                               "  \"max_connections_per_client\": 256,\n"
                               "  \"metrics_token\": \"\",\n"
                               "  \"log_format\": \"text\",\n"
                               "  \"audit_retention_days\": 365,\n"
                               "  \"workers_poll_seconds\": 15,\n"
                               "  \"notifications\": {\n"
                               "    \"default_emails\": [],\n"
                               "    \"default_webhook_url\": \"\",\n"
                               "    \"default_webhook_secret\": \"\"\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(ReadFile(ConfigPath()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data/ferrix"), fs::directory_iterator()),
            1);

  // The next start reads the same secret back and leaves the file alone.
  auto again = Load(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->JWTSecret, c.JWTSecret);
  EXPECT_EQ(ReadFile(ConfigPath()), expected);
}

TEST_F(ConfigLoad, ExistingFileIsReadAndNeverRewritten) {
  const std::string text = R"({"Server_Address":":9090","data_dir":"elsewhere/db"})";
  WriteFile(ConfigPath(), text);
  auto a = Load(dir_.path());
  auto b = Load(dir_.path());
  // The message is built only on failure, and takes the error from whichever load failed.
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  EXPECT_EQ((*a)->ServerAddress, ":9090");
  EXPECT_EQ((*a)->DataDir, "elsewhere/db");
  // The backup directory does not follow a changed data_dir.
  EXPECT_EQ((*a)->BackupDir, "data/ferrix/backups");
  // Without a stored secret every start makes a new one.
  EXPECT_NE((*a)->JWTSecret, (*b)->JWTSecret);
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere/db"));
  // The new data directory is created, but the configuration file is not copied or moved into it.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/db/config.json"));
  EXPECT_EQ(ReadFile(ConfigPath()), text);
}

TEST_F(ConfigLoad, SavingAlertDefaultsKeepsTheRestOfTheFile) {
  WriteFile(ConfigPath(), R"({"Server_Address":":9090","jwt_secret":"s","Notifications":{"x":1}})");
  NotificationsConfig n;
  n.DefaultEmails = {"ops@example.org"};
  n.DefaultWebhookURL = "https://hooks.example.org/x";
  ASSERT_TRUE(SaveNotifications(dir_.path(), n));
  auto loaded = Load(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->ServerAddress, ":9090");
  EXPECT_EQ((*loaded)->JWTSecret, "s");
  EXPECT_EQ((*loaded)->Notifications.DefaultEmails, n.DefaultEmails);
  EXPECT_EQ((*loaded)->Notifications.DefaultWebhookURL, n.DefaultWebhookURL);
  // The search is case-sensitive, so it finds only the old capitalised key. That section must be
  // replaced, not left beside a second one spelled in lower case.
  EXPECT_EQ(ReadFile(ConfigPath()).find("Notifications"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  // WriteFile created this file as 0644 under the fixture's umask, so the tighter mode does not
  // come from the original.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Text that cannot be parsed has no other keys to preserve, so saving must fail and leave the
  // bytes untouched instead of starting over from defaults.
  WriteFile(ConfigPath(), "{not json");
  EXPECT_FALSE(SaveNotifications(dir_.path(), n));
  EXPECT_EQ(ReadFile(ConfigPath()), "{not json");
}

TEST_F(ConfigLoad, BadFileFailsAndStaysAsItWas) {
  // Three different failures: a wrongly typed value, broken syntax, and valid JSON whose top level
  // is a string and not an object.
  for (const std::string& text : {std::string(R"({"email": {"port": "25"}})"),
                                  std::string("{not json"), std::string("\"text\"")}) {
    SCOPED_TRACE(text);
    WriteFile(ConfigPath(), text);
    auto loaded = Load(dir_.path());
    ASSERT_FALSE(loaded);
    // The message names the file as well as the problem.
    EXPECT_THAT(loaded.error().message, HasSubstr("config.json: "));
    EXPECT_EQ(ReadFile(ConfigPath()), text);
  }
}

TEST_F(ConfigLoad, OperationKeysAreCheckedAndAFileElsewhereIsRead) {
  const std::pair<const char*, const char*> bad[] = {
      {R"({"log_format": "xml"})", "log_format"},
      {R"({"audit_retention_days": 0})", "audit_retention_days"},
      {R"({"workers_poll_seconds": 0})", "workers_poll_seconds"},
      {R"({"metrics_token": 5})", "metrics_token"},
  };
  for (const auto& [text, key] : bad) {
    SCOPED_TRACE(text);
    Config c;
    auto st = DecodeJson(text, c);
    ASSERT_FALSE(st);
    // The message must name the offending key, so that whoever edits the file can find it.
    EXPECT_THAT(st.error().message, HasSubstr(key));
  }
  Config c;
  ASSERT_TRUE(
      DecodeJson(R"({"log_format": "json", "metrics_token": "t", "audit_retention_days": 7})", c));
  EXPECT_EQ(c.LogFormat, "json");
  EXPECT_EQ(c.MetricsToken, "t");
  EXPECT_EQ(c.AuditRetentionDays, 7);

  // A file elsewhere is read from where it is named, not from the data directory.
  const std::string elsewhere = dir_ / "etc-ferrix.json";
  const std::string data = dir_ / "state";
  // The path is pasted into the JSON unescaped, which works as long as it holds no quotes or
  // backslashes.
  WriteFile(elsewhere, R"({"server_address": "127.0.0.1:9", "data_dir": ")" + data + "\"}");
  auto read = LoadFile(elsewhere);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)->ServerAddress, "127.0.0.1:9");
  // LoadFile creates the data directory named inside the file, just as Load does.
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_FALSE(fs::exists(dir_ / "data/ferrix/config.json"));
}

TEST_F(ConfigLoad, UnreadableOrUncreatable) {
  // The file's place taken by a directory: reading fails.
  fs::create_directories(ConfigPath());
  auto read = Load(dir_.path());
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message, HasSubstr("read "));
  // The match is case-sensitive, so the system's reason is expected in lower case.
  EXPECT_THAT(read.error().message, HasSubstr("is a directory"));
  // The directory has to go before WriteFile can put a regular file at the same path; remove
  // succeeds because it is empty.
  fs::remove(ConfigPath());

  // A data directory below a plain file cannot be created.
  WriteFile(dir_ / "plain", "x");
  // This file is readable and valid, so the failure can only come from creating plain/sub, which
  // is resolved under the temporary root where plain is a file.
  WriteFile(ConfigPath(), R"({"data_dir": "plain/sub"})");
  auto mk = Load(dir_.path());
  ASSERT_FALSE(mk);
  EXPECT_THAT(mk.error().message, HasSubstr("mkdir "));
  EXPECT_THAT(mk.error().message, HasSubstr("not a directory"));
}

}  // namespace
}  // namespace ferrix::config
