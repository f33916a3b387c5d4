/*
 * Asks for the dashboard page and its JSON views as different users and checks what each of them
 * gets back. Every test but the first calls Seed() before its requests, then names runs and jobs
 * by labels such as "b3" or "reports", which Ids, runs_ and jobs_ turn into the stored records, so
 * no id is written into an expectation. Page checks cut the HTML down with ItemOf and Count; JSON
 * checks compare the whole text or parse it with key order kept.
 */
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/test_util.h"
#include "web/handlers/run_fixture_test.h"

namespace ferrix::web::handlers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::RunFixture;

// Finds the link, then widens to the nearest "<li" before it and the first "</li>" after it, so a
// check on one run cannot be met by another run's markup. A missing link gives "", on which a
// search for expected text fails.
std::string ItemOf(const std::string& body, const std::string& href) {
  const auto at = body.find("href=\"" + href + "\"");
  if (at == std::string::npos) return "";
  const auto begin = body.rfind("<li", at);
  return body.substr(begin, body.find("</li>", at) - begin);
}

// Reads the digits that directly follow the opening tag carrying this id, whatever attributes come
// after the id. "?" can equal no expected number, so a missing element fails the check rather than
// passing as 0.
std::string Count(const std::string& body, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("id=\"" + id + "\"[^>]*>([0-9]+)<"))) return "?";
  return m[1];
}

// ordered_json keeps the keys as they stood in the text, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> Keys(const ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// Must match the order in which WriteRunJson writes its keys; a field added there has to be added
// here at the same place.
const std::vector<std::string> kRunKeys = {"ID",
                                           "JobID",
                                           "Job",
                                           "StartTime",
                                           "EndTime",
                                           "Status",
                                           "BytesTransferred",
                                           "FilesTransferred",
                                           "ErrorMessage",
                                           "Progress"};
const std::vector<std::string> kJobKeys = {
    "ID",      "Name",    "ConfigID",  "Config", "Schedule",  "Enabled",  "TimeLimitSeconds",
    "LastRun", "NextRun", "CreatedBy", "User",   "CreatedAt", "UpdatedAt"};
// PasswordHash is listed because the key is still written, though its value is blank.
const std::vector<std::string> kUserKeys = {"ID",
                                            "Email",
                                            "PasswordHash",
                                            "IsAdmin",
                                            "LastPasswordChange",
                                            "FailedLoginAttempts",
                                            "AccountLocked",
                                            "LockoutUntil",
                                            "Theme",
                                            "CreatedAt",
                                            "UpdatedAt"};
