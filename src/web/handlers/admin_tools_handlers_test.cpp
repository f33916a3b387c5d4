// The administration tools over the real router, a temporary store and a real
// scheduler: backups and their names, restores (and what they must not
// change), downloads, exports byte for byte, the page and its figures.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "base/json.h"
#include "db/db.h"
#include "db/file_check.h"
#include "db/test_util.h"
#include "http/testing.h"
#include "scheduler/scheduler.h"
#include "web/handlers/backup_files.h"
#include "web/handlers/exports.h"
#include "web/handlers/handlers.h"
#include "web/handlers/restore.h"
#include "web/handlers/session_test_support.h"
#include "web/handlers/store_gate.h"

namespace ferrix::web::handlers {
namespace {

namespace fs = std::filesystem;
using db::testing::RawDb;
using http::MultipartBuilder;
using http::TestRequest;
using http::TestResponse;

// Shared by the upload route and the by-name route. RestoreByUploadAndByName compares both replies
// with this exact text inside {"message":...}, so a change in wording on either route shows up
// there.
constexpr std::string_view kRestored =
    "Database restored successfully. The application will restart.";

// Reads in binary mode so that database bytes compare unchanged. A path that cannot be opened
// gives an empty string and no failure, so callers that depend on the content need another check
// that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on to read it, resize it or set its time. An existing file is replaced.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Sets access and modification time together, in whole seconds. The ASSERT needs a function
// returning void, and on failure it leaves only this helper: the calling test goes on.
void SetMtime(const std::string& path, int64_t unix_sec) {
  const struct timeval tv[2] = {{unix_sec, 0}, {unix_sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Directory iteration has no defined order, so the names are sorted to let tests compare the
// result with a fixed vector. A directory that does not exist throws here and does not come back
// as an empty list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The data directory less the open store's own log and its index.
std::vector<std::string> DataFiles(const fs::path& dir) {
  // Those two files come and go with the open connection, so comparing the raw listing would
  // depend on timing. Anything else beside ferrix.db, such as a staged copy, still shows up and
  // fails the comparison.
  std::vector<std::string> out;
  for (auto& name : Names(dir)) {
    if (name != "ferrix.db-wal" && name != "ferrix.db-shm") out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> WithPrefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& name : Names(dir)) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Found from the path the compiler was given for this source file and not from the working
// directory, so the source tree has to be reachable at that path when the tests run.
fs::path TestData(std::string_view name) {
  return fs::path(__FILE__).parent_path() / "testdata" / std::string(name);
}

// The text of a page without its tags, white space collapsed.
std::string TextOf(const std::string& html) {
  // Each tag becomes a space and not nothing, so that words in neighbouring elements stay apart:
  // <td>Total Jobs</td><td>3</td> reads " Total Jobs 3 ". Entities such as &lt; are left as they
  // are, which is why the escaping checks search the raw body.
  std::string text = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

TestRequest Req(std::string method, std::string target) {
  TestRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

class AdminToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system temporary directory is read before TMPDIR is redirected below. mkdtemp replaces
    // the X characters in the buffer itself, so it needs a writable string and not a literal.
    // Every test thus gets a directory tree of its own.
    std::string tmpl = (fs::temp_directory_path() / "ferrix-admin-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "backups");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The data directory is not created here, unlike tmp and backups; opening the store has to
    // bring it into being. Keeping the three apart lets a test check each one separately for
    // leftovers.
    db_path_ = (root_ / "data" / "ferrix.db").string();
    auto store = db::Initialize(db_path_);
    ASSERT_TRUE(store) << store.error().message;

    h_ = std::make_shared<Handlers>();
    h_->DB = *store;
    h_->Scheduler = scheduler::New(h_->DB);
    h_->JWTSecret = "admin-tools-test-secret";
    h_->StartTime = base::Time::Now();
    h_->DBPath = db_path_;
    h_->BackupDir = (root_ / "backups").string();
    // Requests sent through this router pass the same gate object that the tests read with
    // IsClosed and PassesOut. That shared gate is how a test can tell that a restore is holding
    // requests back or has finished.
    router_.Use(GateStep(h_->Gate));
    h_->RegisterRoutes(router_);

    // The account has to exist in the store and not just in the token, because the guard looks it
    // up on a request. The hash is a dummy: these tests sign tokens directly and do not log in
    // with a password.
    db::User admin;
    admin.Email = "root@ferrix.test";
    admin.PasswordHash = "x";
    admin.IsAdmin = true;
    ASSERT_TRUE(h_->DB->CreateUser(admin));
    auto token =
        auth::GenerateLoginToken(admin.ID, admin.Email, true, admin.TokenVersion, h_->JWTSecret);
    ASSERT_TRUE(token);
    token_ = *token;
    admin_id_ = admin.ID;

    // These limits are set through a reference that outlives the fixture, so SetUp writes them
    // anew for each test. The waits are short enough for a refused restore to be tested quickly,
    // while 5000 ms leaves ample room over the 300 ms for which one test deliberately keeps a
    // request inside.
    CurrentRestoreLimits() = RestoreLimits{.runs_settle = std::chrono::milliseconds(300),
                                           .runs_drain = std::chrono::milliseconds(2000),
                                           .requests_drain = std::chrono::milliseconds(5000)};
  }

  void TearDown() override {
    // The clock is shared beyond this fixture, so a stepping clock left by StepBackupClock would
    // carry over into the next test.
    CurrentBackupClock() = [] { return base::Time::Now(); };
    // A restore may still be replacing h_->DB and h_->Scheduler on its own thread. Stopping and
    // closing them before the gate reopens would race with that thread or act on objects about to
    // be replaced.
    WaitRestarted();
    h_->Scheduler->Stop();
    (void)h_->DB->Close();
    // The handlers go before the directory tree is deleted, so the files are not removed while
    // this fixture still holds the store that uses them.
    h_.reset();
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  TestResponse Do(TestRequest r) { return Do(std::move(r), token_); }
  // Takes the token explicitly for requests that must not use token_, such as those sent during a
  // restart with a version that only the restored store accepts. It also keeps client threads from
  // reading token_.
  TestResponse Do(TestRequest r, const std::string& token) {
    testing::WithSession(r, token, h_->JWTSecret);
    return http::Perform(router_, std::move(r));
  }
  // The administrator's token for a given version of the store's accounts.
  std::string AdminToken(int64_t version) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. If signing
    // fails the test is marked failed and an empty token comes back, so the next request is
    // refused and nothing is dereferenced.
    auto token =
        auth::GenerateLoginToken(admin_id_, "root@ferrix.test", true, version, h_->JWTSecret);
    EXPECT_TRUE(token);
    return token ? *token : std::string();
  }
  // A restore ends every session: sign in again against the reopened store.
  void SignInAgain() {
    auto admin = h_->DB->GetUserByID(admin_id_);
    ASSERT_TRUE(admin);
    // The version is read from h_->DB as it is now, so this must run after WaitRestarted. Run
    // earlier, it could read the version of the store being replaced and sign a token that the
    // reopened one rejects.
    token_ = AdminToken(admin->TokenVersion);
  }
  TestResponse Get(std::string target) { return Do(Req("GET", target)); }
  TestResponse Post(std::string target) { return Do(Req("POST", target)); }

  // Names carry the second they were made in: a clock that moves on a second
  // at every reading gives each backup a name of its own without waiting.
  static void StepBackupClock() {
    // The counter lives inside the lambda and starts at the real time of this call. If that is
    // 05:51:03, the first reading gives 05:51:04 and the second 05:51:05, however fast they follow
    // each other. TearDown puts the real clock back.
    CurrentBackupClock() = [next = base::Time::Now()]() mutable {
      next = next.AddNanos(1'000'000'000);
      return next;
    };
  }

  // The restart runs on a thread of its own once the reply is out.
  void WaitRestarted() {
    // The deadline turns a restart that hangs into a failed test instead of a stuck run. With the
    // gate already open the loop ends at once, so the call costs nothing in tests that restore
    // nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (h_->Gate->IsClosed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(h_->Gate->IsClosed());
  }

  uint64_t AddConfig(const std::string& name) {
    // The fixed fields are just enough for a valid local-to-local configuration; tests tell
    // configurations apart by name. The returned ID is the one CreateTransferConfig wrote into c.
    db::TransferConfig c;
    c.Name = name;
    c.SourceType = "local";
    c.SourcePath = "/in";
    c.DestinationType = "local";
    c.DestinationPath = "/out";
    c.CreatedBy = 1;
    EXPECT_TRUE(h_->DB->CreateTransferConfig(c));
    return c.ID;
  }

  // Asks h_->DB at the time of the call, so after a restore it reports what the reopened store
  // holds. The failure message is evaluated only when the listing failed, and the result is then
  // an empty list.
  std::vector<std::string> ConfigNames() {
    std::vector<std::string> out;
    auto configs = h_->DB->ListTransferConfigs();
    EXPECT_TRUE(configs) << configs.error().message;
    if (configs) {
      for (const auto& c : *configs) out.push_back(c.Name);
    }
    return out;
  }

  // A backup through the route; its bare name.
  std::string Backup() {
    auto r = Post("/admin/backup-database");
    EXPECT_EQ(r.status, 200) << r.body;
    // The reply carries the full path, while the download, delete and restore routes take a bare
    // file name, so the directory is cut off here.
    return fs::path(r.Json()["filename"].get<std::string>()).filename().string();
  }

  fs::path root_;
  std::string db_path_;
  std::shared_ptr<Handlers> h_;
  http::Router router_;
  std::string token_;
  uint64_t admin_id_ = 0;
};

TEST_F(AdminToolsTest, BackupWritesANamedConsistentCopy) {
  AddConfig("first");
  const base::Time before = base::Time::Now();
  auto r = Post("/admin/backup-database");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const std::string path = r.Json()["filename"];
  // The whole body is compared as text, so the order of the keys and the quoting of the path are
  // fixed too, which parsing the JSON would not show.
  EXPECT_EQ(r.body, "{\"filename\":" + base::JsonQuote(path) +
                        ",\"message\":\"Database backup created successfully\"}");
  // The full path, named by the local time of the backup.
  EXPECT_EQ(fs::path(path).parent_path(), root_ / "backups");
  const std::string name = fs::path(path).filename().string();
  ASSERT_TRUE(std::regex_match(name, std::regex("ferrix_backup_\\d{8}_\\d{6}\\.db"))) << name;
  // "ferrix_backup_" is 14 characters long and the stamp is 15: eight digits, an underscore and
  // six digits. For ferrix_backup_20250308_055103.db this cuts out 20250308_055103.
  auto stamp = ParseBackupTimestamp(name.substr(14, 15));
  ASSERT_TRUE(stamp);
  // The name keeps whole seconds only and the clock may move on between the two readings, so an
  // exact match would fail now and then. Two seconds is still far below the full hour that a
  // mistaken time zone would cause.
  EXPECT_LE(std::llabs(stamp->unix_sec - before.unix_sec), 2);
  EXPECT_TRUE(db::CheckDatabaseFile(path));
  // Opens the copy directly, past the application's store, so the row must really be in the backup
  // file. The listing below then shows that the backup left no helper file beside it.
  EXPECT_EQ(RawDb(path).Rows("SELECT name FROM transfer_configs"),
            (std::vector<std::vector<std::string>>{{"first"}}));
  EXPECT_EQ(Names(root_ / "backups"), std::vector<std::string>{name});
}

TEST_F(AdminToolsTest, BackupWhileAWriterIsBusy) {
  {
    RawDb raw(db_path_);
    raw.Exec("BEGIN");
    // The 3000 rows of 200 characters spread the table over many pages, so the copy has real work
    // to do while the writer is active. One transaction around them saves a commit per row, and
    // the fixed count lets each copy be checked for completeness.
    for (int i = 0; i < 3000; ++i) {
      raw.Exec(
          "INSERT INTO job_histories (job_id, start_time, status, error_message) VALUES (1, "
          "'2025-03-08 05:51:03+01:00', 'completed', '" +
          std::string(200, 'e') + "')");
    }
    raw.Exec("COMMIT");
  }
  // Another connection keeps writing in transactions that each add two rows,
  // so a torn copy would show an odd count.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    RawDb raw(db_path_);
    // The writer competes with the server for SQLite's write lock. It waits up to five seconds for
    // it instead of failing at once with a busy error.
    raw.Exec("PRAGMA busy_timeout = 5000");
    while (!stop) {
      // BEGIN IMMEDIATE takes the write lock at the start, so the waiting happens here and not
      // halfway through the pair of inserts.
      raw.Exec("BEGIN IMMEDIATE");
      raw.Exec(
          "INSERT INTO job_histories (job_id, start_time, status) VALUES (2, "
          "'2025-03-08 05:51:03+01:00', 'running')");
      // Holds the transaction open with just one of its two rows written, which makes it likely
      // that a backup runs at that moment. Without the pause the pair would be written too quickly
      // for the odd count to be a useful test.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      raw.Exec(
          "INSERT INTO job_histories (job_id, start_time, status) VALUES (2, "
          "'2025-03-08 05:51:03+01:00', 'running')");
      raw.Exec("COMMIT");
    }
  });
  std::vector<std::string> copies;
  // Three backups in quick succession can fall within the same second and would then ask for the
  // same name; the stepping clock keeps them apart.
  StepBackupClock();
  for (int i = 0; i < 3; ++i) {
    auto r = Post("/admin/backup-database");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string path = r.Json()["filename"];
    ASSERT_TRUE(db::CheckDatabaseFile(path)) << path;
    auto rows = RawDb(path).Rows("SELECT count(*) FROM job_histories WHERE job_id = 2");
    // The writer commits rows for job 2 in pairs, so a copy of one committed state holds 0, 2, 4
    // and so on. A count of 5 would mean that half a transaction was copied.
    EXPECT_EQ(std::stoll(rows[0][0]) % 2, 0);
    EXPECT_EQ(RawDb(path).Rows("SELECT count(*) FROM job_histories WHERE job_id = 1")[0][0],
              "3000");
  }
  stop = true;
  writer.join();
  // Nothing half-written is left beside the backups.
  for (const auto& name : Names(root_ / "backups")) {
    EXPECT_TRUE(std::regex_match(name, std::regex("ferrix_backup_\\d{8}_\\d{6}\\.db"))) << name;
  }
}

TEST_F(AdminToolsTest, BackupNamesAreCheckedOnEveryRoute) {
  const std::string good = "ferrix_backup_20250308_055103.db";
  // The content is no database on purpose: the download and the delete at the end of this test
  // succeed all the same, so neither route inspects what is in the file.
  WriteFile((root_ / "backups" / good).string(), "not looked at");
  WriteFile((root_ / "backups" / "pre_restore_backup_20250308_055103.db").string(), "x");
  WriteFile((root_ / "backups" / "notes.txt").string(), "x");
  // A sibling whose name starts like the backup directory must stay out of reach.
  fs::create_directories(root_ / "backups2");
  WriteFile((root_ / "backups2" / "ferrix_backup_x.db").string(), "x");
  WriteFile((root_ / "data" / "ferrix_backup_y.db").string(), "x");

  struct Case {
    std::string segment;  // as sent in the path
    std::string error;    // "" when the name is good
  };
  // An encoded slash keeps the name within one path segment for the router. Names with the wrong
  // start or end are refused as a filename; those that pass that check but lead out of the
  // directory are refused as a path. backups/ferrix_backup_/../../backups2/ferrix_backup_x.db
  // resolves to the sibling backups2, which a plain comparison with the text "backups" would let
  // through.
  const std::vector<Case> cases = {
      {"pre_restore_backup_20250308_055103.db", "Invalid backup filename"},
      {"notes.txt", "Invalid backup filename"},
      {"ferrix_backup_20250308_055103.db.txt", "Invalid backup filename"},
      {"..%2Fdata%2Fferrix.db", "Invalid backup filename"},
      {"..%2Fferrix_backup_20250308_055103.db", "Invalid backup filename"},
      {"ferrix_backup_%2F..%2F..%2Fbackups2%2Fferrix_backup_x.db", "Invalid backup path"},
      {"ferrix_backup_%2F..%2F..%2Fdata%2Fferrix_backup_y.db", "Invalid backup path"},
      {"ferrix_backup_%2F..%2F..%2Fdata%2Fferrix.db", "Invalid backup path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    // The same name goes to three routes. The download answers in plain text and the other two in
    // JSON, but the message must be the same, which ties all three to one rule for names.
    auto download = Get("/admin/download-backup/" + c.segment);
    EXPECT_EQ(download.status, 400);
    EXPECT_EQ(download.body, c.error);
    EXPECT_EQ(download.Header("Content-Type"), "text/plain; charset=utf-8");
    for (const std::string method : {"DELETE", "POST"}) {
      const std::string route =
          method == "DELETE" ? "/admin/delete-backup/" : "/admin/restore-database/";
      auto r = Do(Req(method, route + c.segment));
      EXPECT_EQ(r.status, 400) << method;
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << method;
    }
  }
  // The status codes alone do not prove that nothing happened, so the files which the refused
  // DELETE requests pointed at are checked on disk.
  EXPECT_TRUE(fs::exists(root_ / "backups2" / "ferrix_backup_x.db"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "ferrix_backup_y.db"));
  EXPECT_TRUE(fs::exists(root_ / "backups" / "pre_restore_backup_20250308_055103.db"));

  // Good names that name no file.
  auto missing = Get("/admin/download-backup/ferrix_backup_missing.db");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Backup file not found");
  for (const std::string method : {"DELETE", "POST"}) {
    const std::string route =
        method == "DELETE" ? "/admin/delete-backup/" : "/admin/restore-database/";
    auto r = Do(Req(method, route + "ferrix_backup_missing.db"));
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "{\"error\":\"Backup file not found\"}") << method;
  }

  // A backup directory given relative to the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  h_->BackupDir = "./backups";
  // The leading "./" has to disappear from the resolved path. A containment check that compared
  // the resolved path with the directory as configured would otherwise refuse every name here.
  EXPECT_EQ(CheckBackupName("./backups", good).path, "backups/" + good);
  auto relative = Get("/admin/download-backup/" + good);
  EXPECT_EQ(relative.status, 200);
  EXPECT_EQ(relative.body, "not looked at");
  EXPECT_EQ(Do(Req("DELETE", "/admin/delete-backup/" + good)).status, 200);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(root_ / "backups" / good));
}

TEST_F(AdminToolsTest, DownloadIsAnAttachmentWithRanges) {
  const std::string name = Backup();
  auto r = Get("/admin/download-backup/" + name);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + name);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Content-Description"), "File Transfer");
  EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  EXPECT_EQ(r.body, ReadFile((root_ / "backups" / name).string()));

  // A byte range includes both ends, so 0-15 is 16 bytes. The reply's Content-Range repeats the
  // range and gives the size of the whole file, not of the part.
  auto part = Do(Req("GET", "/admin/download-backup/" + name).WithHeader("Range", "bytes=0-15"));
  EXPECT_EQ(part.status, 206);
  // SQLite's file header ends in a NUL byte. The length is passed explicitly because building the
  // string from the literal alone would stop at that byte and give 15 characters.
  EXPECT_EQ(part.body, std::string("SQLite format 3\0", 16));
  EXPECT_EQ(part.Header("Content-Range"),
            "bytes 0-15/" + std::to_string(fs::file_size(root_ / "backups" / name)));

  // Sends the server's own Last-Modified value back, as a browser with a cached copy does. The
  // file has not changed since, so the answer is 304.
  auto not_modified = Do(Req("GET", "/admin/download-backup/" + name)
                             .WithHeader("If-Modified-Since", r.Header("Last-Modified")));
  EXPECT_EQ(not_modified.status, 304);
}

TEST_F(AdminToolsTest, DeleteRemovesOnlyThatBackup) {
  const std::string name = Backup();
  auto r = Do(Req("DELETE", "/admin/delete-backup/" + name));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Backup deleted successfully\"}");
  EXPECT_TRUE(Names(root_ / "backups").empty());
  // Deleting the same name again reports 404 and not a second success, so a client can tell that
  // this request removed nothing.
  auto again = Do(Req("DELETE", "/admin/delete-backup/" + name));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"Backup file not found\"}");
}

TEST(BackupFilesTest, ListAndInfo) {
  db::testing::TempDir tmp;
  const std::string dir = tmp / "b";
  // The directory has not been created yet. A missing directory counts as having no backups and is
  // not an error.
  EXPECT_TRUE(getBackupFiles(dir).empty());
  EXPECT_EQ(getBackupInfo(dir).count, 0);
  fs::create_directories(dir);

  // The name has the right start and ending but no readable time. It is counted and listed like
  // the others, yet it cannot supply the date of the latest backup, so latest stays empty.
  WriteFile(dir + "/ferrix_backup_x.db", "");
  auto only_odd = getBackupInfo(dir);
  EXPECT_EQ(only_odd.count, 1);
  EXPECT_FALSE(only_odd.latest);

  WriteFile(dir + "/ferrix_backup_20250308_055103.db", std::string(500, 'a'));
  WriteFile(dir + "/ferrix_backup_20250309_000000.db", std::string(2048, 'a'));
  WriteFile(dir + "/ferrix_backup_20251341_000000.db", "");  // no such date
  // 5242880 is 5 * 1024 * 1024, listed as 5.00 MB; 2048 bytes become 2.00 KB and 500 stay in
  // bytes. Resizing changes the modification time, so it has to come before the SetMtime calls.
  fs::resize_file(dir + "/ferrix_backup_x.db", 5242880);
  WriteFile(dir + "/pre_restore_backup_20250310_000000.db", "x");
  WriteFile(dir + "/notes.txt", "x");
  // The times are chosen so that order by time differs from order by name: x, at 1700000200,
  // belongs between the backups of 9 March and 8 March. The list is expected newest first by these
  // times.
  SetMtime(dir + "/ferrix_backup_20250308_055103.db", 1700000000);
  SetMtime(dir + "/ferrix_backup_20250309_000000.db", 1700000300);
  SetMtime(dir + "/ferrix_backup_x.db", 1700000200);
  SetMtime(dir + "/ferrix_backup_20251341_000000.db", 1600000000);

  auto files = getBackupFiles(dir);
  // Six files are in the directory, but the pre-restore copy and notes.txt are no regular backups
  // and are left out.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Name, "ferrix_backup_20250309_000000.db");
  EXPECT_EQ(files[0].Size, "2.00 KB");
  EXPECT_EQ(files[0].ModTime.unix_sec, 1700000300);
  EXPECT_EQ(files[1].Name, "ferrix_backup_x.db");
  EXPECT_EQ(files[1].Size, "5.00 MB");
  EXPECT_EQ(files[2].Name, "ferrix_backup_20250308_055103.db");
  EXPECT_EQ(files[2].Size, "500 B");
  EXPECT_EQ(files[3].Name, "ferrix_backup_20251341_000000.db");

  // The latest backup is found from the time in the name and not from the modification time, which
  // for these files lies well before 2025. 20251341 would sort last as text, but month 13 cannot
  // be read, so 9 March wins.
  auto info = getBackupInfo(dir);
  EXPECT_EQ(info.count, 4);
  ASSERT_TRUE(info.latest);
  // Read in the local zone (Europe/Berlin in these tests): 2025-03-09 00:00 CET.
  EXPECT_EQ(info.latest->unix_sec, 1741474800);
  EXPECT_EQ(info.latest->offset, 3600);
}

TEST(BackupFilesTest, TimestampsReadStrictly) {
  // Among the refused texts are a 29 February outside a leap year, a wrong separator, an
  // underscore one place too early in a text of the right length, hour 24 with minute 60, a letter
  // among the digits and one digit too many.
  const std::pair<const char*, bool> cases[] = {
      {"20250308_055103", true},  {"20240229_235959", true},   {"20250229_000000", false},
      {"20250308-055103", false}, {"2025030_0551030", false},  {"20250308_246000", false},
      {"20250308_05510a", false}, {"20250308_0551033", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(ParseBackupTimestamp(text).has_value(), ok) << text;
  // The name carries no zone, so the offset follows from the date: 7200 seconds in July against
  // 3600 in March. Writing the time out again must give the same text.
  auto t = ParseBackupTimestamp("20250701_120000");  // summer time
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset, 7200);
  EXPECT_EQ(BackupTimestamp(*t), "20250701_120000");
}

TEST(ExportsTest, UptimeTexts) {
  constexpr int64_t kSec = 1'000'000'000;
  // Uptime comes in nanoseconds and is cut down to whole minutes. Larger units appear once they
  // are reached, and the smaller ones then stay even at zero: 2 days, 5 minutes and 59 seconds
  // reads "2 days, 0 hours, 5 minutes". A count of one takes the singular.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 minutes"},
      {59 * kSec, "0 minutes"},
      {61 * kSec, "1 minute"},
      {90 * 60 * kSec, "1 hour, 30 minutes"},
      {25 * 3600 * kSec, "1 day, 1 hour, 0 minutes"},
      {(2 * 86400 + 5 * 60 + 59) * kSec, "2 days, 0 hours, 5 minutes"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(FormatUptime(ns), want) << ns;
}

TEST(ExportsTest, MaintenanceRecommendations) {
  const base::Time now = base::Time::LocalFromUnix(1741412063);
  // Ages are counted back from a fixed time that is also passed to MaintenanceMessage, so the
  // results do not depend on when the test runs.
  const auto ago = [&](int64_t seconds) { return now.AddNanos(-seconds * 1'000'000'000); };
  const std::string kSize = "Database size is large (>100MB). Consider running vacuum to optimize.";
  const std::string kNone = "No database backups found. Consider creating a backup.";
  struct Case {
    MaintenanceFigures f;
    std::string want;
  };
  // The figures are database size, history count and latest backup. Pairs sit on either side of
  // each limit: 104857600 bytes (100 * 1024 * 1024) and 1000 records say nothing, one more of
  // either does. A backup exactly 7 days old is still fine, and 8 days and 1 hour is reported as 8
  // days. An absent backup time does give a recommendation, unlike the other two absent figures.
  const std::vector<Case> cases = {
      {{104857600, 1000, ago(3600)}, ""},
      {{104857601, 1000, ago(3600)}, "Maintenance Recommendations:\n" + kSize},
      {{10, 1001, ago(3600)},
       "Maintenance Recommendations:\nJob history contains 1001 records. Consider clearing old "
       "records."},
      {{10, 0, ago(7 * 86400)}, ""},
      {{10, 0, ago(8 * 86400 + 3600)},
       "Maintenance Recommendations:\nLast backup is 8 days old. Consider creating a new backup."},
      {{10, 0, std::nullopt}, "Maintenance Recommendations:\n" + kNone},
      // A figure that could not be read is no reason for a recommendation.
      {{std::nullopt, std::nullopt, ago(60)}, ""},
      {{200000000, 5000, std::nullopt},
       "Maintenance Recommendations:\n" + kSize +
           "\nJob history contains 5000 records. Consider clearing old records.\n" + kNone},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MaintenanceMessage(cases[i].f, now), cases[i].want) << i;
  }
}

TEST_F(AdminToolsTest, ExportsAreByteExact) {
  {
    // The rows are written with plain SQL to fix the exact stored text, including values the store
    // might write differently: times with varying fractions and offsets, NULL columns and the year
    // 1 as zero time. The inner scope closes this connection before the exports run.
    RawDb raw(db_path_);
    raw.Exec(R"sql(INSERT INTO transfer_configs (id, name, source_type, source_path, source_host,
      source_port, source_user, source_key_file, source_bucket, source_region, source_access_key,
      source_endpoint, source_share, source_domain, source_passive_mode, file_pattern,
      output_pattern, destination_type, destination_path, dest_host, dest_port, dest_user,
      dest_key_file, dest_bucket, dest_region, dest_access_key, dest_endpoint, dest_share,
      dest_domain, dest_passive_mode, archive_path, archive_enabled, rclone_flags, created_by,
      created_at, updated_at) VALUES (1, 'a<b&c', 'local', '/data/in', '', 22, '', '', '', '', '',
      '', '', '', 1, '*.csv', '{name}>{date}', 'sftp', '/upload', 'sftp.example', 2222, 'bob',
      '/keys/id', '', '', '', '', '', '', 0, '/data/archive', 1, NULL, 1,
      '2025-03-08 05:51:03.0421+01:00', '0001-01-01 00:00:00+00:00'))sql");
    // The name contains the line separators U+2028 and U+2029 and the destination path ends in a
    // byte that is not valid UTF-8. How the export writes both is part of what the fixture fixes.
    // ID 2 is skipped, so an ID must come from the row and not from its position.
    raw.Exec(R"sql(INSERT INTO transfer_configs (id, name, source_type, source_path, source_port,
      source_bucket, source_region, source_access_key, source_passive_mode, file_pattern,
      destination_type, destination_path, dest_port, dest_passive_mode, archive_enabled,
      rclone_flags, created_by, created_at, updated_at) VALUES (3,
      'line' || char(8232) || 'sep' || char(8233), 's3', 'bucket/in', 22, 'bucket', 'eu-west-1',
      'AKIA1', 1, '*', 'local', CAST(X'2F6F7574FF' AS TEXT), 22, 1, 0, '--retries 1', 2,
      '2024-12-31 23:59:59.5-05:00', '2025-01-01 04:59:59.5+00:00'))sql");
    raw.Exec(R"sql(INSERT INTO jobs (id, name, config_id, schedule, enabled, last_run, next_run,
      created_by, created_at, updated_at) VALUES (1, 'nightly', 1, '0 0 2 * * *', 1, NULL,
      '2025-03-09 02:00:00+01:00', 1, '2025-03-08 05:51:03+01:00',
      '2025-03-08 05:51:03.100000000+01:00'))sql");
    // This job has no name and points to configuration 99, which does not exist. The export has to
    // list it anyway. Its last run has a nine-digit fraction, so digits lost in reading or writing
    // the time would change the output.
    raw.Exec(R"sql(INSERT INTO jobs (id, name, config_id, schedule, enabled, last_run, next_run,
      created_by, created_at, updated_at) VALUES (2, NULL, 99, '*/5 * * * *', 0,
      '2025-03-01 10:00:00.123456789+01:00', NULL, 2, '0001-01-01 00:00:00+00:00',
      '0001-01-01 00:00:00+00:00'))sql");
  }
  struct Case {
    std::string route, kind, fixture;
  };
  for (const Case& c : {Case{"/admin/export-configs", "configs", "export_configs.json"},
                        Case{"/admin/export-jobs", "jobs", "export_jobs.json"}}) {
    SCOPED_TRACE(c.route);
    auto r = Get(c.route);
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing whole bodies also fixes key order, spacing, escaping and the final line break. A
    // deliberate change of the export format therefore needs new fixture files.
    EXPECT_EQ(r.body, ReadFile(TestData(c.fixture).string()));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Description"), "File Transfer");
    EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
    EXPECT_TRUE(std::regex_match(
        r.Header("Content-Disposition"),
        std::regex("attachment; filename=\"ferrix_" + c.kind + "_\\d{8}_\\d{6}\\.json\"")))
        << r.Header("Content-Disposition");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // The temporary file is gone once the answer is built.
    EXPECT_TRUE(Names(root_ / "tmp").empty());
  }

