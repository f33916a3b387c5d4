/*
 * Exercises the SQLite store against real database files. The fixture opens a fresh store in its
 * own temporary directory before a test and closes it afterwards. Its helpers insert a user, a
 * configuration, a job and a run, normally in that order, since the later records carry the IDs
 * which the earlier inserts wrote back. Tests then call the DB handle and, where the stored form
 * or an outside writer matters, open the same file through a second, raw connection. Other tests
 * check locking, closing under load, backups, file modes and the generation number, partly with
 * several threads on one handle.
 */
#include "db/db.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "db/test_util.h"
#include "db/time_text.h"

namespace ferrix::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::TempDir;

// One minute in nanoseconds, the unit AddNanos takes, so 15 * kMinute is a quarter of an hour.
constexpr int64_t kMinute = 60'000'000'000;

// googletest builds a new fixture object for each test, so the tables start empty and the first
// user has ID 1. Tests may rely on such IDs and on exact row counts.
class Store : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, which is why the bodies use db_
  // without checking it for null.
  void SetUp() override {
    auto db = Initialize(path_);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
  }
  // Runs even when SetUp failed, hence the null check. A test may already have closed the handle,
  // since a second Close succeeds. A test that reopens the store puts the new handle in db_ to
  // have it closed here.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  // CreateUser writes the new ID, the defaults and the times into its argument, so the returned
  // copy is the record as stored. The helpers use EXPECT because googletest's ASSERT macros need a
  // function that returns void.
  User AddUser(const std::string& email) {
    User u;
    u.Email = email;
    u.PasswordHash = "$2a$10$hash";
    EXPECT_TRUE(db_->CreateUser(u));
    return u;
  }
  // Ports, passive mode and file pattern are left unset on purpose: the first test checks what the
  // insert fills in for them.
  TransferConfig AddConfig(const std::string& name, uint64_t owner) {
    TransferConfig c;
    c.Name = name;
    c.SourceType = "local";
    c.SourcePath = "/in";
    c.DestinationType = "local";
    c.DestinationPath = "/out";
    c.CreatedBy = owner;
    EXPECT_TRUE(db_->CreateTransferConfig(c));
    return c;
  }
  // The configuration ID is not checked against existing rows, and tests use that to make jobs
  // whose configuration is missing.
  Job AddJob(uint64_t config_id, uint64_t owner, bool enabled = true) {
    Job j;
    j.Name = "job";
    j.ConfigID = config_id;
    j.Schedule = "0 * * * * *";
    j.Enabled = enabled;
    j.CreatedBy = owner;
    EXPECT_TRUE(db_->CreateJob(j));
    return j;
  }
  // An ended run lasts exactly one minute. With ended = false EndTime stays empty, which together
  // with the status "running" is what makes a run count as active. The job ID need not belong to a
  // job.
  JobHistory AddRun(uint64_t job_id, const std::string& status, const base::Time& start,
                    bool ended = true) {
    JobHistory h;
    h.JobID = job_id;
    h.Status = status;
    h.StartTime = start;
    if (ended) h.EndTime = start.AddNanos(kMinute);
    EXPECT_TRUE(db_->CreateJobHistory(h));
    return h;
  }

  // Must stay declared before path_, which is built from it: members are initialised in
  // declaration order. Destruction runs the other way, so db_ is released before the directory
  // object goes.
  TempDir dir_;
  std::string path_ = dir_ / "data/ferrix.db";
  std::shared_ptr<DB> db_;
};

TEST_F(Store, InsertRuleFillsDefaultsAndRecordMatches) {
  User u = AddUser("a@x");
  EXPECT_EQ(u.ID, 1u);
  EXPECT_EQ(u.Theme, "light");
  EXPECT_FALSE(u.CreatedAt.IsZero());
  EXPECT_TRUE(u.UpdatedAt.Equal(u.CreatedAt));

  TransferConfig c = AddConfig("c", u.ID);
  c.SourcePassword = "secret-pw";  // never stored
  // AddConfig set none of these fields, so the values show that the insert writes its defaults
  // back into the caller's record and not just into the row.
  EXPECT_EQ(c.SourcePort, 22);
  EXPECT_EQ(c.DestPort, 22);
  EXPECT_TRUE(c.SourcePassiveMode);
  EXPECT_TRUE(c.DestPassiveMode);
  EXPECT_FALSE(c.ArchiveEnabled);
  EXPECT_EQ(c.FilePattern, "*");

  RawDb raw(path_);
  // The typeof columns tell an empty text from NULL: unset strings are stored as text.
  EXPECT_THAT(raw.Rows("SELECT source_port, dest_port, source_passive_mode, file_pattern, "
                       "archive_enabled, typeof(source_host), typeof(rclone_flags) "
                       "FROM transfer_configs"),
              ElementsAre(ElementsAre("22", "22", "1", "*", "0", "text", "text")));
  // Two kinds of missing time differ on disk: an unset optional one is NULL, while a plain zero
  // time is written out as the first day of year 1. The last column shows that both row times come
  // from one clock reading.
  EXPECT_THAT(
      raw.Rows("SELECT theme, is_admin, failed_login_attempts, lockout_until, "
               "last_password_change, created_at = updated_at FROM users"),
      ElementsAre(ElementsAre("light", "0", "0", "NULL", "0001-01-01 00:00:00+00:00", "1")));
  EXPECT_EQ(raw.One("SELECT created_at FROM users"), FormatDbTime(u.CreatedAt));

  // Later saves store exactly what the record holds, zero values included.
  c.SourcePort = 0;
  c.SourcePassiveMode = false;
  c.FilePattern = "";
  // The saved values 0, false and "" are ones the insert rule could replace with 22, true and "*".
  // If a save applied that rule as well, nobody could turn passive mode off.
  ASSERT_TRUE(db_->SaveTransferConfig(c));
  EXPECT_THAT(raw.Rows("SELECT source_port, source_passive_mode, file_pattern "
                       "FROM transfer_configs"),
              ElementsAre(ElementsAre("0", "0", "")));
  // The password set on the record above went through the save without an error, yet reading the
  // row back gives an empty one.
  auto back = db_->GetTransferConfig(c.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SourcePassword, "");
  EXPECT_EQ(back->FilePattern, "");
}

// An explicit false has to survive the insert, although the column's default is true. Otherwise a
// job created as disabled would start running.
TEST_F(Store, CreateJobKeepsEnabledAsSet) {
  User u = AddUser("a@x");
  TransferConfig c = AddConfig("c", u.ID);
  Job off = AddJob(c.ID, u.ID, false);
  Job on = AddJob(c.ID, u.ID, true);
  RawDb raw(path_);
  EXPECT_THAT(
      raw.Rows("SELECT id, enabled, last_run, next_run FROM jobs ORDER BY id"),
      ElementsAre(ElementsAre("1", "0", "NULL", "NULL"), ElementsAre("2", "1", "NULL", "NULL")));
  auto enabled = db_->ListEnabledJobs();
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].ID, on.ID);
  EXPECT_EQ(*db_->CountEnabledJobs(), 1);
  EXPECT_EQ(*db_->CountJobs(), 2);
  // Disabled jobs count as users of a configuration too, so the answer is 2 here and not 1.
  EXPECT_EQ(*db_->CountJobsUsingConfig(c.ID), 2);

  // A job saved through the save rule (ID 0) takes the column default.
  Job fresh;
  fresh.ConfigID = c.ID;
  fresh.Schedule = "* * * * * *";
  // UpdateJob inserts when the ID is 0. Unlike CreateJob above, it leaves Enabled true in the
  // caller's record.
  ASSERT_TRUE(db_->UpdateJob(fresh));
  EXPECT_TRUE(fresh.Enabled);
}

