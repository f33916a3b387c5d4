// The job routes through the real router, guards, store and scheduler: answers,
// statuses, ownership, and that the scheduler follows every change.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/token.h"
#include "components/format.h"
#include "components/html.h"
#include "components/job_form.h"
#include "db/db.h"
#include "http/router.h"
#include "http/testing.h"
#include "scheduler/scheduler.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"
#include "web/handlers/session_test_support.h"

namespace ferrix::web::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fixture's constructor hands this to the handlers under test and As signs tokens with it, so
// both sides must use the same value for a request to count as signed in.
constexpr char kSecret[] = "job-handler-test-secret";

// The account values that go into a login token, kept from AddUser so that As can sign any of the
// three users in without reading the account again.
struct Caller {
  uint64_t id;
  std::string email;
  bool admin;
};

// Every test starts with three accounts owning one configuration each, under distinct names, so
// that a page or a refusal can be tied to one owner. Jobs get in either through the routes with Do
// or straight into the store with AddJob, and the tests then compare the answer, the stored row
// and the scheduler's entry.
class JobHandlersTest : public testing::HandlerTest {
 protected:
  // Runs write the transfer tool's files relative to the working directory.
  JobHandlersTest()
      : HandlerTest(
            kSecret,
            {.work_in_dir = true, .scheduler = true, .db_file = "ferrix.db", .local_roots = {}}) {}

  void SetUp() override {
    HandlerTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // accounts would be added to a fixture that is not ready.
    if (HasFatalFailure()) return;
    admin_ = AddUser("admin@ferrix.test", true);
    alice_ = AddUser("alice@ferrix.test", false);
    bob_ = AddUser("bob@ferrix.test", false);

    // These names matter beyond setup: a job posted with an empty name is expected to become
    // "Alice nightly", and the page tests search for all three.
    alice_config_ = AddConfig("Alice nightly", alice_.id);
    bob_config_ = AddConfig("Bob hourly", bob_.id);
    admin_config_ = AddConfig("Admin weekly", admin_.id);
  }

  void TearDown() override {
    // Must come before the base teardown, since a run started through the run route outlives its
    // response and still needs the store and the working directory. GoogleTest calls TearDown even
    // when SetUp failed.
    WaitForRunsToEnd();
    HandlerTest::TearDown();
  }

  Caller AddUser(const std::string& email, bool admin) {
    // The hash only fills the column. No test here posts a password, because As builds the session
    // from a token.
    const db::User u =
        AddAccount(email, admin, "$2a$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY");
    return Caller{u.ID, email, admin};
  }

  uint64_t AddConfig(const std::string& name, uint64_t owner) {
    // Source and destination both lie under the test's own directory, so a run started by a test
    // stays inside it. The id is read from the same object after the insert, which fills it in.
    db::TransferConfig c;
    c.Name = name;
    c.SourceType = "local";
    c.SourcePath = (dir_ / "src").string();
    c.DestinationType = "local";
    c.DestinationPath = (dir_ / "dst").string();
    c.FilePattern = "*";
    c.CreatedBy = owner;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(handlers_.DB->CreateTransferConfig(c));
    return c.ID;
  }

  // A job stored directly, bypassing the handlers (and the scheduler).
  uint64_t AddJob(const std::string& name, uint64_t config_id, uint64_t owner, bool enabled = true,
                  const std::string& schedule = "0 0 3 * * *") {
    // The default schedule has six fields, seconds first, so "0 0 3 * * *" means 03:00:00 each
    // day. The scheduler has no entry for the new row until a test passes it to ScheduleJob or a
    // route does so.
    db::Job j;
    j.Name = name;
    j.ConfigID = config_id;
    j.Schedule = schedule;
    j.Enabled = enabled;
    j.CreatedBy = owner;
    EXPECT_TRUE(handlers_.DB->CreateJob(j));
    return j.ID;
  }

  // A fresh token is made for each request, so callers can alternate within a test without one
  // session leaking into the next.
  http::TestRequest As(const Caller& who, std::string method, std::string target) {
    auto token = auth::GenerateLoginToken(who.id, who.email, who.admin, 0, kSecret);
    EXPECT_TRUE(token);
    http::TestRequest r = Request(std::move(method), std::move(target));
    testing::WithSession(r, *token, kSecret);
    return r;
  }