  // With no rows the export must still be a valid empty array followed by a line break, not null
  // and not an empty body.
  RawDb(db_path_).Exec("DELETE FROM jobs; DELETE FROM transfer_configs;");
  EXPECT_EQ(Get("/admin/export-configs").body, "[]\n");
  EXPECT_EQ(Get("/admin/export-jobs").body, "[]\n");
}

TEST_F(AdminToolsTest, ClearHistoryAndVacuum) {
  RawDb(db_path_).Exec(
      "INSERT INTO job_histories (job_id, start_time, status) VALUES (1, "
      "'2025-03-08 05:51:03+01:00', 'running'), (2, '2025-03-08 05:51:03+01:00', 'completed')");
  auto clear = Post("/admin/clear-job-history");
  EXPECT_EQ(clear.status, 200);
  EXPECT_EQ(clear.body, "{\"message\":\"Job history cleared successfully\"}");
  // One of the two rows inserted was still marked running: clearing removes records whatever their
  // status.
  EXPECT_EQ(*h_->DB->CountJobHistories(), 0);

  auto vacuum = Post("/admin/vacuum-database");
  EXPECT_EQ(vacuum.status, 200);
  EXPECT_EQ(vacuum.body, "{\"message\":\"Database vacuumed successfully\"}");

  // A closed store stops the request at the guard, which cannot check the
  // account: it is refused, never let through on the token's word.
  (void)h_->DB->Close();
  auto failed = Post("/admin/vacuum-database");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "Service unavailable: the account could not be checked");
  // Puts an open store back in place of the closed one, so that the fixture ends in the same state
  // as in the other tests and TearDown can close it normally.
  auto store = db::Initialize(db_path_);
  ASSERT_TRUE(store);
  h_->DB = *store;
}