TEST_F(Store, AlertSettingsAndDeliveries) {
  User u = AddUser("a@x");
  TransferConfig c = AddConfig("c", u.ID);
  Job j = AddJob(c.ID, u.ID, true);
  j.NotifyOnFailure = true;
  j.NotifyOwner = true;
  // The quote inside the second address forces escaping, so a list joined by hand without it would
  // not read back equal.
  j.NotifyEmails = {"ops@example.org", "quote\"d@example.org"};
  j.WebhookURL = "https://hooks.example.org/x";
  j.WebhookSecret = "never-stored";
  ASSERT_TRUE(db_->UpdateJob(j));
  RawDb raw(path_);
  // The list is kept as JSON array text in a single column, with the inner quote escaped by a
  // backslash.
  EXPECT_EQ(raw.One("SELECT notify_emails FROM jobs"),
            R"(["ops@example.org","quote\"d@example.org"])");
  auto back = db_->GetJob(j.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NotifyEmails, j.NotifyEmails);
  EXPECT_TRUE(back->NotifyOnFailure);
  EXPECT_FALSE(back->NotifyOnSuccess);
  EXPECT_EQ(back->WebhookURL, j.WebhookURL);
  EXPECT_EQ(back->WebhookSecret, "");
  // A list text someone else wrote wrong is an error, not a guess.
  raw.Exec("UPDATE jobs SET notify_emails = '{\"a\":1}'");
  // The text is valid JSON but an object where an array is expected, so the reader must check the
  // shape as well. One bad column makes the whole record unreadable.
  EXPECT_FALSE(db_->GetJob(j.ID));

  // The job row is still unreadable at this point. Adding a run works all the same, as it needs
  // nothing but the job's ID.
  JobHistory run = AddRun(j.ID, "failed", base::Time::Now());
  // Plays a first delivery answered with 500 and a retry answered with 200. Each attempt gets its
  // own row, so the failure stays on record after the retry succeeds.
  for (int64_t attempt : {1, 2}) {
    NotificationDelivery d;
    d.JobHistoryID = run.ID;
    d.Channel = "webhook";
    d.Target = "https://hooks.example.org:443/...";
    d.SentAt = base::Time::Now();
    d.StatusCode = attempt == 1 ? 500 : 200;
    d.Error = attempt == 1 ? "the receiver answered HTTP 500" : "";
    d.Attempt = attempt;
    ASSERT_TRUE(db_->CreateNotificationDelivery(d));
  }
  auto deliveries = db_->ListNotificationDeliveries(run.ID);
  ASSERT_TRUE(deliveries);
  ASSERT_EQ(deliveries->size(), 2u);
  // Deliveries come back in the order of the attempts, the first one at the front.
  EXPECT_EQ((*deliveries)[0].StatusCode, 500);
  EXPECT_EQ((*deliveries)[1].Attempt, 2);
  // A run without deliveries gives an empty list, not an error.
  EXPECT_TRUE(db_->ListNotificationDeliveries(run.ID + 1)->empty());
  ASSERT_TRUE(db_->ClearJobHistory());
  // Deliveries hang on runs, so clearing the history has to remove them as well or they would
  // point at nothing.
  EXPECT_EQ(raw.One("SELECT count(*) FROM notification_deliveries"), "0");
}

// Covers the three outcomes of writing a user: an ID with a row updates it, an ID without one
// inserts under that ID, and a create with a taken email fails.
TEST_F(Store, SaveRule) {
  User u = AddUser("a@x");
  u.Theme = "dark";
  u.FailedLoginAttempts = 0;
  const base::Time created = u.CreatedAt;
  ASSERT_TRUE(db_->SaveUser(u));
  auto back = db_->GetUserByID(u.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Theme, "dark");
  EXPECT_TRUE(back->CreatedAt.Equal(created));
  // Tests for "not before" because two clock readings close together may be equal.
  EXPECT_FALSE(back->UpdatedAt.Before(created));

  // An ID without a row is inserted under that ID.
  User ghost;
  ghost.ID = 42;
  ghost.Email = "ghost@x";
  ghost.PasswordHash = "h";
  ASSERT_TRUE(db_->SaveUser(ghost));
  EXPECT_EQ(ghost.ID, 42u);
  // The insert defaults apply on this path as well, because the save ended up creating the row.
  EXPECT_EQ(ghost.Theme, "light");
  ASSERT_TRUE(db_->GetUserByID(42));
  EXPECT_EQ(*db_->CountUsers(), 2);

  // A lost unique race leaves no row behind.
  User dup;
  dup.Email = "a@x";
  dup.PasswordHash = "h";
  auto st = db_->CreateUser(dup);
  ASSERT_FALSE(st);
  // This is SQLite's own wording passed through unchanged, so a caller can tell which column
  // clashed.
  EXPECT_EQ(st.error().message, "UNIQUE constraint failed: users.email");
  // The ID stays 0 after a failed create, so the record cannot be mistaken for a stored one.
  EXPECT_EQ(dup.ID, 0u);
  EXPECT_EQ(*db_->CountUsers(), 2);
}

// Missing rows are reported as an error with the same message for each kind of record, so callers
// need just one check.
TEST_F(Store, LookupsWithoutResult) {
  AddUser("Ann@Example.com");
  auto exact = db_->GetUserByEmail("Ann@Example.com");
  ASSERT_TRUE(exact);
  for (auto result : {db_->GetUserByEmail("ann@example.com"), db_->GetUserByID(99)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "record not found");
  }
  EXPECT_EQ(db_->GetTransferConfig(5).error().message, "record not found");
  EXPECT_EQ(db_->GetJob(5).error().message, "record not found");
  EXPECT_EQ(db_->GetJobHistory(5).error().message, "record not found");
  // Deleting what is not there succeeds.
  EXPECT_TRUE(db_->DeleteUser(99));
}

// Follows a reset token from creation to use. The table holds a digest of it, and a lookup
// succeeds only while the token is neither expired nor used.
TEST_F(Store, ResetTokens) {
  User u = AddUser("a@x");
  const std::string token = "K7Jq8m2XyZ0w-abcdefghijklmnopqrstuvwxyz012_=";
  const base::Time now = base::Time::Now();
  auto made = db_->CreatePasswordResetToken(u.ID, token, now.AddNanos(15 * kMinute));
  ASSERT_TRUE(made) << made.error().message;
  // The returned record carries the digest, 64 hex digits, and not the token itself. The caller
  // has to keep the plain text, as it cannot be had from the store again.
  EXPECT_EQ(made->Token, ResetTokenDigest(token));
  EXPECT_THAT(made->Token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_FALSE(made->Used);
  // A token may be created with an expiry in the past. The time is checked on lookup, which is
  // what the "old" case below relies on.
  auto expired = db_->CreatePasswordResetToken(u.ID, "old", now.AddNanos(-kMinute));
  ASSERT_TRUE(expired);

  RawDb raw(path_);
  // Searches for a piece of the plain token. A hex digest cannot contain it by chance, as "K" is
  // not a hex digit.
  EXPECT_EQ(raw.One("SELECT count(*) FROM password_reset_tokens WHERE token LIKE '%K7Jq%'"), "0");

  auto found = db_->GetPasswordResetToken(token);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ID, made->ID);
  EXPECT_EQ(found->UserID, u.ID);
  EXPECT_EQ(db_->GetPasswordResetToken("old").error().message, "record not found");
  // The stored digest does not work as a token. A lookup digests what it is given, so it would
  // search for the digest of the digest.
  EXPECT_EQ(db_->GetPasswordResetToken(made->Token).error().message, "record not found");

  // Row 1 is the token made first. Its update time is kept as stored text so that the query below
  // can compare it exactly.
  const std::string updated_before =
      raw.One("SELECT updated_at FROM password_reset_tokens WHERE id = 1");
  ASSERT_TRUE(db_->MarkPasswordResetTokenAsUsed(made->ID));
  EXPECT_EQ(db_->GetPasswordResetToken(token).error().message, "record not found");
  // Marking a token as used keeps the row and its digest; it sets the flag and moves the update
  // time.
  EXPECT_THAT(raw.Rows("SELECT used, updated_at != '" + updated_before +
                       "', token FROM password_reset_tokens WHERE id = 1"),
              ElementsAre(ElementsAre("1", "1", made->Token)));
}