  http::TestResponse Do(const Caller& who, std::string method, std::string target,
                        const http::FormFields& form = {}) {
    auto r = As(who, std::move(method), std::move(target));
    // An empty form leaves the request without form data, which is what the GET, DELETE and run
    // calls need. A test therefore cannot use Do to send a form that is present but has no fields.
    if (!form.empty()) r.WithForm(form);
    return http::Perform(router_, std::move(r));
  }

  // Reads the row anew on each call, so a test sees what was stored and not an earlier copy. A
  // missing job fails the test but yields a blank one, letting the remaining checks run.
  db::Job Job(uint64_t id) {
    auto j = handlers_.DB->GetJob(id);
    EXPECT_TRUE(j) << "job " << id;
    return j ? *j : db::Job{};
  }

  int64_t JobCount() {
    auto n = handlers_.DB->CountJobs();
    // A failed count becomes -1, a value no real count can have.
    return n ? *n : -1;
  }

  // Looks through the jobs of all owners and matches the name exactly, so an empty result shows
  // that nothing was stored under that name for anyone.
  std::vector<db::Job> JobsNamed(const std::string& name) {
    std::vector<db::Job> out;
    auto jobs = handlers_.DB->ListJobs();
    EXPECT_TRUE(jobs);
    for (auto& j : jobs.value()) {
      if (j.Name == name) out.push_back(j);
    }
    return out;
  }