TEST_F(AdminToolsTest, RestoreByUploadAndByName) {
  AddConfig("before");
  db::Job job;
  job.Name = "nightly";
  job.ConfigID = 1;
  job.Schedule = "0 0 2 * * *";
  job.Enabled = true;
  job.CreatedBy = 1;
  ASSERT_TRUE(h_->DB->CreateJob(job));
  // A run that was under way when the backup was taken can never finish.
  RawDb(db_path_).Exec(
      "INSERT INTO job_histories (job_id, start_time, status) VALUES (1, "
      "'2025-03-08 05:51:03+01:00', 'running')");
  const std::string backup = Backup();
  // Emptying the history after the backup means that a run found after the restore can only have
  // come out of the backup. In the same way "after" exists only in the live store and must vanish.
  RawDb(db_path_).Exec("DELETE FROM job_histories");
  AddConfig("after");

  // Keeping the old store alive allows it to be asked afterwards whether it was closed, and
  // ensures that the new store cannot be given the same address and look unchanged.
  const auto old_db = h_->DB;
  // Only its address: holding it would look like a run under way.
  const scheduler::Scheduler* old_scheduler = h_->Scheduler.get();
  // The uploaded file is called my.db: the naming rule for backups applies to names in the path,
  // not to uploads, which are judged by their content.
  auto r = Do(Req("POST", "/admin/restore-database")
                  .WithMultipart(MultipartBuilder().AddFile(
                      "backup_file", "my.db", ReadFile((root_ / "backups" / backup).string()))));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"" + std::string(kRestored) + "\"}");
  WaitRestarted();
  // Every session ended with the restore, the restoring one included.
  EXPECT_EQ(Get("/admin/tools").status, 302);
  SignInAgain();
  EXPECT_EQ(Get("/admin/tools").status, 200);

  EXPECT_EQ(ConfigNames(), std::vector<std::string>{"before"});
  EXPECT_NE(h_->DB, old_db);
  EXPECT_TRUE(old_db->IsClosed());
  EXPECT_NE(h_->Scheduler.get(), old_scheduler);
  EXPECT_TRUE(h_->Scheduler->EntryOf(job.ID).has_value());  // jobs loaded as at start-up
  // The restored database has the run marked running, as it was at backup time. Bringing the store
  // back has to close it as failed with an end time, or it would look active for good.
  auto runs = h_->DB->ListRecentJobHistories(10, db::Preload::kNone);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_TRUE((*runs)[0].EndTime.has_value());

  // The database as it was just before survives as the pre-restore copy.
  auto pre = WithPrefix(root_ / "backups", "pre_restore_backup_");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_TRUE(std::regex_match(pre[0], std::regex("pre_restore_backup_\\d{8}_\\d{6}\\.db")));
  // Both names are present, so the copy was taken from the live database before it was replaced
  // and not from the uploaded backup.
  EXPECT_EQ(RawDb((root_ / "backups" / pre[0]).string()).Rows("SELECT name FROM transfer_configs"),
            (std::vector<std::vector<std::string>>{{"before"}, {"after"}}));
  // No upload, staged copy or journal is left behind.
  EXPECT_TRUE(Names(root_ / "tmp").empty());
  EXPECT_EQ(DataFiles(root_ / "data"), std::vector<std::string>{"ferrix.db"});

  // The same backup by name; the chosen file stays in place.
  AddConfig("later");
  // Two restores within one second would give their pre-restore copies the same name, and the
  // count of two below would not hold.
  StepBackupClock();  // a new pre-restore name
  auto by_name = Post("/admin/restore-database/" + backup);
  ASSERT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(by_name.body, "{\"message\":\"" + std::string(kRestored) + "\"}");
  WaitRestarted();
  EXPECT_EQ(ConfigNames(), std::vector<std::string>{"before"});
  EXPECT_TRUE(fs::exists(root_ / "backups" / backup));
  EXPECT_EQ(WithPrefix(root_ / "backups", "pre_restore_backup_").size(), 2u);
  SignInAgain();
  EXPECT_EQ(Get("/admin/tools").status, 200);
}