TEST_F(Store, PasswordHistoryOrders) {
  User u = AddUser("a@x");
  const base::Time t0 = base::Time::Now();
  for (int i = 0; i < 4; ++i) {
    PasswordHistory h;
    h.UserID = u.ID;
    h.PasswordHash = "h" + std::to_string(i);
    // The given creation time is kept and not replaced with the current one, so the four entries
    // lie exactly one minute apart and their order is certain.
    h.CreatedAt = t0.AddNanos(i * kMinute);
    ASSERT_TRUE(db_->CreatePasswordHistory(h));
  }
  // Both lists take a limit but read from opposite ends: of h0 to h3 the newest two are h3 and h2,
  // and the oldest one is h0.
  auto newest = db_->ListPasswordHistory(u.ID, 2);
  auto oldest = db_->ListOldestPasswordHistory(u.ID, 1);
  ASSERT_TRUE(newest && oldest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].PasswordHash, "h3");
  EXPECT_EQ((*newest)[1].PasswordHash, "h2");
  ASSERT_EQ(oldest->size(), 1u);
  EXPECT_EQ((*oldest)[0].PasswordHash, "h0");
  ASSERT_TRUE(db_->DeletePasswordHistory((*oldest)[0].ID));
  EXPECT_EQ(*db_->CountPasswordHistory(u.ID), 3);
  EXPECT_EQ(*db_->CountPasswordHistory(u.ID + 1), 0);
}

// A relation whose row is gone must leave an empty record with ID 0 rather than fail the read.
// Deleting a configuration or a job leaves the jobs and runs that refer to it in place.
TEST_F(Store, PreloadLeavesMissingRelationsEmpty) {
  User u = AddUser("a@x");
  TransferConfig c = AddConfig("kept", u.ID);
  TransferConfig gone = AddConfig("gone", u.ID);
  Job j1 = AddJob(c.ID, u.ID);
  Job j2 = AddJob(gone.ID, u.ID);
  ASSERT_TRUE(db_->DeleteTransferConfig(gone.ID));
  Job orphan_job = AddJob(c.ID, u.ID);
  const base::Time t = base::Time::Now();
  // The starts are a minute apart, so the newest-first list below is the deleted job's run, then
  // j2's, then j1's.
  AddRun(j1.ID, "completed", t);
  AddRun(j2.ID, "completed", t.AddNanos(kMinute));
  AddRun(orphan_job.ID, "failed", t.AddNanos(2 * kMinute));
  ASSERT_TRUE(db_->DeleteJob(orphan_job.ID));

  auto with = db_->GetJob(j1.ID, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Config.Name, "kept");
  // The flag loads the configuration and nothing else; the user stays empty although its row
  // exists.
  EXPECT_EQ(with->User.ID, 0u);
  auto without = db_->GetJob(j2.ID, true);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->Config.ID, 0u);
  EXPECT_EQ(db_->GetJob(j1.ID)->Config.ID, 0u);

  // kJobConfig fills two levels, the job and that job's configuration. Either may be missing: the
  // first run has no job, the second has a job without a configuration.
  auto recent = db_->ListRecentJobHistories(5, Preload::kJobConfig);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0].Job.ID, 0u);  // its job was deleted
  EXPECT_EQ((*recent)[1].Job.ID, j2.ID);
  EXPECT_EQ((*recent)[1].Job.Config.ID, 0u);
  EXPECT_EQ((*recent)[2].Job.Config.Name, "kept");
  // kJob stops after the first level, so the configuration stays empty even where it exists.
  auto jobs_only = db_->ListRecentJobHistories(5, Preload::kJob);
  ASSERT_TRUE(jobs_only);
  EXPECT_EQ((*jobs_only)[2].Job.ID, j1.ID);
  EXPECT_EQ((*jobs_only)[2].Job.Config.ID, 0u);
}