  // Runs started by a test go on in the background; let them close their rows.
  void WaitForRunsToEnd() {
    // Waits at most 300 times 50 ms, about 15 seconds, then gives up without failing the test. A
    // null store, as after a failed setup, counts as no active runs and ends the wait at once,
    // while a failed count is simply tried again.
    for (int i = 0; i < 300; ++i) {
      auto running = handlers_.DB ? handlers_.DB->CountActiveRuns() : base::Result<int64_t>(0);
      if (running && *running == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Filled by SetUp. The ids stay zero if it stops early.
  Caller admin_, alice_, bob_;
  uint64_t alice_config_ = 0, bob_config_ = 0, admin_config_ = 0;
};

// ---- create

TEST_F(JobHandlersTest, CreateStoresAndSchedulesAsPosted) {
  // The want_ fields are kept apart from the posted ones because the stored name can differ from
  // the posted name, and because enabled is posted as text but stored as a truth value.
  struct Case {
    std::string name, enabled, schedule;
    std::string want_name;
    bool want_enabled, want_entry;
  };
  const std::vector<Case> cases = {
      {"Daily copy", "true", "*/15 * * * *", "Daily copy", true, true},
      // An empty name takes the configuration's.
      {"", "true", "30 */5 * * * *", "Alice nightly", true, true},
      // A cleared box is a disabled job, never scheduled.
      {"Paused", "false", "0 0 1 * * *", "Paused", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + "/" + tc.enabled);
    // Taken anew for each row, because jobs created by earlier rows stay in the store: the second
    // row starts at 1 and must end at 2.
    const int64_t before = JobCount();
    auto r = Do(alice_, "POST", "/jobs",
                {{"name", tc.name},
                 {"config_id", std::to_string(alice_config_)},
                 {"schedule", tc.schedule},
                 {"enabled", tc.enabled}});
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.Header("Location"), "/jobs");
    ASSERT_EQ(JobCount(), before + 1);
    // Relies on ListJobs returning the newest job last. The ASSERT above makes sure that a row was
    // added, so back() is not called on an empty list.
    const db::Job job = handlers_.DB->ListJobs().value().back();
    EXPECT_EQ(job.Name, tc.want_name);
    EXPECT_EQ(job.Schedule, tc.schedule);  // stored as typed, no "0 " added
    EXPECT_EQ(job.Enabled, tc.want_enabled);
    EXPECT_EQ(job.CreatedBy, alice_.id);
    EXPECT_EQ(job.ConfigID, alice_config_);
    // The entry is looked up by the stored id, which ties the scheduler's state to this very row:
    // enabled jobs must have one and the paused job none.
    EXPECT_EQ(handlers_.Scheduler->EntryOf(job.ID).has_value(), tc.want_entry);
  }
}

TEST_F(JobHandlersTest, CreateRefusalsLeaveNoRow) {
  // Text is compared with the whole body, so the table also fixes which refusal wins. An empty,
  // absent or unknown configuration is "Invalid configuration selected", whereas a value that does
  // not parse as an id, such as "-1", is "Invalid form data".
  struct Case {
    std::string what;
    Caller who;
    http::FormFields form;
    int status;
    std::string text;
  };
  // A configuration Alice may use, so the rows with a bad enabled value or time limit can only be
  // refused for that value. Of the limits, 0 and 604801 sit just outside the range at either end.
  const std::string mine = std::to_string(alice_config_);
  const std::vector<Case> cases = {
      {"no configuration chosen",
       alice_,
       {{"name", "x"}, {"config_id", ""}, {"schedule", "* * * * *"}, {"enabled", "true"}},
       400,
       "Invalid configuration selected"},
      {"configuration key absent",
       alice_,
       {{"name", "x"}, {"schedule", "* * * * *"}},
       400,
       "Invalid configuration selected"},
      {"configuration that does not exist",
       alice_,
       {{"config_id", "999"}, {"schedule", "* * * * *"}},
       400,
       "Invalid configuration selected"},
      {"configuration id not a number",
       alice_,
       {{"config_id", "1 OR 1=1"}, {"schedule", "* * * * *"}},
       400,
       "Invalid form data"},
      {"negative configuration id",
       alice_,
       {{"config_id", "-1"}, {"schedule", "* * * * *"}},
       400,
       "Invalid form data"},
      {"enabled not a truth value",
       alice_,
       {{"config_id", mine}, {"schedule", "* * * * *"}, {"enabled", "yes"}},
       400,
       "Invalid form data"},
      {"time limit of zero",
       alice_,
       {{"config_id", mine}, {"schedule", "* * * * *"}, {"time_limit_seconds", "0"}},
       400,
       "Time limit must be a whole number of seconds from 1 to 604800"},
      {"negative time limit",
       alice_,
       {{"config_id", mine}, {"schedule", "* * * * *"}, {"time_limit_seconds", "-5"}},
       400,
       "Time limit must be a whole number of seconds from 1 to 604800"},
      {"time limit beyond a week",
       alice_,
       {{"config_id", mine}, {"schedule", "* * * * *"}, {"time_limit_seconds", "604801"}},
       400,
       "Time limit must be a whole number of seconds from 1 to 604800"},
      {"time limit not a whole number",
       alice_,
       {{"config_id", mine}, {"schedule", "* * * * *"}, {"time_limit_seconds", "1.5"}},
       400,
       "Time limit must be a whole number of seconds from 1 to 604800"},
      {"another user's configuration",
       alice_,
       {{"config_id", std::to_string(bob_config_)}, {"schedule", "* * * * *"}},
       403,
       "You do not have permission to use this configuration"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const int64_t before = JobCount();
    auto r = Do(tc.who, "POST", "/jobs", tc.form);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.text);
    // Create and update refuse in plain text, unlike delete and run, which answer in JSON.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(JobCount(), before);
  }
}

TEST_F(JobHandlersTest, TimeLimitDefaultsToSixHoursAndIsKeptAsPosted) {
  const std::string config = std::to_string(alice_config_);
  auto r = Do(alice_, "POST", "/jobs",
              {{"name", "plain"}, {"config_id", config}, {"schedule", "0 0 * * * *"}});
  EXPECT_EQ(r.status, 302) << r.body;
  r = Do(alice_, "POST", "/jobs",
         {{"name", "short"},
          {"config_id", config},
          {"schedule", "0 0 * * * *"},
          {"time_limit_seconds", "90"}});
  EXPECT_EQ(r.status, 302) << r.body;
  // ASSERT, because the lines below index the first element and must not run on an empty list.
  ASSERT_EQ(JobsNamed("plain").size(), 1u);
  ASSERT_EQ(JobsNamed("short").size(), 1u);
  // Six hours is 6 * 3600 = 21600 seconds, and the "plain" request carried no time limit at all.
  EXPECT_EQ(JobsNamed("plain")[0].TimeLimitSeconds, 21600);
  const db::Job short_job = JobsNamed("short")[0];
  EXPECT_EQ(short_job.TimeLimitSeconds, 90);
  // The form shows it; an update without the key keeps it, one with it changes it.
  EXPECT_THAT(Do(alice_, "GET", "/jobs/" + std::to_string(short_job.ID)).body,
              HasSubstr("name=\"time_limit_seconds\" type=\"number\""));
  EXPECT_THAT(Do(alice_, "GET", "/jobs/" + std::to_string(short_job.ID)).body,
              HasSubstr(" value=\"90\">"));
  const std::string path = "/jobs/" + std::to_string(short_job.ID);
  // Posts only the name, so the limit of 90 must survive from the stored row and not fall back to
  // the default of 21600.
  EXPECT_EQ(Do(alice_, "POST", path, {{"name", "short"}}).status, 302);
  EXPECT_EQ(Job(short_job.ID).TimeLimitSeconds, 90);
  // A week is 7 * 86400 = 604800 seconds. This is the largest value accepted, one below the 604801
  // that create refuses.
  EXPECT_EQ(Do(alice_, "POST", path, {{"time_limit_seconds", "604800"}}).status, 302);
  EXPECT_EQ(Job(short_job.ID).TimeLimitSeconds, 604800);
  r = Do(alice_, "POST", path, {{"time_limit_seconds", "0"}});
  EXPECT_EQ(r.status, 400);
  // Still the value from the successful update before, so the refused zero neither replaced it nor
  // reset it to the default.
  EXPECT_EQ(Job(short_job.ID).TimeLimitSeconds, 604800);
}

TEST_F(JobHandlersTest, AdministratorMayUseAnotherUsersConfiguration) {
  // Alice gets a 403 for naming Bob's configuration in CreateRefusalsLeaveNoRow. Here the
  // administrator flag lifts that rule, and the job belongs to the one who posted it, not to the
  // configuration's owner.
  auto r = Do(admin_, "POST", "/jobs",
              {{"name", "Admin on Bob's"},
               {"config_id", std::to_string(bob_config_)},
               {"schedule", "0 0 * * * *"},
               {"enabled", "true"}});
  EXPECT_EQ(r.status, 302) << r.body;
  auto jobs = JobsNamed("Admin on Bob's");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].CreatedBy, admin_.id);
  EXPECT_EQ(jobs[0].ConfigID, bob_config_);
}