// How an unset, non-optional time is written, as the empty config and the empty job below show. An
// absent optional time is null instead.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// The local wall-clock part of an RFC 3339 text, written independently.
std::string Rfc3339Seconds(const base::Time& t) {
  // Whole seconds only: the fraction and the zone offset are left out, so callers compare just the
  // first 19 characters of the JSON text.
  const time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DashboardTest : public RunFixture {};

TEST_F(DashboardTest, EmptyStore) {
  AddUser("alice", false);
  auto r = Get("alice", "/dashboard");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Dashboard - Ferrix</title>"), std::string::npos);
  EXPECT_EQ(Count(r.body, "active-transfers"), "0");
  EXPECT_EQ(Count(r.body, "completed-today"), "0");
  EXPECT_EQ(Count(r.body, "failed-transfers"), "0");
  EXPECT_NE(r.body.find("No recent jobs found"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/jobs/new\" class=\"btn-primary mt-4\">"), std::string::npos);

  // Whole bodies are compared, so this also pins that an empty list is [] rather than null, and
  // that no spaces are written.
  EXPECT_EQ(Get("alice", "/dashboard/data").body, R"({"recent_runs":[]})");
  EXPECT_EQ(Get("alice", "/dashboard/jobs").body, R"({"active_jobs":[]})");
  EXPECT_EQ(Get("alice", "/dashboard/history").body,
            R"({"failure_count":0,"pending_count":0,"success_count":0})");
}

TEST_F(DashboardTest, CountsAndTheFiveLatestRunsOfEveryone) {
  Seed();
  // An administrator sees everyone's runs.
  auto r = Get("admin", "/dashboard");
  ASSERT_EQ(r.status, 200);
  // Running without end time only; completed and ended today; failed at any time.
  EXPECT_EQ(Count(r.body, "active-transfers"), "2");
  // Bounded by today's local midnights, unlike success_count at the end of this test, which has no
  // day limit and is 8 over the same rows.
  EXPECT_EQ(Count(r.body, "completed-today"), "2");
  // Failed counts the runs that completed with errors too, as the JSON view does.
  EXPECT_EQ(Count(r.body, "failed-transfers"), "7");
  // The page asks for five runs at most, while the figures above cover all the rows; the order of
  // the ids is checked too.
  EXPECT_EQ(LinkedRuns(r.body), Ids({"b3", "d2", "x1", "b2", "b1"}));
  EXPECT_EQ(r.body.find("No recent jobs found"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/jobs\" class=\"btn-secondary mt-6 w-full\">View all jobs"),
            std::string::npos);

  // Its name and its config's name both show, because the page loads its runs with
  // Preload::kNames. The JSON view loads them differently and leaves the config empty.
  const std::string running = ItemOf(r.body, Link("b3"));
  EXPECT_NE(running.find("fa-sync-alt fa-spin"), std::string::npos);
  EXPECT_NE(running.find(">Reports</p>"), std::string::npos);
  EXPECT_NE(running.find(">Config: Bob Reports</p>"), std::string::npos);
  EXPECT_NE(running.find("data-status=\"running\""), std::string::npos);
  // Completed with errors: amber with a warning sign, not the running look.
  const std::string partial = ItemOf(r.body, Link("b1"));
  EXPECT_NE(partial.find("fa-exclamation-triangle"), std::string::npos);
  EXPECT_EQ(partial.find("fa-sync-alt"), std::string::npos);
  EXPECT_NE(partial.find(">Completed with errors</span>"), std::string::npos);
  // A run that failed outright is red, unlike the partly failed b1 above.
  EXPECT_NE(ItemOf(r.body, Link("b2")).find("bg-red-100"), std::string::npos);
  const std::string completed = ItemOf(r.body, Link("x1"));
  // It moved no file: "No files", grey.
  EXPECT_NE(completed.find("data-status=\"no_files\""), std::string::npos);
  EXPECT_NE(completed.find(">No files</span>"), std::string::npos);
  EXPECT_NE(completed.find(">Admin job</p>"), std::string::npos);
  EXPECT_NE(completed.find(">Config: Admin Config</p>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      completed,
      std::regex("Started: [A-Z][a-z]{2} [0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}<")));
  // The deleted job's run stays, without a name.
  const std::string orphan = ItemOf(r.body, Link("d2"));
  // The name's paragraph closes as soon as it opens, which is how an empty name looks in the
  // markup.
  EXPECT_NE(orphan.find("text-gray-900\"></p>"), std::string::npos);
  EXPECT_EQ(orphan.find("Config: "), std::string::npos);
  EXPECT_NE(orphan.find("bg-red-100"), std::string::npos);

  // Failure and pending agree with the page's 7 and 2, as both views count the same statuses for
  // the same owner. The keys come out alphabetically because the handler builds a plain
  // nlohmann::json, which sorts them.
  EXPECT_EQ(Get("admin", "/dashboard/history").body,
            R"({"failure_count":7,"pending_count":2,"success_count":8})");
}

TEST_F(DashboardTest, EveryOtherUserSeesOnlyTheRunsOfTheirOwnJobs) {
  Seed();
  // Bob: his three runs, counted and listed; none of alice's or the
  // administrator's names, errors or runs.
  auto r = Get("bob", "/dashboard");
  ASSERT_EQ(r.status, 200);
  // One active and two failed runs make up all three of bob's runs. None completed, hence the 0
  // for today here and the success_count of 0 below.
  EXPECT_EQ(Count(r.body, "active-transfers"), "1");
  EXPECT_EQ(Count(r.body, "completed-today"), "0");
  EXPECT_EQ(Count(r.body, "failed-transfers"), "2");
  EXPECT_EQ(LinkedRuns(r.body), Ids({"b3", "b2", "b1"}));
  for (const char* foreign : {"Admin Config", "Nightly Backup", "disk full", "Photos"}) {
    EXPECT_EQ(r.body.find(foreign), std::string::npos) << foreign;
  }
  EXPECT_EQ(Get("bob", "/dashboard/history").body,
            R"({"failure_count":2,"pending_count":1,"success_count":0})");
  const auto data = ordered_json::parse(Get("bob", "/dashboard/data").body);
  std::vector<uint64_t> ids;
  for (const auto& run : data["recent_runs"]) ids.push_back(run["ID"].get<uint64_t>());
  EXPECT_EQ(ids, Ids({"b3", "b2", "b1"}));
  const auto jobs = ordered_json::parse(Get("bob", "/dashboard/jobs").body);
  // Asserted rather than expected: the next line indexes the array, and a const json must not be
  // indexed past its end.
  ASSERT_EQ(jobs["active_jobs"].size(), 1u);
  EXPECT_EQ(jobs["active_jobs"][0]["ID"], jobs_.at("reports").ID);

  // Carol owns nothing and sees nothing.
  auto empty = Get("carol", "/dashboard");
  EXPECT_EQ(Count(empty.body, "active-transfers"), "0");
  EXPECT_EQ(Count(empty.body, "failed-transfers"), "0");
  EXPECT_NE(empty.body.find("No recent jobs found"), std::string::npos);
  EXPECT_EQ(Get("carol", "/dashboard/data").body, R"({"recent_runs":[]})");
  EXPECT_EQ(Get("carol", "/dashboard/jobs").body, R"({"active_jobs":[]})");
  EXPECT_EQ(Get("carol", "/dashboard/history").body,
            R"({"failure_count":0,"pending_count":0,"success_count":0})");
}

TEST_F(DashboardTest, RecentRunsAsRecords) {
  Seed();
  auto r = Get("admin", "/dashboard/data");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const auto doc = ordered_json::parse(r.body);
  ASSERT_EQ(Keys(doc), std::vector<std::string>{"recent_runs"});
  const auto& runs = doc["recent_runs"];
  // Stops the test on a short list, since runs[0] to runs[2] are read further down.
  ASSERT_EQ(runs.size(), 5u);
  std::vector<uint64_t> ids;
  for (const auto& run : runs) {
    EXPECT_EQ(Keys(run), kRunKeys);
    // Nothing is under way in this process: no figures, even for a "running" row.
    EXPECT_TRUE(run["Progress"].is_null());
    EXPECT_EQ(Keys(run["Job"]), kJobKeys);
    EXPECT_EQ(Keys(run["Job"]["User"]), kUserKeys);
    // WriteConfigJson writes five keys of its own (ID, CreatedBy, User, CreatedAt, UpdatedAt) and
    // one for each entry of db::kConfigFields, so 42 stands for 37 table entries. Adding a config
    // field changes this number.
    EXPECT_EQ(run["Job"]["Config"].size(), 42u);
    ids.push_back(run["ID"].get<uint64_t>());
  }
  EXPECT_EQ(ids, Ids({"b3", "d2", "x1", "b2", "b1"}));

  const auto& running = runs[0];
  EXPECT_TRUE(running["EndTime"].is_null());
  EXPECT_EQ(running["Status"], "running");
  EXPECT_EQ(running["JobID"], jobs_.at("reports").ID);
  const std::string start = running["StartTime"].get<std::string>();
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, which is the part Rfc3339Seconds produces.
  EXPECT_EQ(start.substr(0, 19), Rfc3339Seconds(runs_.at("b3").StartTime));
  // The fraction may be absent, but when present it must not end in 0. The zone has to be a
  // numeric offset such as +02:00.
  EXPECT_TRUE(
      std::regex_match(start, std::regex("[-0-9T:]{19}(\\.[0-9]*[1-9])?[+-][0-9]{2}:[0-9]{2}")))
      << start;
  // The job is loaded, its own relations are not.
  const auto& job = running["Job"];
  EXPECT_EQ(job["ID"], jobs_.at("reports").ID);
  EXPECT_EQ(job["Name"], "Reports");
  EXPECT_EQ(job["Schedule"], "0 0 2 * * *");
  EXPECT_EQ(job["Enabled"], true);
  EXPECT_TRUE(job["NextRun"].is_null());
  // This view loads runs with Preload::kJob, so the config inside the job is a default record with
  // ID 0, although ConfigID is still written beside it.
  EXPECT_EQ(job["Config"]["ID"], 0);
  EXPECT_EQ(job["Config"]["Name"], "");
  EXPECT_EQ(job["Config"]["CreatedAt"], kZeroTime);
  EXPECT_EQ(job["User"]["ID"], 0);
  EXPECT_TRUE(job["User"]["LockoutUntil"].is_null());

  // A finished run carries its end; a deleted job is an empty record.
  const auto& finished = runs[2];
  EXPECT_EQ(finished["EndTime"].get<std::string>().substr(0, 19),
            Rfc3339Seconds(*runs_.at("x1").EndTime));
  // runs[1] is d2, whose job row is gone: the nested job is all defaults, while the run's own
  // JobID still holds the old id.
  EXPECT_EQ(runs[1]["Job"]["ID"], 0);
  EXPECT_EQ(runs[1]["Job"]["CreatedAt"], kZeroTime);
  EXPECT_EQ(runs[1]["JobID"], jobs_.at("deleted").ID);
}

TEST_F(DashboardTest, EnabledJobsOfEveryUser) {
  Seed();
  auto r = Get("admin", "/dashboard/jobs");
  ASSERT_EQ(r.status, 200);
  const auto doc = ordered_json::parse(r.body);
  std::vector<uint64_t> ids;
  for (const auto& job : doc["active_jobs"]) {
    EXPECT_EQ(Keys(job), kJobKeys);
    EXPECT_EQ(job["Config"]["ID"], 0);
    ids.push_back(job["ID"].get<uint64_t>());
  }
  // The extra parentheses are needed: the preprocessor does not group by braces and would split
  // the list at its commas into several macro arguments.
  EXPECT_EQ(ids, (std::vector<uint64_t>{jobs_.at("nightly").ID, jobs_.at("photos").ID,
                                        jobs_.at("reports").ID, jobs_.at("admin").ID,
                                        jobs_.at("orphan").ID}));
}

TEST_F(DashboardTest, AFailingStore) {
  // Rows exist before the tables are dropped, so the zeros below come from failed reads and not
  // from a store that was empty all along.
  Seed();
  // The run tables fail; the account lookup of the guard still works.
  db::testing::RawDb((dir_ / "ferrix.db").string())
      .Exec("DROP TABLE job_histories; DROP TABLE jobs; DROP TABLE transfer_configs");
  auto page = Get("alice", "/dashboard");
  // The page puts 0 or an empty list in place of what it cannot read and still answers 200.
  // ReadDashboard reports such a result as incomplete, so it is not cached.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Count(page.body, "active-transfers"), "0");
  EXPECT_NE(page.body.find("No recent jobs found"), std::string::npos);
  auto data = Get("alice", "/dashboard/data");
  // The two list views answer 500 instead, so a client can tell a failed read from an empty list.
  EXPECT_EQ(data.status, 500);
  EXPECT_EQ(data.body, R"({"error":"Failed to retrieve recent runs"})");
  auto jobs = Get("alice", "/dashboard/jobs");
  EXPECT_EQ(jobs.status, 500);
  EXPECT_EQ(jobs.body, R"({"error":"Failed to retrieve active jobs"})");
  auto counts = Get("alice", "/dashboard/history");
  EXPECT_EQ(counts.status, 200);
  // CountStatuses and the pending count both turn a failed read into 0, so this answer is the same
  // as for an empty store.
  EXPECT_EQ(counts.body, R"({"failure_count":0,"pending_count":0,"success_count":0})");
  // The history shows an empty list rather than an error.
  auto history = Get("alice", "/history?page=3");
  EXPECT_EQ(history.status, 200);
  EXPECT_NE(history.body.find("Transfer history will appear here once jobs have run."),
            std::string::npos);
}

}  // namespace
}  // namespace ferrix::web::handlers