TEST_F(Store, HistoryPagingSearchAndOwner) {
  User ann = AddUser("ann@x");
  User bob = AddUser("bob@x");
  Job alpha = AddJob(AddConfig("Alpha Backup", ann.ID).ID, ann.ID);
  Job beta = AddJob(AddConfig("beta_sync", ann.ID).ID, ann.ID);
  Job gamma = AddJob(AddConfig("Gamma", bob.ID).ID, bob.ID);
  const base::Time t = base::Time::Now();
  std::vector<uint64_t> ids;
  const char* statuses[] = {"completed", "failed", "completed_with_errors", "running", "completed"};
  for (int i = 0; i < 5; ++i) {
    // Even positions go to alpha and odd ones to beta, so alpha has runs 0, 2 and 4. Starts rise
    // with the position, which makes the newest-first order the reverse of the insertion order.
    ids.push_back(AddRun(i % 2 ? beta.ID : alpha.ID, statuses[i], t.AddNanos(i * kMinute)).ID);
  }
  // Bob's run is the newest of all and has failed. A query that lost its owner condition would
  // show it first, and again in the "fail" case.
  AddRun(gamma.ID, "failed", t.AddNanos(10 * kMinute));

  auto ids_of = [](const std::vector<JobHistory>& runs) {
    std::vector<uint64_t> out;
    for (const auto& r : runs) out.push_back(r.ID);
    return out;
  };
  // A search is matched as a LIKE pattern against the configuration name and the status. "ALPHA"
  // hits the name, "error" only the status of run 2, and "a_s" hits "beta_sync" with the
  // underscore standing for itself. Quotes in the text are plain characters and match nothing.
  struct Case {
    const char* search;
    std::vector<uint64_t> expected;  // newest first
  } cases[] = {
      {"", {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {"fail", {ids[1]}},
      {"error", {ids[2]}},
      {"ALPHA", {ids[4], ids[2], ids[0]}},  // ASCII case ignored
      {"%", {ids[4], ids[3], ids[2], ids[1], ids[0]}},
      {"a_s", {ids[3], ids[1]}},  // "_" is any one character: beta_sync
      {"Gamma", {}},              // another owner's runs never show
      {"x' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    HistoryFilter f{.owner_id = ann.ID, .search = c.search};
    // The count and the page have to apply the same conditions, otherwise a pager would offer
    // pages that do not exist.
    EXPECT_EQ(*db_->CountHistory(f), static_cast<int64_t>(c.expected.size()));
    auto page = db_->ListHistory(f, 0, 10);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(ids_of(*page), c.expected);
  }

  // Newest first the runs are 4, 3, 2, 1, 0. Skipping two and taking two leaves 2 and 1.
  auto second = db_->ListHistory({.owner_id = ann.ID}, 2, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), (std::vector<uint64_t>{ids[2], ids[1]}));
  EXPECT_EQ((*second)[0].Job.Config.Name, "Alpha Backup");
  EXPECT_EQ((*second)[1].Job.Config.Name, "beta_sync");
  EXPECT_TRUE(db_->ListHistory({.owner_id = ann.ID}, 10, 10)->empty());
  // A filter without an owner matches no runs, rather than the runs of all users.
  EXPECT_EQ(*db_->CountHistory({}), 0);
}

TEST_F(Store, HistoryFilters) {
  User ann = AddUser("ann@x");
  Job alpha = AddJob(AddConfig("Alpha", ann.ID).ID, ann.ID);
  Job beta = AddJob(AddConfig("Beta", ann.ID).ID, ann.ID);
  // Only the job's name contains "Nightly", so the search for it proves that job names are
  // searched besides configuration names.
  beta.Name = "Nightly push";
  ASSERT_TRUE(db_->UpdateJob(beta));
  const base::Time t = base::Time::Now();
  // AddRun has no parameter for the number of files, so the run is inserted first and then saved
  // again with the number set.
  auto run = [&](const Job& job, const char* status, int minute, int64_t files) {
    JobHistory h = AddRun(job.ID, status, t.AddNanos(minute * kMinute));
    h.FilesTransferred = files;
    EXPECT_TRUE(db_->SaveJobHistory(h));
    return h.ID;
  };
  // The five runs start at minutes 0 to 4, so newest first they read archive, failed, partial,
  // none, moved.
  const uint64_t moved = run(alpha, "completed", 0, 3);
  const uint64_t none = run(alpha, "completed", 1, 0);
  const uint64_t partial = run(beta, "completed_with_errors", 2, 1);
  const uint64_t failed = run(beta, "failed", 3, 0);
  const uint64_t archive = run(alpha, "completed_with_archive_error", 4, 2);

  // "completed" as a filter means completed with at least one file, and "no_files" means completed
  // with none, although that is not a stored status. Hence both alpha runs are stored as
  // "completed" but land in different results. The failed run also has zero files, yet neither
  // "no_files" nor hide_no_files treats it as an empty one.
  struct Case {
    const char* what;
    // The lower time bound is inclusive and the upper one exclusive: from minute 3 keeps the run
    // that started at minute 3, while until minute 1 keeps just the one from minute 0. Conditions
    // of different kinds must all hold, and several statuses are alternatives.
    HistoryFilter filter;
    std::vector<uint64_t> expected;  // newest first
  } cases[] = {
      {"job name", {.owner_id = ann.ID, .search = "nightly"}, {failed, partial}},
      {"one job", {.owner_id = ann.ID, .job_id = alpha.ID}, {archive, none, moved}},
      {"statuses",
       {.owner_id = ann.ID, .statuses = {"failed", "completed_with_errors"}},
       {failed, partial}},
      {"completed means with files", {.owner_id = ann.ID, .statuses = {"completed"}}, {moved}},
      {"no files", {.owner_id = ann.ID, .statuses = {"no_files"}}, {none}},
      {"hide no files",
       {.owner_id = ann.ID, .hide_no_files = true},
       {archive, failed, partial, moved}},
      {"from", {.owner_id = ann.ID, .from = t.AddNanos(3 * kMinute)}, {archive, failed}},
      {"until", {.owner_id = ann.ID, .until = t.AddNanos(1 * kMinute)}, {moved}},
      {"together",
       {.owner_id = ann.ID,
        .search = "a",
        .job_id = alpha.ID,
        .statuses = {"completed", "completed_with_archive_error"},
        .from = t},
       {archive, moved}},
      {"unknown status", {.owner_id = ann.ID, .statuses = {"x' OR 1=1 --"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(*db_->CountHistory(c.filter), static_cast<int64_t>(c.expected.size()));
    auto page = db_->ListHistory(c.filter, 0, 10);
    ASSERT_TRUE(page) << page.error().message;
    std::vector<uint64_t> got;
    for (const auto& r : *page) got.push_back(r.ID);
    EXPECT_EQ(got, c.expected);
  }
}

// Pages and counts of the history against the plain query over every row,
// on enough runs that every way of reading a page is taken: from the newest
// end, from the oldest, and collecting the few runs of a rare match.
TEST_F(Store, HistoryPagesMatchAPlainScan) {
  User ann = AddUser("ann@x");
  User bob = AddUser("bob@x");
  std::vector<Job> jobs = {
      AddJob(AddConfig("Nightly backup", ann.ID).ID, ann.ID),
      AddJob(AddConfig("night_owl", ann.ID).ID, ann.ID),
      AddJob(AddConfig("Rare", ann.ID).ID, ann.ID),
      AddJob(AddConfig("Orphan", ann.ID).ID, ann.ID),
      AddJob(AddConfig("Bob's nightly", bob.ID).ID, bob.ID),
  };
  const char* statuses[] = {"completed", "failed", "completed_with_errors", "running"};
  const base::Time t0 = base::Time::Now();
  // The rare job takes positions 5 and 204, the only ones below 400 that leave 5 when divided by
  // 199. Positions that leave 2 when divided by 5 go to job 0, which keeps the rare job at exactly
  // two runs.
  for (int i = 0; i < 400; ++i) {
    // Job 2 ("Rare") has two runs; starts repeat (ties), some in UTC.
    const Job& job = i % 199 == 5 ? jobs[2] : jobs[i % 5 == 2 ? 0 : i % 5];
    // Integer division gives three neighbouring runs the same start, so their order depends on the
    // ID alone. Every seventh start is written in UTC, and where local time has an offset, sorting
    // the stored texts would then give a wrong order.
    base::Time start = t0.AddNanos((i / 3) * kMinute);
    if (i % 7 == 0) start = start.Utc();
    AddRun(job.ID, statuses[i % 4], start, i % 4 != 3);
  }
  // A run whose job is gone, and a job whose configuration is gone.
  AddRun(9999, "completed", t0);
  // The runs of "Orphan" still belong to Ann, but there is no configuration name left to match.
  // Searching for "orphan" must therefore find nothing, while an empty search still lists them.
  ASSERT_TRUE(db_->DeleteTransferConfig(jobs[3].ConfigID));

  RawDb raw(path_);
  // The expected answer in its simplest form, with no shortcuts. Outer joins keep runs whose
  // configuration is missing, while the owner condition drops runs whose job is gone. The search
  // text is pasted straight into the SQL, so the list of searches below must not contain a single
  // quote.
  const auto reference = [&](uint64_t owner, const std::string& search, int64_t offset,
                             int64_t limit) {
    std::string sql = fmt::format(
        "SELECT h.id FROM job_histories h LEFT JOIN jobs j ON j.id = h.job_id "
        "LEFT JOIN transfer_configs c ON c.id = j.config_id WHERE j.created_by = {}",
        owner);
    if (!search.empty()) {
      sql += fmt::format(" AND (c.name LIKE '%{0}%' OR h.status LIKE '%{0}%')", search);
    }
    // julianday turns the texts into instants, so local and UTC spellings compare correctly. The
    // ID then settles ties.
    sql += fmt::format(" ORDER BY julianday(h.start_time) DESC, h.id DESC LIMIT {} OFFSET {}",
                       limit, offset);
    std::vector<uint64_t> ids;
    for (const auto& row : raw.Rows(sql)) ids.push_back(std::stoull(row[0]));
    return ids;
  };
  const auto ids_of = [](const std::vector<JobHistory>& runs) {
    std::vector<uint64_t> out;
    for (const auto& r : runs) out.push_back(r.ID);
    return out;
  };
  // The two owners are tried with searches that match everything, a large part, two runs or none,
  // so that common and rare matches are both paged.
  for (uint64_t owner : {ann.ID, bob.ID}) {
    for (const std::string search :
         {"", "night", "NIGHTLY", "night_", "with_e", "rare", "orphan", "%", "zzz"}) {
      SCOPED_TRACE(fmt::format("owner {} search '{}'", owner, search));
      const auto all = reference(owner, search, 0, 100000);
      // Initialises the filter by position, so it relies on the owner and the search text being
      // its first two fields.
      auto n = db_->CountHistory({owner, search});
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, static_cast<int64_t>(all.size()));
      for (int64_t size : {10, 25}) {
        // Goes on for one page beyond the end, so the empty page after the last run is compared
        // too. With two matches and a size of 10 the offsets are 0 and 10.
        for (int64_t offset = 0; offset <= static_cast<int64_t>(all.size()) + size;
             offset += size) {
          auto page = db_->ListHistory({owner, search}, offset, size);
          ASSERT_TRUE(page) << page.error().message;
          EXPECT_EQ(ids_of(*page), reference(owner, search, offset, size)) << "offset " << offset;
        }
      }
    }
    // The recent list for an owner has to agree with the first five rows of that owner's
    // unfiltered history.
    auto recent = db_->ListRecentJobHistories(5, Preload::kNone, owner);
    ASSERT_TRUE(recent);
    EXPECT_EQ(ids_of(*recent), reference(owner, "", 0, 5));
  }
  // Without an owner the list covers all users, so the expected order comes from the run table
  // alone, without a join.
  auto recent = db_->ListRecentJobHistories(5, Preload::kNone);
  ASSERT_TRUE(recent);
  std::vector<uint64_t> newest;
  for (const auto& row :
       raw.Rows("SELECT id FROM job_histories ORDER BY julianday(start_time) DESC, id DESC "
                "LIMIT 5")) {
    newest.push_back(std::stoull(row[0]));
  }
  EXPECT_EQ(ids_of(*recent), newest);
}

// The counts follow every write, the store's own and anyone else's, and a
// file without them gets them on opening.
TEST_F(Store, RunCountsFollowEveryWriter) {
  User u = AddUser("a@x");
  Job j = AddJob(AddConfig("c", u.ID).ID, u.ID);
  Job k = AddJob(AddConfig("d", u.ID).ID, u.ID);
  JobHistory run = AddRun(j.ID, "running", base::Time::Now(), false);
  AddRun(k.ID, "failed", base::Time::Now());
  run.Status = "completed";
  // The status change has to take one from "running" and add one to "completed" for the same job.
  ASSERT_TRUE(db_->SaveJobHistory(run));
  RawDb raw(path_);
  // This insert and the update after it bypass the store. The counts can follow because triggers
  // in the database file maintain them. The update moves a run to another job, so the counts of
  // both jobs change.
  raw.Exec("INSERT INTO job_histories (job_id, start_time, status) VALUES (" +
           std::to_string(k.ID) + ", '2025-01-01 00:00:00+00:00', 'completed')");
  raw.Exec("UPDATE job_histories SET job_id = " + std::to_string(k.ID) +
           " WHERE id = " + std::to_string(run.ID));
  // Leaves out zero counts: a row may stay behind at 0 after its last run is deleted, whereas the
  // grouped query below has no row for an empty group.
  const auto counted = [&] {
    return raw.Rows(
        "SELECT job_id, status, runs FROM job_history_counts WHERE runs > 0 "
        "ORDER BY job_id, status");
  };
  const auto truth = [&] {
    return raw.Rows(
        "SELECT job_id, status, count(*) FROM job_histories "
        "GROUP BY job_id, status ORDER BY job_id, status");
  };
  EXPECT_EQ(counted(), truth());
  // The two are the saved run and the one inserted by hand. Both now belong to job k, whose owner
  // is the same user.
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"completed"}), 2);
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"completed"}, u.ID), 2);
  raw.Exec("DELETE FROM job_histories WHERE status = 'failed'");
  EXPECT_EQ(counted(), truth());
  EXPECT_EQ(*db_->CountJobHistories(), 2);

  // An older file: no counts; opening it counts its runs.
  ASSERT_TRUE(db_->Close());
  // Removes the triggers and the table to imitate a file without counts. The insert that follows
  // is therefore not counted by anything until the store is opened again.
  raw.Exec(
      "DROP TRIGGER job_history_counts_insert; DROP TRIGGER job_history_counts_delete; "
      "DROP TRIGGER job_history_counts_update; DROP TABLE job_history_counts");
  raw.Exec("INSERT INTO job_histories (job_id, start_time, status) VALUES (" +
           std::to_string(j.ID) + ", '2025-01-01 00:00:00+00:00', 'failed')");
  auto again = Initialize(path_);
  ASSERT_TRUE(again) << again.error().message;
  db_ = *again;
  EXPECT_EQ(counted(), truth());
  // Two runs were left before closing and one was added while the triggers were gone.
  EXPECT_EQ(*db_->CountJobHistories(), 3);
  // Counts written by hand are put right on request (a restore does this).
  raw.Exec("UPDATE job_history_counts SET runs = 1000");
  ASSERT_TRUE(db_->RebuildRunCounts());
  EXPECT_EQ(counted(), truth());
  // Clearing empties both, and the counts go on following afterwards.
  ASSERT_TRUE(db_->ClearJobHistory());
  EXPECT_TRUE(raw.Rows("SELECT * FROM job_history_counts").empty());
  AddRun(j.ID, "failed", base::Time::Now());
  raw.Exec("DELETE FROM job_histories");
  // Deleting the runs from outside leaves the count row at 0, while ClearJobHistory above removed
  // the rows altogether.
  EXPECT_EQ(raw.One("SELECT runs FROM job_history_counts"), "0");
}