TEST_F(AdminToolsTest, RestoreRefusesWhatIsNotOurDatabaseAndChangesNothing) {
  AddConfig("live");
  const std::string good = Backup();
  // Look-alikes: a plain SQLite file, and a real backup cut short.
  const std::string other = (root_ / "other.db").string();
  // The table users is present on purpose, so that the check gets past it; the expected error
  // names password_histories as the first table missing.
  RawDb(other).Exec("CREATE TABLE users (id integer); CREATE TABLE notes (text text)");
  std::string truncated = ReadFile((root_ / "backups" / good).string());
  truncated.resize(truncated.size() / 2);
  // A real backup whose configuration rows are overwritten on their page while
  // every schema entry stays as written: only SQLite's own check sees it.
  std::string damaged = ReadFile((root_ / "backups" / good).string());
  {
    RawDb raw((root_ / "backups" / good).string());
    // SQLite numbers pages from 1, so page N starts at (N - 1) * page_size: with 4096-byte pages,
    // page 5 starts at 16384. Page 1 holds the file header and the schema, hence the check that
    // the table's root lies beyond it.
    const int64_t page_size = std::stoll(raw.One("PRAGMA page_size"));
    const int64_t page =
        std::stoll(raw.One("SELECT rootpage FROM sqlite_master WHERE name = 'transfer_configs'"));
    ASSERT_GT(page, 1);
    ASSERT_GE(static_cast<int64_t>(damaged.size()), page * page_size);
    // As many bytes go in as come out, so the file keeps its length and the pages after it stay in
    // place. The case then differs from the one cut short, which is damaged by its size.
    damaged.replace(static_cast<size_t>((page - 1) * page_size), static_cast<size_t>(page_size),
                    static_cast<size_t>(page_size), 'x');
  }
  // The name is acceptable, so the request gets past the name check and the refusal must come from
  // reading the content.
  WriteFile((root_ / "backups" / "ferrix_backup_broken.db").string(), "garbage, not SQLite");

  // Taken before the first attempt and compared after each one. It covers the main file only, not
  // the write-ahead log beside it.
  const std::string live_bytes = ReadFile(db_path_);
  const scheduler::Scheduler* scheduler_before = h_->Scheduler.get();
  const auto db_before = h_->DB;
  struct Case {
    std::string what;
    TestRequest request;
    int status;
    std::string error;
  };
  const auto upload = [](std::string_view content) {
    return Req("POST", "/admin/restore-database")
        .WithMultipart(MultipartBuilder().AddFile("backup_file", "x.db", content));
  };
  // Two cases turn on how SQLite reads files: an empty file opens as a database without tables, so
  // it fails on the first missing table and not as "not a database", while plain text has no valid
  // header and does fail that way.
  std::vector<Case> cases = {
      {"no file",
       Req("POST", "/admin/restore-database")
           .WithMultipart(MultipartBuilder().AddField("other", "1")),
       400, "No backup file provided"},
      {"text", upload("just some notes\n"), 400, "Invalid backup file: file is not a database"},
      {"empty", upload(""), 400, "Invalid backup file: missing table users"},
      {"other tables", upload(ReadFile(other)), 400,
       "Invalid backup file: missing table password_histories"},
      {"cut short", upload(truncated), 400,
       "Invalid backup file: database disk image is malformed"},
      {"data page overwritten", upload(damaged), 400,
       "Invalid backup file: database disk image is malformed"},
      {"named garbage", Req("POST", "/admin/restore-database/ferrix_backup_broken.db"), 400,
       "Invalid backup file: file is not a database"},
  };
  // The cases run one after another against the same store, and the full set of checks follows
  // each, so a trace left by one upload is reported under its own name. The loop variable is not
  // const because the request is moved out of it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Do(std::move(c.request));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump());
    EXPECT_FALSE(h_->Gate->IsClosed());
    EXPECT_EQ(h_->Scheduler.get(), scheduler_before);
    EXPECT_EQ(h_->DB, db_before);
    EXPECT_FALSE(h_->DB->IsClosed());
    EXPECT_EQ(ReadFile(db_path_), live_bytes);
    EXPECT_TRUE(WithPrefix(root_ / "backups", "pre_restore_backup_").empty());
    EXPECT_TRUE(Names(root_ / "tmp").empty());
    EXPECT_EQ(DataFiles(root_ / "data"), std::vector<std::string>{"ferrix.db"});
  }
  EXPECT_EQ(ConfigNames(), std::vector<std::string>{"live"});
}