TEST_F(JobHandlersTest, CreateWithUnusableScheduleSavesNothing) {
  // One row per kind of failure: a descriptor, a wrong number of fields, nothing at all, and a
  // value out of range. In "0 0 0 31 2 8" the sixth field is the day of the week, which ends at 6,
  // so 8 is refused.
  struct {
    std::string schedule, text;
  } cases[] = {
      {"@daily", "Invalid schedule: parser does not accept descriptors: @daily"},
      {"* * * *", "Invalid schedule: expected exactly 6 fields, found 4: [* * * *]"},
      {"", "Invalid schedule: a schedule is required"},
      {"0 0 0 31 2 8", "Invalid schedule: end of range (8) above maximum (6): 8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.schedule);
    // The schedule makes each name unique for the lookup in this pass, while the shared prefix
    // lets the single page check after the loop catch a leftover from any row.
    const std::string name = "bad schedule " + tc.schedule;
    auto r = Do(alice_, "POST", "/jobs",
                {{"name", name},
                 {"config_id", std::to_string(alice_config_)},
                 {"schedule", tc.schedule},
                 {"enabled", "true"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, tc.text);
    EXPECT_TRUE(JobsNamed(name).empty()) << "nothing is stored";
  }
  EXPECT_THAT(Do(alice_, "GET", "/jobs").body, Not(HasSubstr("bad schedule")));
}

// ---- update

TEST_F(JobHandlersTest, UpdateThroughPostAndPutReschedules) {
  const uint64_t id = AddJob("Original", alice_config_, alice_.id);
  // AddJob bypasses the scheduler, so the job is registered by hand. Without this there would be
  // no first entry for the update to replace.
  ASSERT_TRUE(handlers_.Scheduler->ScheduleJob(Job(id)));
  const auto first_entry = handlers_.Scheduler->EntryOf(id);
  ASSERT_TRUE(first_entry);

  // Only the schedule is posted: the other fields stay as stored.
  auto r = Do(alice_, "POST", "/jobs/" + std::to_string(id), {{"schedule", "0 */10 * * * *"}});
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.Header("Location"), "/jobs");
  db::Job job = Job(id);
  EXPECT_EQ(job.Name, "Original");
  EXPECT_EQ(job.Schedule, "0 */10 * * * *");
  EXPECT_TRUE(job.Enabled);
  const auto second_entry = handlers_.Scheduler->EntryOf(id);
  ASSERT_TRUE(second_entry);
  // A job still scheduled under its old entry would pass the check above, so the entries
  // themselves are compared: a new value shows that the job was registered again with the new
  // schedule.
  EXPECT_NE(*second_entry, *first_entry) << "the old entry was replaced";

  // PUT reaches the same handler; disabling removes the entry.
  r = Do(alice_, "PUT", "/jobs/" + std::to_string(id),
         {{"name", ""}, {"enabled", "false"}, {"config_id", std::to_string(alice_config_)}});
  EXPECT_EQ(r.status, 302) << r.body;
  job = Job(id);
  // An empty name that is posted differs from a name that is left out: the first update omitted
  // the key and kept "Original", while this one sends "" and takes the configuration's name.
  EXPECT_EQ(job.Name, "Alice nightly");
  EXPECT_FALSE(job.Enabled);
  EXPECT_EQ(job.CreatedBy, alice_.id);
  EXPECT_FALSE(handlers_.Scheduler->EntryOf(id).has_value());
}

TEST_F(JobHandlersTest, UpdateToUnusableScheduleChangesNothing) {
  const uint64_t id = AddJob("Hourly", alice_config_, alice_.id);
  ASSERT_TRUE(handlers_.Scheduler->ScheduleJob(Job(id)));
  const db::Job before = Job(id);
  const auto entry = handlers_.Scheduler->EntryOf(id);
  // The new name is valid by itself and is sent along on purpose. If fields were saved one by one,
  // "Renamed" would reach the store although the schedule is refused.
  auto r = Do(alice_, "POST", "/jobs/" + std::to_string(id),
              {{"schedule", "@hourly"}, {"name", "Renamed"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid schedule: parser does not accept descriptors: @hourly");
  EXPECT_EQ(Job(id).Schedule, before.Schedule) << "the stored job stays as it was";
  EXPECT_EQ(Job(id).Name, "Hourly");
  // Compares the entry with the one from before the request, so removing the job and adding it
  // again would fail here even though it ended up scheduled.
  EXPECT_EQ(handlers_.Scheduler->EntryOf(id), entry) << "and stays scheduled";
}

TEST_F(JobHandlersTest, UpdateRefusals) {
  // All rows but the first two aim at this one job, so a single read after the loop can show that
  // none of the refused requests changed it.
  const uint64_t alices = AddJob("Alice's", alice_config_, alice_.id);
  const std::string path = "/jobs/" + std::to_string(alices);
  struct Case {
    std::string what;
    Caller who;
    std::string target;
    http::FormFields form;
    int status;
    std::string text;
  };
  // The first two rows give the same 404 whether the id is unknown or malformed, so "1abc" is not
  // read as job 1. Another user's job is a 403 here, unlike on the edit page, which answers 404.
  const std::vector<Case> cases = {
      {"missing job", alice_, "/jobs/9999", {{"name", "x"}}, 404, "Job not found"},
      {"id not a number", alice_, "/jobs/1abc", {{"name", "x"}}, 404, "Job not found"},
      {"another user's job",
       bob_,
       path,
       {{"name", "taken"}},
       403,
       "You do not have permission to update this job"},
      {"bad value", alice_, path, {{"config_id", "two"}}, 400, "Invalid form data"},
      {"configuration gone",
       alice_,
       path,
       {{"config_id", "0"}},
       400,
       "Invalid configuration selected"},
      {"another user's configuration",
       alice_,
       path,
       {{"config_id", std::to_string(bob_config_)}},
       403,
       "You do not have permission to use this configuration"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = Do(tc.who, "POST", tc.target, tc.form);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.text);
  }
  // The rows tried both a new name and other configurations, so these two fields are the ones that
  // would show a partial write.
  const db::Job job = Job(alices);
  EXPECT_EQ(job.Name, "Alice's");
  EXPECT_EQ(job.ConfigID, alice_config_);
}

TEST_F(JobHandlersTest, AdministratorUpdateKeepsTheOwner) {
  const uint64_t id = AddJob("Alice's", alice_config_, alice_.id);
  // Moves the job to a configuration Alice does not own, which the administrator may do. CreatedBy
  // must still name Alice, since updating a job does not take it over.
  auto r = Do(admin_, "POST", "/jobs/" + std::to_string(id),
              {{"name", "Renamed by admin"}, {"config_id", std::to_string(admin_config_)}});
  EXPECT_EQ(r.status, 302) << r.body;
  const db::Job job = Job(id);
  EXPECT_EQ(job.Name, "Renamed by admin");
  EXPECT_EQ(job.ConfigID, admin_config_);
  EXPECT_EQ(job.CreatedBy, alice_.id);
}

// ---- delete

TEST_F(JobHandlersTest, DeleteUnschedulesAndKeepsHistory) {
  const uint64_t id = AddJob("Doomed", alice_config_, alice_.id);
  ASSERT_TRUE(handlers_.Scheduler->ScheduleJob(Job(id)));
  // The history row is written directly, so the test has a past run without starting one. Its id
  // is used after the delete to look the row up again.
  db::JobHistory run;
  run.JobID = id;
  run.StartTime = base::Time::Now();
  run.EndTime = base::Time::Now();
  run.Status = "completed";
  ASSERT_TRUE(handlers_.DB->CreateJobHistory(run));

  // Bob tries first, while the job still exists: the refusal must leave the scheduler's entry in
  // place, and the owner's delete then finds the job intact.
  auto r = Do(bob_, "DELETE", "/jobs/" + std::to_string(id));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"You do not have permission to delete this job"})");
  EXPECT_TRUE(handlers_.Scheduler->EntryOf(id).has_value());

  r = Do(alice_, "DELETE", "/jobs/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"message":"Job deleted successfully"})");
  EXPECT_FALSE(handlers_.DB->GetJob(id));
  EXPECT_FALSE(handlers_.Scheduler->EntryOf(id).has_value());
  EXPECT_TRUE(handlers_.DB->GetJobHistory(run.ID)) << "past runs stay";

  // Deleting the same job a second time and deleting an id that is no number must look alike. The
  // %27 in the second target is an encoded single quote.
  for (const std::string& target : {"/jobs/" + std::to_string(id), std::string("/jobs/x%27;--")}) {
    r = Do(alice_, "DELETE", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"Job not found"})");
  }
}

TEST_F(JobHandlersTest, AdministratorMayDeleteAnotherUsersJob) {
  const uint64_t id = AddJob("Bob's", bob_config_, bob_.id);
  EXPECT_EQ(Do(admin_, "DELETE", "/jobs/" + std::to_string(id)).status, 200);
  EXPECT_FALSE(handlers_.DB->GetJob(id));
}

// ---- run now

TEST_F(JobHandlersTest, RunStartsEvenADisabledJob) {
  // Stored as disabled and never passed to the scheduler, so only the run request can be the cause
  // of the history row found below.
  const uint64_t id = AddJob("Manual only", alice_config_, alice_.id, /*enabled=*/false);
  auto r = Do(alice_, "POST", "/jobs/" + std::to_string(id) + "/run");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"jobId":)" + std::to_string(id) + R"(,"message":"Job started successfully"})");

  // The run goes on in the background and leaves its row and the job's last run.
  bool seen = false;
  // The answer comes back before the run has to have written its row, so the test polls, up to 200
  // times 50 ms or about 10 seconds, and stops as soon as a row for this job appears.
  for (int i = 0; i < 200 && !seen; ++i) {
    auto runs = handlers_.DB->ListRecentJobHistories(10, db::Preload::kNone);
    for (const auto& h : runs.value()) seen = seen || h.JobID == id;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
  // A visible row only shows that the run has begun. The wait lets it finish before the job's last
  // run is read.
  WaitForRunsToEnd();
  EXPECT_TRUE(Job(id).LastRun.has_value());
}

TEST_F(JobHandlersTest, RunRefusals) {
  const uint64_t bobs = AddJob("Bob's", bob_config_, bob_.id);
  auto r = Do(alice_, "POST", "/jobs/" + std::to_string(bobs) + "/run");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"You do not have permission to run this job"})");
  // An unknown id, a word and a negative number all end as the same JSON 404, while Bob's existing
  // job above is a 403.
  for (std::string target : {"/jobs/424242/run", "/jobs/abc/run", "/jobs/-1/run"}) {
    r = Do(alice_, "POST", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"Job not found"})");
  }
  // Counts the whole table, which works because this test adds no history of its own: one stray
  // run, for any job, would make it nonzero.
  EXPECT_EQ(handlers_.DB->CountJobHistories().value(), 0) << "no run was started";
}