TEST_F(Store, RunCounts) {
  User u = AddUser("a@x");
  Job j = AddJob(AddConfig("c", u.ID).ID, u.ID);
  const base::Time now = base::Time::Now();
  AddRun(j.ID, "running", now, false);
  AddRun(j.ID, "running", now, true);  // closed by someone: not active
  AddRun(j.ID, "completed", now);
  // Starts 48 hours back and ends a minute later. It counts by status but lies far outside the
  // time windows below.
  AddRun(j.ID, "completed", now.AddNanos(-48 * 60 * kMinute));
  AddRun(j.ID, "failed", now);
  AddRun(j.ID, "completed_with_errors", now);
  EXPECT_EQ(*db_->CountJobHistories(), 6);
  EXPECT_EQ(*db_->CountActiveRuns(), 1);
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"completed"}), 2);
  // One failed run and one with errors make 2; a status no run has adds nothing.
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"failed", "completed_with_errors", "nope"}), 2);
  // An empty list of statuses means none, not all.
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({}), 0);
  // The window applies to the end time. The recent completed run ended one minute after now and
  // falls inside, the old one does not.
  EXPECT_EQ(*db_->CountJobHistoriesEndedBetween("completed", now.AddNanos(-60 * kMinute),
                                                now.AddNanos(60 * kMinute)),
            1);
  // The instant counts, not the text: bounds written in UTC match too.
  EXPECT_EQ(
      *db_->CountJobHistoriesEndedBetween("completed", now.Utc(), now.AddNanos(2 * kMinute).Utc()),
      1);

  // Closes only runs that are still open, so it reports 1: the "running" row that already has an
  // end time is left alone. The failed count rises from 1 to 2.
  auto closed = db_->FailRunningJobHistories(now, "server stopped");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1);
  EXPECT_EQ(*db_->CountActiveRuns(), 0);
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"failed"}), 2);
  ASSERT_TRUE(db_->ClearJobHistory());
  EXPECT_EQ(*db_->CountJobHistories(), 0);
  // SQLite refuses VACUUM inside a transaction, so this would also fail if an earlier call had
  // left one open on the same connection.
  ASSERT_TRUE(db_->Vacuum());
}

// The files of a run: inserted, updated in place, paged by id, counted by
// status, and cleared with the history.
TEST_F(Store, RunFilesSavePageCountAndClear) {
  User u = AddUser("a@x");
  Job j = AddJob(AddConfig("c", u.ID).ID, u.ID);
  // AddJob sets neither field, so these are defaults: no retries and a delay of 30 seconds.
  EXPECT_EQ(j.Retries, 0);
  EXPECT_EQ(j.RetryDelaySeconds, 30);
  JobHistory run = AddRun(j.ID, "running", base::Time::Now(), false);
  JobHistory other = AddRun(j.ID, "completed", base::Time::Now());
  const std::string_view statuses[] = {kFileMoved, kFileFailed, kFileMoved, kFileSkipped,
                                       kFileMoved};
  std::vector<JobRunFile> saved;
  for (size_t i = 0; i < std::size(statuses); ++i) {
    JobRunFile f;
    f.JobHistoryID = run.ID;
    f.SourceName = fmt::format("f{}.csv", i);
    f.OutputName = fmt::format("out/f{}.csv", i);
    f.Size = 10 * static_cast<int64_t>(i);
    f.Status = std::string(statuses[i]);
    f.StartedAt = base::Time::Now();
    // The record has no ID yet, so the save inserts it and writes the new ID back. The later retry
    // depends on that ID.
    ASSERT_TRUE(db_->SaveJobRunFile(f));
    EXPECT_NE(f.ID, 0u);
    EXPECT_EQ(f.Attempts, 1);  // the default
    saved.push_back(f);
  }
  // A file of another run, present so that a list or count that forgot to filter by run would be
  // caught.
  JobRunFile elsewhere;
  elsewhere.JobHistoryID = other.ID;
  elsewhere.SourceName = "x";
  elsewhere.Status = std::string(kFileMoved);
  ASSERT_TRUE(db_->SaveJobRunFile(elsewhere));

  // A retry updates the same row.
  JobRunFile& retried = saved[1];
  const uint64_t id = retried.ID;
  retried.Status = std::string(kFileMoved);
  retried.Error = "";
  retried.Attempts = 2;
  retried.BytesTransferred = 10;
  retried.Archived = true;
  retried.ArchiveError = "archive: denied";
  retried.EndedAt = base::Time::Now();
  ASSERT_TRUE(db_->SaveJobRunFile(retried));
  EXPECT_EQ(retried.ID, id);

  // Skipping one file and taking two gives f1 and f2. Pages go by ID, so the row updated last
  // keeps its place in the list.
  auto page = db_->ListJobRunFiles(run.ID, 1, 2);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, id);
  EXPECT_EQ((*page)[0].SourceName, "f1.csv");
  EXPECT_EQ((*page)[0].OutputName, "out/f1.csv");
  EXPECT_EQ((*page)[0].Status, "moved");
  EXPECT_EQ((*page)[0].Attempts, 2);
  EXPECT_EQ((*page)[0].BytesTransferred, 10);
  EXPECT_TRUE((*page)[0].Archived);
  EXPECT_EQ((*page)[0].ArchiveError, "archive: denied");
  EXPECT_TRUE((*page)[0].EndedAt.has_value());
  EXPECT_EQ((*page)[1].SourceName, "f2.csv");
  EXPECT_EQ(db_->ListJobRunFiles(run.ID, 0, 100)->size(), 5u);
  EXPECT_TRUE(db_->ListJobRunFiles(run.ID, 5, 100)->empty());

  auto counts = db_->CountJobRunFiles(run.ID);
  ASSERT_TRUE(counts);
  // Three files were moved at first, and the retried one makes four. The failure it replaced is no
  // longer counted, and the skipped file stays at one.
  EXPECT_EQ(counts->total, 5);
  EXPECT_EQ(counts->moved, 4);
  EXPECT_EQ(counts->failed, 0);
  EXPECT_EQ(counts->skipped, 1);
  EXPECT_EQ(db_->CountJobRunFiles(999)->total, 0);

  ASSERT_TRUE(db_->ClearJobHistory());
  EXPECT_EQ(db_->CountJobRunFiles(run.ID)->total, 0);
  EXPECT_EQ(db_->CountJobRunFiles(other.ID)->total, 0);
}