TEST_F(AdminToolsTest, RequestsDuringTheRestartWaitForTheRestoredStore) {
  AddConfig("before");
  const std::string backup = Backup();
  AddConfig("after");

  // A slow request still inside keeps the restore waiting with the gate
  // closed; requests arrive meanwhile.
  std::atomic<bool> release{false};
  std::thread slow([&] {
    h_->Gate->Enter();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h_->Gate->Leave();
  });
  while (h_->Gate->PassesOut() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The waiting requests carry a token that only the reopened store accepts
  // (the restore moves every account past the highest version): a 200 is an
  // answer from the restored store.
  auto highest = h_->DB->MaxTokenVersion();
  ASSERT_TRUE(highest);
  const std::string after_restore = AdminToken(*highest + 1);
  std::vector<TestResponse> answers(6);
  // Uses char and not bool because vector<bool> packs several flags into one byte, and the client
  // threads would then race when writing neighbouring entries. Both vectors have their final size
  // before any thread starts, so each thread writes only its own element.
  std::vector<char> issued_closed(answers.size());
  std::vector<std::thread> clients;
  // Needs a thread of its own because the restore request below blocks the main thread until the
  // slow request has left. The coordinator waits for the gate to close, starts the clients and
  // then lets the slow request go.
  std::thread coordinator([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!h_->Gate->IsClosed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        issued_closed[i] = h_->Gate->IsClosed();
        answers[i] =
            Do(Req("GET", i % 2 ? "/admin/export-configs" : "/admin/tools"), after_restore);
      });
    }
    // Gives the clients time to reach the closed gate before the slow request leaves and the
    // restore can go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  auto r = Post("/admin/restore-database/" + backup);
  // The coordinator is joined first because it fills the list of clients; looping over that list
  // earlier would race with it.
  coordinator.join();
  slow.join();
  for (auto& t : clients) t.join();
  ASSERT_EQ(r.status, 200) << r.body;
  WaitRestarted();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    // Guards the test itself: a request sent before the gate closed or after it reopened would
    // prove nothing about waiting.
    EXPECT_TRUE(issued_closed[i]);
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    if (i % 2) {
      // Answered from the restored store, never from the closed one.
      EXPECT_NE(answers[i].body.find("\"before\""), std::string::npos);
      EXPECT_EQ(answers[i].body.find("\"after\""), std::string::npos);
    } else {
      // The live store had two configurations and the restored one has one. The space after the
      // figure, left by TextOf in place of a tag, keeps "1" from also matching 10 or 12.
      EXPECT_NE(TextOf(answers[i].body).find("Total Configurations 1 "), std::string::npos);
    }
  }
}