// ---- pages

TEST_F(JobHandlersTest, ListShowsOnlyTheCallersJobs) {
  // Asked before any job is stored, to see the empty page. The same "No jobs" text must be gone
  // once Alice has some.
  auto empty = Do(alice_, "GET", "/jobs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(empty.body, HasSubstr("<title>Transfer Jobs - Ferrix</title>"));
  EXPECT_THAT(empty.body, HasSubstr("No jobs"));
  EXPECT_THAT(empty.body, HasSubstr("Get started by creating a new transfer job."));

  const uint64_t on = AddJob("Alice on", alice_config_, alice_.id, true, "*/5 * * * *");
  // Unnamed and disabled with no last run, so this one job covers the title taken from the
  // configuration, the switch that is off and the "Never run" text.
  const uint64_t off = AddJob("", alice_config_, alice_.id, false);
  AddJob("Bob's secret job", bob_config_, bob_.id);
  const base::Time last = base::Time::LocalFromUnix(1741409463);  // 2025-03-08 04:51:03 UTC
  // Sets only the job's own last run and adds no history row, so the page has to use that time.
  // The expected text below goes through the same formatter as the page, which keeps the check
  // independent of the local time zone.
  ASSERT_TRUE(handlers_.DB->SetJobLastRun(on, last));

  const std::string body = Do(alice_, "GET", "/jobs").body;
  EXPECT_THAT(body, HasSubstr("Alice on"));
  EXPECT_THAT(body, Not(HasSubstr("Bob's secret job")));
  EXPECT_THAT(body, Not(HasSubstr("No jobs")));
  // The switch says what the job does, and turns it.
  EXPECT_THAT(body, HasSubstr("aria-checked=\"true\" hx-post=\"/jobs/" + std::to_string(on) +
                              "/enabled\""));
  EXPECT_THAT(body, HasSubstr("aria-checked=\"false\" hx-post=\"/jobs/" + std::to_string(off) +
                              "/enabled\""));
  EXPECT_THAT(body, HasSubstr("hx-post=\"/jobs/" + std::to_string(on) + "/run\""));
  // Never run: no badge, no time; without rows, the job's own last run time.
  EXPECT_THAT(body, HasSubstr(">Never run</span>"));
  EXPECT_THAT(body, HasSubstr(">Last run " + components::FormatListDateTime(last) + "</span>"));
  EXPECT_THAT(body, HasSubstr("hx-delete=\"/jobs/" + std::to_string(off) + "\""));
  EXPECT_THAT(body, HasSubstr("href=\"/jobs/" + std::to_string(on) + "\""));

  // The unnamed job is titled by its configuration.
  EXPECT_THAT(body, HasSubstr(">Alice nightly</p>"));
  EXPECT_THAT(body, HasSubstr("Schedule: </span><span class=\"min-w-0 break-words font-medium "
                              "text-gray-700\">every 5 minutes"));

  // Administrators see only their own jobs here too.
  EXPECT_THAT(Do(admin_, "GET", "/jobs").body, HasSubstr("No jobs"));
}

TEST_F(JobHandlersTest, NewFormOffersOnlyOwnConfigurations) {
  auto r = Do(alice_, "GET", "/jobs/new");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>New Job - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("Create New Job"));
  EXPECT_THAT(r.body, HasSubstr("hx-post=\"/jobs\""));
  // The first option has an empty value, the very one that create answers with "Invalid
  // configuration selected", so leaving it chosen stores no job.
  EXPECT_THAT(r.body, HasSubstr("<option value=\"\">Select a configuration</option>"));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"" + std::to_string(alice_config_) +
                                "\">Alice nightly</option>"));
  EXPECT_THAT(r.body, Not(HasSubstr("Bob hourly")));
  EXPECT_THAT(r.body, HasSubstr("Create Job"));
}