TEST_F(Store, EncodingsOnDisk) {
  User u = AddUser("a@x");
  Job j = AddJob(AddConfig("c", u.ID).ID, u.ID);
  JobHistory h = AddRun(j.ID, "running", base::Time::Now(), false);
  // 42'100'000 nanoseconds are .0421 seconds; the stored text drops the trailing zeros. The
  // expected texts need a local zone one hour ahead of UTC in March and two hours in July.
  h.EndTime = base::Time::LocalFromUnix(1741409463, 42'100'000);  // 2025-03-08 04:51:03.0421Z
  h.FilesTransferred = 3;
  h.ErrorMessage = "";
  ASSERT_TRUE(db_->SaveJobHistory(h));
  ASSERT_TRUE(db_->SetJobLastRun(j.ID, base::Time::LocalFromUnix(1751364000)));

  RawDb raw(path_);
  EXPECT_THAT(raw.Rows("SELECT end_time, files_transferred, bytes_transferred, "
                       "typeof(error_message), error_message FROM job_histories"),
              ElementsAre(ElementsAre("2025-03-08 05:51:03.0421+01:00", "3", "0", "text", "")));
  EXPECT_EQ(raw.One("SELECT last_run FROM jobs"), "2025-07-01 12:00:00+02:00");

  // Rows written by other tools in other spellings read back as the same instants.
  raw.Exec(
      "UPDATE job_histories SET start_time = '2025-03-08T04:51:03Z', "
      "end_time = '2025-03-08 05:51:03.0421+01:00'");
  // Three more spellings: Unix seconds as a number, a date alone, and a truth value as text. The
  // date alone is read as midnight UTC, which is 17463 seconds (4:51:03) before the other instant.
  raw.Exec("UPDATE jobs SET last_run = 1741409463, next_run = '2025-03-08', enabled = 'true'");
  auto run = db_->GetJobHistory(h.ID);
  ASSERT_TRUE(run) << run.error().message;
  // The offset written in the text is kept along with the instant: "Z" gives 0 and "+01:00" gives
  // 3600 seconds.
  EXPECT_EQ(run->StartTime.unix_sec, 1741409463);
  EXPECT_EQ(run->StartTime.offset, 0);
  EXPECT_EQ(run->EndTime->unix_sec, 1741409463);
  EXPECT_EQ(run->EndTime->offset, 3600);
  auto job = db_->GetJob(j.ID);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->LastRun->unix_sec, 1741409463);
  EXPECT_EQ(job->NextRun->unix_sec, 1741392000);
  EXPECT_TRUE(job->Enabled);

  raw.Exec("UPDATE job_histories SET end_time = 'soon'");
  auto bad = db_->GetJobHistory(h.ID);
  ASSERT_FALSE(bad);
  // The message names the table, the column and the offending text, so a bad row can be found from
  // the log line alone.
  EXPECT_EQ(bad.error().message,
            "reading job_histories.end_time: cannot read \"soon\" as a point in time");
}

// Eight threads with five failures each reach the limit of 40 exactly. A single lost update would
// leave the number at 39 or less and the account unlocked.
TEST_F(Store, FailedSignInsCountAtomically) {
  User u = AddUser("a@x");
  const base::Time at = base::Time::Now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(db_->RecordFailedLogin(u.ID, 40, at));
    });
  }
  for (auto& t : threads) t.join();
  auto back = db_->GetUserByID(u.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FailedLoginAttempts, 40);
  EXPECT_TRUE(back->AccountLocked);
  ASSERT_TRUE(back->LastFailedLogin);
  EXPECT_TRUE(back->LastFailedLogin->Equal(at));
  // Reaching the limit sets the locked flag only; no end of the lockout is recorded.
  EXPECT_FALSE(back->LockoutUntil);

  User v = AddUser("b@x");
  // The call returns the new number of failures. With a limit of 5 the fourth failure leaves the
  // account open and the fifth locks it.
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(*db_->RecordFailedLogin(v.ID, 5, at), k);
  EXPECT_FALSE(db_->GetUserByID(v.ID)->AccountLocked);
  EXPECT_EQ(*db_->RecordFailedLogin(v.ID, 5, at), 5);
  EXPECT_TRUE(db_->GetUserByID(v.ID)->AccountLocked);
  EXPECT_EQ(db_->RecordFailedLogin(999, 5, at).error().message, "record not found");

  // Clearing resets the number, the lock and the time of the last failure together.
  ASSERT_TRUE(db_->ClearFailedLogins(v.ID));
  back = db_->GetUserByID(v.ID);
  EXPECT_EQ(back->FailedLoginAttempts, 0);
  EXPECT_FALSE(back->AccountLocked);
  EXPECT_FALSE(back->LastFailedLogin);
}

TEST_F(Store, InvalidatingResetTokensEndsEveryUnusedOne) {
  User u = AddUser("a@x");
  User other = AddUser("b@x");
  const base::Time later = base::Time::Now().AddNanos(15 * kMinute);
  ASSERT_TRUE(db_->CreatePasswordResetToken(u.ID, "first", later));
  ASSERT_TRUE(db_->CreatePasswordResetToken(u.ID, "second", later));
  ASSERT_TRUE(db_->CreatePasswordResetToken(other.ID, "theirs", later));
  // Ends the tokens of one user even though they have not expired. The other user's token must go
  // on working.
  ASSERT_TRUE(db_->InvalidatePasswordResetTokens(u.ID));
  EXPECT_FALSE(db_->GetPasswordResetToken("first"));
  EXPECT_FALSE(db_->GetPasswordResetToken("second"));
  EXPECT_TRUE(db_->GetPasswordResetToken("theirs"));
}