TEST_F(AdminToolsTest, RestoreRefusedWhileARunWillNotEnd) {
  AddConfig("live");
  const std::string backup = Backup();
  const std::string live_bytes = ReadFile(db_path_);
  auto run = h_->Scheduler;  // held the way a run under way holds it, past the wait
  auto r = Post("/admin/restore-database/" + backup);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"error\":\"Failed to restore database: a job run is still in progress; try again "
            "when it has finished\"}");
  EXPECT_FALSE(h_->Gate->IsClosed());
  EXPECT_FALSE(h_->DB->IsClosed());
  EXPECT_EQ(h_->Scheduler, run);  // nothing was stopped or replaced
  EXPECT_EQ(ReadFile(db_path_), live_bytes);
  EXPECT_TRUE(WithPrefix(root_ / "backups", "pre_restore_backup_").empty());
  EXPECT_EQ(DataFiles(root_ / "data"), std::vector<std::string>{"ferrix.db"});
  EXPECT_EQ(Get("/admin/export-configs").status, 200);

  // Giving up the last extra hold is all it takes for the same request to succeed, so the refusal
  // left nothing locked or half done.
  run.reset();
  EXPECT_EQ(Post("/admin/restore-database/" + backup).status, 200);
}

TEST_F(AdminToolsTest, PreRestoreCopyFailureKeepsTheStoreInService) {
  AddConfig("live");
  const std::string backup = Backup();
  const std::string live_bytes = ReadFile(db_path_);
  // The backup directory is gone: the pre-restore copy cannot be written.
  fs::rename(root_ / "backups", root_ / "moved");
  h_->BackupDir = (root_ / "backups").string();
  auto r = Post("/admin/restore-database/" + backup);
  EXPECT_EQ(r.status, 404);  // and the named backup is gone with it
  auto upload = Do(Req("POST", "/admin/restore-database")
                       .WithMultipart(MultipartBuilder().AddFile(
                           "backup_file", "x.db", ReadFile((root_ / "moved" / backup).string()))));
  EXPECT_EQ(upload.status, 500);
  // Only the start of the message is compared, because the rest comes from the failed attempt to
  // open the file and depends on the path and the system.
  EXPECT_TRUE(upload.Json()["error"].get<std::string>().starts_with(
      "Failed to create pre-restore backup: open "))
      << upload.body;
  EXPECT_FALSE(h_->Gate->IsClosed());
  EXPECT_FALSE(h_->DB->IsClosed());
  EXPECT_EQ(ReadFile(db_path_), live_bytes);
  EXPECT_EQ(ConfigNames(), std::vector<std::string>{"live"});
  EXPECT_EQ(DataFiles(root_ / "data"), std::vector<std::string>{"ferrix.db"});
  fs::rename(root_ / "moved", root_ / "backups");
}