TEST_F(JobHandlersTest, EditFormIsNotFoundWhenTheJobIsNotTheCallers) {
  const uint64_t id = AddJob("Alice's", alice_config_, alice_.id);
  // Appending "0" makes an id that does not exist: if the job's id is 1, the target is /jobs/10.
  // Together with a word and zero, this covers the ways an id can fail to name a job.
  for (const std::string& target :
       {"/jobs/" + std::to_string(id) + "0", std::string("/jobs/abc"), std::string("/jobs/0")}) {
    auto r = Do(alice_, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_THAT(r.body, HasSubstr(">Job not found</h1>"));
  }
  // Bob gets the same 404 as for a job that does not exist, so the page does not tell him that
  // this one does.
  auto r = Do(bob_, "GET", "/jobs/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  // Searches for the name with its apostrophe written as &#39;, the form in which the page would
  // print it. The plain spelling could be absent even if the name were shown.
  EXPECT_THAT(r.body, Not(HasSubstr("Alice&#39;s")));

  // An administrator may open it, and is offered only their own configurations.
  r = Do(admin_, "GET", "/jobs/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Edit Job - Ferrix</title>"));
  EXPECT_THAT(r.body, HasSubstr("hx-post=\"/jobs/" + std::to_string(id) + "\""));
  EXPECT_THAT(r.body, HasSubstr("Admin weekly"));
  EXPECT_THAT(r.body, Not(HasSubstr("Alice nightly")));
}

TEST_F(JobHandlersTest, EditFormCarriesAwkwardValuesEscaped) {
  // Mixes characters that matter at different levels: the apostrophe and backslash inside a
  // JavaScript string, the tags in the page, and the double quote and ampersand in an HTML
  // attribute.
  const std::string name = "O'Brien \\ </script><script>alert(1)</script> \"&";
  // The stray quote makes this no valid schedule. It can be stored only because AddJob skips the
  // check in the routes, and it shows that the schedule is escaped like the name.
  const std::string schedule = "0 0 3 * * *'";
  const uint64_t id = AddJob(name, alice_config_, alice_.id, false, schedule);
  auto r = Do(alice_, "GET", "/jobs/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));

  components::JobFormData data;
  data.Job = Job(id);
  // The expected model is built from the stored job and then looked for in the page. Two escapes
  // apply in a fixed order: each value is first escaped as a JavaScript string, then the whole
  // expression as an HTML attribute.
  const std::string x_data = components::getJobInitialData(data);
  EXPECT_EQ(x_data, "{ name: '" + components::EscapeJsString(name) + "', configId: '" +
                        std::to_string(alice_config_) + "', schedule: '" +
                        components::EscapeJsString(schedule) +
                        "', enabled: false, loading: false, validate() { return this.configId "
                        "&& this.schedule; } }");
  EXPECT_THAT(x_data, HasSubstr("O\\'Brien \\\\ "));
  EXPECT_THAT(r.body, HasSubstr("x-data=\"" + components::EscapeHtml(x_data) + "\""));
  // The stored configuration is chosen.
  EXPECT_THAT(r.body, HasSubstr("<option value=\"" + std::to_string(alice_config_) +
                                "\" selected>Alice nightly</option>"));
  EXPECT_THAT(r.body, HasSubstr("Save Changes"));
  EXPECT_THAT(r.body, HasSubstr("Failed to update job: "));
}

TEST_F(JobHandlersTest, NewFormModel) {
  // The job inside is left untouched. Its configuration id must come out as an empty string and
  // not as '0', because validate() returns the values themselves and '0' would count as true in
  // JavaScript.
  components::JobFormData data;
  data.IsNew = true;
  EXPECT_EQ(components::getJobInitialData(data),
            "{ name: '', configId: '', schedule: '', enabled: true, loading: false, validate() { "
            "return this.configId && this.schedule; } }");
  EXPECT_EQ(components::getJobFormTitle(data), "New Job");
  EXPECT_EQ(components::getJobTitle(data), "Create New Job");
  // Only the flag changes, so both titles depend on IsNew and not on the contents of the job,
  // which is still blank.
  data.IsNew = false;
  EXPECT_EQ(components::getJobFormTitle(data), "Edit Job");
  EXPECT_EQ(components::getJobTitle(data), "Edit Job");
}

}  // namespace
}  // namespace ferrix::web::handlers