TEST_F(Store, ManyThreadsWriteTogether) {
  User u = AddUser("a@x");
  Job j = AddJob(AddConfig("c", u.ID).ID, u.ID);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        JobHistory h;
        h.JobID = j.ID;
        h.Status = "running";
        h.StartTime = base::Time::Now();
        // Counts each failure but reports just the first, so that one fault shared by many threads
        // does not flood the output.
        auto fail = [&](const base::Error& e) {
          if (failures++ == 0) ADD_FAILURE() << e.message;
        };
        if (auto st = db_->CreateJobHistory(h); !st) fail(st.error());
        // The insert wrote the ID into h, so this save turns the same row from "running" to
        // "completed". That gives 24 * 20 = 480 completed runs in the end.
        h.Status = "completed";
        if (auto st = db_->SaveJobHistory(h); !st) fail(st.error());
        if (auto st = db_->SetJobLastRun(j.ID, h.StartTime); !st) fail(st.error());
        if (auto n = db_->CountHistory({.owner_id = u.ID, .search = "comp"}); !n) fail(n.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->CountJobHistoriesByStatus({"completed"}), 24 * 20);
}

TEST_F(Store, ReadsGoOnWhileAnotherProcessWrites) {
  AddUser("a@x");
  // Another connection (as another process would) writes and keeps its
  // transaction open: with the log, readers see the last commit at once.
  RawDb other(path_);
  EXPECT_EQ(other.One("PRAGMA journal_mode"), "wal");
  // In write-ahead-log mode even an exclusive transaction does not shut out readers. With a
  // rollback journal the reads below would run into the lock.
  other.Exec("BEGIN EXCLUSIVE");
  other.Exec("INSERT INTO users (email, password_hash) VALUES ('b@x', 'h')");
  auto n = db_->CountUsers();
  ASSERT_TRUE(n) << n.error().message;
  // The other connection's insert is not committed yet, so it must not show.
  EXPECT_EQ(*n, 1);
  auto user = db_->GetUserByEmail("a@x");
  EXPECT_TRUE(user) << user.error().message;
  other.Exec("COMMIT");
  EXPECT_EQ(*db_->CountUsers(), 2);
}

TEST_F(Store, WritersShareOneDeadline) {
  User u = AddUser("a@x");
  RawDb other(path_);
  // Takes the write lock at once instead of at the first write, so the store's writers are blocked
  // from the start.
  other.Exec("BEGIN IMMEDIATE");
  // Four writers in line behind a lock that never goes: each gives up when
  // the one busy timeout has passed since it asked, not after its turn came
  // and a timeout of its own on top.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> locked{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto st = db_->ClearFailedLogins(u.ID);
      if (!st && st.error().message == "database is locked") ++locked;
    });
  }
  for (auto& t : threads) t.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(locked.load(), 4);
  // Four timeouts served one after another would take at least four times the limit. Twice the
  // limit leaves room for a slow machine and still tells the two cases apart.
  EXPECT_LT(waited, std::chrono::milliseconds(2 * kBusyTimeoutMs));
  other.Exec("ROLLBACK");
  // The writer is free again for the next call.
  EXPECT_TRUE(db_->ClearFailedLogins(u.ID));
}

TEST_F(Store, BackupIsAWholeDatabase) {
  AddUser("a@x");
  const std::string dest = dir_ / "backups/copy.db";
  // The target directory has to exist beforehand: BackupTo does not create it, as the last check
  // of this test shows.
  std::filesystem::create_directories(dir_ / "backups");
  ASSERT_TRUE(db_->BackupTo(dest));
  // No unfinished file under the temporary name may be left once the backup has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dest + ".partial"));
  // It holds password hashes, as the store does.
  for (const std::string& file : {dest, path_}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, so the check is for reading and
    // writing by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // One file that stands alone: no log of its own to carry along.
  EXPECT_FALSE(std::filesystem::exists(dest + "-wal"));
  RawDb raw(dest);
  // The copy uses a rollback journal although the store itself runs with a write-ahead log, which
  // is why the single file is complete.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw.One("SELECT email FROM users"), "a@x");
  EXPECT_EQ(raw.One("PRAGMA quick_check"), "ok");
  EXPECT_FALSE(db_->BackupTo(dir_ / "missing/dir/copy.db"));
}

TEST_F(Store, AnOlderReadableStoreIsMadePrivate) {
  ASSERT_TRUE(db_->Close());
  // Loosens the mode while the store is closed, so that only the next opening can put it right.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto again = Initialize(path_);
  ASSERT_TRUE(again) << again.error().message;
  db_ = *again;
  AddUser("a@x");  // writes a journal, which takes the file's mode
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, ListsReadErrorTextsCutShort) {
  User ann = AddUser("ann@x");
  Job job = AddJob(AddConfig("Alpha", ann.ID).ID, ann.ID);
  // Two-byte characters: the cut counts characters and never splits one.
  std::string text;
  // Each character takes two bytes in UTF-8, so a limit counted in bytes would cut at half the
  // expected length.
  for (int64_t i = 0; i < 3 * kShownErrorChars; ++i) text += "\xC3\xA9";
  JobHistory run = AddRun(job.ID, "failed", base::Time::Now());
  run.ErrorMessage = text;
  ASSERT_TRUE(db_->SaveJobHistory(run));
  JobHistory small = AddRun(job.ID, "failed", base::Time::Now().AddNanos(-kMinute));
  // substr counts bytes, so twice the limit gives exactly that many characters. A text of this
  // length must come back whole and without an ellipsis.
  small.ErrorMessage = text.substr(0, 2 * kListedErrorChars);  // exactly the limit
  ASSERT_TRUE(db_->SaveJobHistory(small));

  const auto cut = [&](int64_t chars) { return text.substr(0, 2 * chars) + "\u2026"; };
  auto recent = db_->ListRecentJobHistories(5, Preload::kNone);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].ErrorMessage, cut(kListedErrorChars));
  EXPECT_EQ((*recent)[1].ErrorMessage, small.ErrorMessage);
  auto page = db_->ListHistory({.owner_id = ann.ID, .search = ""}, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ErrorMessage, cut(kListedErrorChars));
  // The single-run read takes its own limit. Without one, as further down, it returns the text in
  // full.
  auto shown = db_->GetJobHistory(run.ID, kShownErrorChars);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->ErrorMessage, cut(kShownErrorChars));
  EXPECT_EQ(shown->Status, "failed");
  EXPECT_FALSE(db_->GetJobHistory(run.ID + 100, kShownErrorChars));
  auto whole = db_->GetJobHistory(run.ID);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ErrorMessage, text);
}

TEST_F(Store, ClosedHandleFailsCleanlyAndReopens) {
  User u = AddUser("a@x");
  ASSERT_TRUE(db_->Close());
  EXPECT_TRUE(db_->IsClosed());
  EXPECT_EQ(db_->GetUserByID(u.ID).error().message, "sql: database is closed");
  EXPECT_EQ(db_->CountUsers().error().message, "sql: database is closed");
  User v;
  v.Email = "b@x";
  EXPECT_EQ(db_->CreateUser(v).error().message, "sql: database is closed");
  // The callback would report success, so the failure can only come from the closed handle.
  EXPECT_FALSE(db_->WithConnection([](sqlite3*) -> base::Status { return {}; }));
  EXPECT_TRUE(db_->Close());  // closing twice is harmless

  // The new handle is kept apart from db_, so the test has to close it itself.
  auto reopened = Initialize(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->GetUserByID(u.ID)->Email, "a@x");
  ASSERT_TRUE((*reopened)->Close());
}

// Readers keep calling while the handle is closed. A call must either finish normally or report
// the closed database; anything else lands in the third counter and fails the test.
TEST_F(Store, CloseWaitsForCallsInFlight) {
  AddUser("a@x");
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = db_->ListUsers();
        if (r) {
          ++ok;
        } else if (r.error().message == kDatabaseClosed) {
          ++closed;
        } else {
          ++other;
        }
      }
    });
  }
  while (ok < 50) std::this_thread::yield();
  // Called after at least 50 successful reads, so the readers are known to be busy. Close returns
  // once the calls in progress have finished.
  ASSERT_TRUE(db_->Close());
  // Nothing of the pool is open any more: the file can be replaced safely.
  ASSERT_TRUE(std::filesystem::remove(path_));
  // Set only after closing, so that threads still looping run into the closed handle and the last
  // check has something to count.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(closed.load(), 0);
}