TEST_F(AdminToolsTest, PageShowsFiguresBackupsAndRecommendations) {
  auto empty = Get("/admin/tools");
  ASSERT_EQ(empty.status, 200);
  const std::string text = TextOf(empty.body);
  EXPECT_NE(empty.body.find("<title>Admin Tools - Ferrix</title>"), std::string::npos);
  EXPECT_NE(text.find("Last backup: Never"), std::string::npos);
  EXPECT_NE(text.find("No Backups Available"), std::string::npos);
  EXPECT_NE(text.find("Create a backup using the \"Backup Database\" button."), std::string::npos);
  EXPECT_NE(empty.body.find("Maintenance Recommendations:\nNo database backups found. Consider "
                            "creating a backup."),
            std::string::npos);

  // Jobs of two owners, one disabled.
  AddConfig("c");
  // Owners 1, 2 and 3 are stored and the third job is disabled. The page must show 2 active and 3
  // in total, so the figures count jobs of other owners and not just those of the administrator
  // viewing them.
  for (int i = 0; i < 3; ++i) {
    db::Job job;
    job.ConfigID = 1;
    job.Schedule = "0 0 2 * * *";
    job.Enabled = i != 2;
    job.CreatedBy = 1 + static_cast<uint64_t>(i);
    ASSERT_TRUE(h_->DB->CreateJob(job));
  }
  Backup();
  // The name has the start and ending of a backup, so it is listed, and its angle brackets would
  // turn into a tag if they reached the page unescaped.
  WriteFile((root_ / "backups" / "ferrix_backup_<b>.db").string(), "x");
  auto full = Get("/admin/tools");
  ASSERT_EQ(full.status, 200);
  const std::string t = TextOf(full.body);
  // A backup was just made, the database is small and the history is empty, so no limit is passed
  // and the message element must be missing altogether, not merely empty.
  EXPECT_EQ(full.body.find("id=\"maintenance-message\""), std::string::npos) << "nothing to say";
  EXPECT_NE(t.find("Active Jobs 2 "), std::string::npos);
  EXPECT_NE(t.find("Total Jobs 3 "), std::string::npos);
  EXPECT_NE(t.find("Total Users 1 "), std::string::npos);
  EXPECT_NE(t.find("Total Configurations 1 "), std::string::npos);
  EXPECT_NE(t.find("System Uptime 0 minutes "), std::string::npos);
  EXPECT_NE(t.find("Database Path " + db_path_), std::string::npos);
  EXPECT_EQ(t.find("Last backup: Never"), std::string::npos);
  // A name with markup characters is escaped everywhere it appears.
  EXPECT_EQ(full.body.find("<b>"), std::string::npos);
  EXPECT_NE(full.body.find(">ferrix_backup_&lt;b&gt;.db</td>"), std::string::npos);
  EXPECT_NE(full.body.find("id=\"restore-dialog-ferrix_backup_&lt;b&gt;.db\""), std::string::npos);
  // Within an address the brackets are percent-encoded and not written as entities, so that the
  // request carries the real file name back to the restore route.
  EXPECT_NE(full.body.find("hx-post=\"/admin/restore-database/ferrix_backup_%3Cb%3E.db\""),
            std::string::npos);
  EXPECT_NE(full.body.find("the backup &#39;ferrix_backup_&lt;b&gt;.db&#39;? This will replace"),
            std::string::npos);

  auto fragment = Get("/admin/refresh-backups");
  ASSERT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8");
  // The refresh returns just the card to be swapped into the open page; a full document here would
  // nest one page in another.
  EXPECT_TRUE(fragment.body.starts_with("<div class=\"card\">"));
  EXPECT_EQ(fragment.body.find("<html"), std::string::npos);
  EXPECT_NE(fragment.body.find("Available Backups"), std::string::npos);
  EXPECT_NE(fragment.body.find(">ferrix_backup_&lt;b&gt;.db</td>"), std::string::npos);
}