// The generation keys kept pages: it must move on every commit, ours or
// another process's, stay while nothing is written, and never repeat across
// stores.
TEST_F(Store, GenerationMovesOnEveryCommitAndOnlyThen) {
  auto g0 = db_->Generation();
  ASSERT_TRUE(g0) << g0.error().message;
  EXPECT_EQ(*db_->Generation(), *g0);
  (void)db_->CountJobHistories();  // a read changes nothing
  EXPECT_EQ(*db_->Generation(), *g0);

  const User u = AddUser("gen@example.test");
  auto g1 = db_->Generation();
  EXPECT_NE(*g1, *g0);
  EXPECT_EQ(*db_->Generation(), *g1);

  // Another connection, as the sqlite3 shell or a second server would write.
  RawDb raw(path_);
  raw.Exec(fmt::format("UPDATE users SET theme = 'dark' WHERE id = {}", u.ID));
  auto g2 = db_->Generation();
  EXPECT_NE(*g2, *g1);
  // Compared with the first number as well, so that a value that merely switches between two
  // states would not pass.
  EXPECT_NE(*g2, *g0);

  // Readers that are busy elsewhere come back having missed nothing: hold
  // several readers at once so that more than one is opened, then write.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      for (int k = 0; k < 20; ++k) (void)db_->ListJobNamesByOwner(1);
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t before = *db_->Generation();
  AddConfig("after", u.ID);
  // Asks several times because different readers may answer. One that had not noticed the last
  // commit would still give the old number.
  for (int i = 0; i < 8; ++i) EXPECT_NE(*db_->Generation(), before);

  TempDir other_dir;
  auto other = Initialize(other_dir / "data/ferrix.db");
  ASSERT_TRUE(other);
  // Two stores with similar histories must still differ, or a page kept for one could be served
  // for the other.
  EXPECT_NE(*(*other)->Generation(), *db_->Generation());
  (void)(*other)->Close();
  (void)db_->Close();
  EXPECT_FALSE(db_->Generation());
}

// For an I/O thread: the generation without any wait, or nothing: nothing
// when no reader is idle (none is opened there either) or the pool is
// closed; otherwise the number Generation gives, moved by any commit.
TEST_F(Store, TryGenerationNeverWaits) {
  // A pool of its own on the same file, limited to one reader, so that the test controls when a
  // reader is idle.
  auto pool = Pool::Open(path_, 1);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_FALSE((*pool)->TryGeneration()) << "no reader is open yet";
  uint64_t read = 0;
  {
    // The lease ends with this block and gives the reader back. The check inside it needs the
    // reader to be out, the one after the block needs it idle.
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease);
    read = *(*lease)->Generation();
    EXPECT_FALSE((*pool)->TryGeneration()) << "the one reader is lent";
  }
  EXPECT_EQ((*pool)->TryGeneration(), read);
  RawDb other(path_);
  other.Exec("CREATE TABLE probe (x INTEGER)");
  const auto after = (*pool)->TryGeneration();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, read) << "another connection's commit is seen";
  EXPECT_EQ((*pool)->TryGeneration(), after);
  (*pool)->Close();
  EXPECT_FALSE((*pool)->TryGeneration());
}

TEST_F(Store, NamesOnlyReadsMatchTheFullRecords) {
  const User u = AddUser("names@example.test");
  // Quotes and a two-byte character in the name show whether the shorter read passes names through
  // unchanged.
  const TransferConfig cfg = AddConfig("Config \"quoted\" \xC3\xA9", u.ID);
  Job named = AddJob(cfg.ID, u.ID);
  Job unnamed;
  unnamed.ConfigID = cfg.ID;
  unnamed.Schedule = "0 * * * * *";
  unnamed.CreatedBy = u.ID;
  ASSERT_TRUE(db_->CreateJob(unnamed));
  Job orphan = AddJob(cfg.ID + 1000, u.ID);  // its configuration is gone
  AddJob(cfg.ID, u.ID + 1);                  // someone else's
  const base::Time t0 = base::Time::Now();
  AddRun(named.ID, "completed", t0);
  AddRun(unnamed.ID, "failed", t0.AddNanos(kMinute));
  AddRun(orphan.ID, "completed", t0.AddNanos(2 * kMinute));

  // The short list must have the same jobs in the same order as the full one, including the job
  // without a name and the one whose configuration is missing.
  auto names = db_->ListJobNamesByOwner(u.ID);
  ASSERT_TRUE(names);
  auto full = db_->ListJobsByOwner(u.ID, /*with_config=*/true);
  ASSERT_EQ(names->size(), full->size());
  for (size_t i = 0; i < full->size(); ++i) {
    EXPECT_EQ((*names)[i].ID, (*full)[i].ID);
    EXPECT_EQ((*names)[i].Name, (*full)[i].Name);
    EXPECT_EQ((*names)[i].ConfigName, (*full)[i].Config.Name);
  }

  HistoryFilter f{.owner_id = u.ID};
  // Passes the total in from CountHistory and loads names only. Neither may change which runs come
  // back or their order, which the comparison with the plain call checks.
  auto lean = db_->ListHistory(f, 0, 10, Preload::kNames, db_->CountHistory(f).value());
  auto whole = db_->ListHistory(f, 0, 10);
  ASSERT_TRUE(lean && whole);
  ASSERT_EQ(lean->size(), 3u);
  ASSERT_EQ(lean->size(), whole->size());
  for (size_t i = 0; i < whole->size(); ++i) {
    EXPECT_EQ((*lean)[i].ID, (*whole)[i].ID);
    EXPECT_EQ((*lean)[i].Status, (*whole)[i].Status);
    EXPECT_EQ((*lean)[i].Job.ID, (*whole)[i].Job.ID);
    EXPECT_EQ((*lean)[i].Job.Name, (*whole)[i].Job.Name);
    EXPECT_EQ((*lean)[i].Job.Config.Name, (*whole)[i].Job.Config.Name);
  }
  auto recent = db_->ListRecentJobHistories(5, Preload::kNames, u.ID);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  // The orphan's run starts last and so comes first; its missing configuration gives an empty
  // name, not an error.
  EXPECT_EQ(recent->front().Job.Config.Name, "");  // the orphan's, newest
  EXPECT_EQ(recent->back().Job.Config.Name, cfg.Name);
}

TEST_F(Store, SessionFactsAreTheAccountsOwnFields) {
  User u = AddUser("facts@example.test");
  u.IsAdmin = true;
  u.MustChangePassword = true;
  ASSERT_TRUE(db_->SaveUser(u));
  // Raises the version from 0 to 1, so the comparison below does not merely match two untouched
  // defaults.
  ASSERT_TRUE(db_->BumpTokenVersion(u.ID));
  auto full = db_->GetUserByID(u.ID);
  auto facts = db_->GetSessionFacts(u.ID);
  ASSERT_TRUE(full && facts);
  EXPECT_EQ(facts->TokenVersion, full->TokenVersion);
  EXPECT_EQ(facts->TokenVersion, 1);
  EXPECT_TRUE(facts->IsAdmin);
  EXPECT_TRUE(facts->MustChangePassword);

  auto missing = db_->GetSessionFacts(u.ID + 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorCode::kNotFound));

  // Values written by other programs read by the record's own rules.
  RawDb raw(path_);
  // NULL reads as version 0 and the text 'false' as false. Treating any text that is not empty as
  // true would make this user an administrator.
  raw.Exec(fmt::format(
      "UPDATE users SET token_version = NULL, is_admin = 'false', must_change_password = 0 "
      "WHERE id = {}",
      u.ID));
  facts = db_->GetSessionFacts(u.ID);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->TokenVersion, 0);
  EXPECT_FALSE(facts->IsAdmin);
  EXPECT_FALSE(facts->MustChangePassword);
  // A text that is no truth value fails both reads. Neither of them settles for a guess about
  // administrator rights.
  raw.Exec(fmt::format("UPDATE users SET is_admin = 'maybe' WHERE id = {}", u.ID));
  EXPECT_FALSE(db_->GetSessionFacts(u.ID));
  EXPECT_FALSE(db_->GetUserByID(u.ID));
}

}  // namespace
}  // namespace ferrix::db