TEST(StoreGateTest, ClosingWaitsForPassesAndTwoClosersTakeTurns) {
  StoreGate gate;
  // Two requests inside, both closing: each gets its turn, neither waits on
  // the other's pass forever.
  std::atomic<int> closed_turns{0};
  auto restore = [&] {
    // Each thread enters before closing, as a restore request does, and so holds a pass itself.
    // Close has to leave the caller's own pass out of what it waits for, or it would wait on
    // itself until the time ran out.
    gate.Enter();
    EXPECT_TRUE(gate.Close(/*caller_holds_pass=*/true, std::chrono::seconds(5)));
    // Only the closer's own pass may be counted while it has its turn. If the other thread is also
    // inside and waiting to close, its pass must not count, or the two would block each other.
    EXPECT_EQ(gate.PassesOut(), 1);
    ++closed_turns;
    // Holding the gate closed for a moment makes it likely that the other thread arrives during
    // this turn and really has to wait for its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.Open();
    gate.Leave();
  };
  std::thread a(restore), b(restore);
  a.join();
  b.join();
  EXPECT_EQ(closed_turns, 2);
  EXPECT_EQ(gate.PassesOut(), 0);

  // New requests wait while it is closed.
  ASSERT_TRUE(gate.Close(false, std::chrono::seconds(1)));
  std::atomic<bool> entered{false};
  std::thread late([&] {
    gate.Enter();
    entered = true;
    gate.Leave();
  });
  // Gives the late thread time to reach Enter; if the closed gate let it through, entered would be
  // true by now. The gate must be opened before the join below, or that join would never return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered);
  gate.Open();
  late.join();
  EXPECT_TRUE(entered);

  // A pass that does not come back in time leaves the gate open.
  gate.Enter();
  // The pass taken above is not declared as the caller's own, so Close waits 50 ms for it in vain.
  // After a false result the caller must not call Open: the gate is open already and requests go
  // on as before.
  EXPECT_FALSE(gate.Close(false, std::chrono::milliseconds(50)));
  EXPECT_FALSE(gate.IsClosed());
  gate.Leave();
}

}  // namespace
}  // namespace ferrix::web::handlers
