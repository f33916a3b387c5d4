/*
 * Fills a store with known runs and offers the requests and lookups needed to test pages that list
 * them. SetUp takes one clock reading; Seed then adds users, configurations, jobs and runs in that
 * order, since each step finds the IDs of earlier records through short keys in the maps. Get
 * requests a page as one of these users, and LinkedRuns and Ids turn the page and the expected
 * keys into comparable ID lists. SetUp does not call Seed, so a test calls it or adds its own
 * records.
 */
#pragma once

// A store seeded with runs of several owners in every status, with and
// without end times, of deleted jobs and of jobs whose configuration was
// deleted; shared by the history and dashboard handler tests.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "base/time.h"
#include "db/db.h"
#include "db/records.h"
#include "http/router.h"
#include "http/testing.h"
#include "web/handlers/handler_test_support.h"
#include "web/handlers/handlers.h"

namespace ferrix::web::handlers::testing {

// Page dates depend on the zone: every test of this binary runs in one with
// summer time.
inline const bool kZoneSet = [] {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The value only gives the initializer something to store. Being inline, the variable is
  // initialized once for the program, however many test files include this header.
  return true;
}();

// Get obtains its tokens from the handlers themselves, so it does not have to name the secret
// again.
constexpr char kSecret[] = "history-test-secret";

// How a seeded run ends.
enum class End { kNone, kAfter, kNow, kBeforeMidnight };

// Describes a run by keys and relative times; AddRun resolves both and stores the record.
struct RunSeed {
  std::string key;  // name of the run in the tests
  std::string job;  // key of its job
  std::string status;
  // The base time lies 48 hours back, so even the latest seed, at 300 minutes, starts 43 hours
  // before now.
  int64_t start_min;  // minutes after the fixture's base time
  End end = End::kAfter;
  int64_t duration_ms = 30'000;  // with End::kAfter
  int64_t bytes = 0;
  int64_t files = 0;
  std::string error;
};

// Lets a row of the seed table stop at its last interesting value.
inline RunSeed Seeded(std::string key, std::string job, std::string status, int64_t start_min,
                      End end = End::kAfter, int64_t duration_ms = 30'000, int64_t bytes = 0,
                      int64_t files = 0, std::string error = "") {
  // The values must follow the member order of RunSeed: several neighbours are int64_t, and
  // swapping two of them would still compile.
  return RunSeed{std::move(key), std::move(job), std::move(status), start_min, end, duration_ms,
                 bytes,          files,          std::move(error)};
}

class RunFixture : public HandlerTest {
 protected:
  RunFixture() : HandlerTest(kSecret) {}

  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    // Read once and reused, so "now", the base time and today's midnight agree within a test even
    // if it runs across midnight.
    now_ = base::Time::Now();
    // 48 hours are 172,800,000,000,000 ns, far beyond 32 bits; the ll suffix keeps the product in
    // 64 bits.
    base_ = now_.AddNanos(-48ll * 3600 * 1'000'000'000);
  }

  db::User& AddUser(const std::string& key, bool admin) {
    db::User u;
    u.Email = key + "@example.test";
    // Get asks for a token directly and never signs in by password, so no real hash is needed.
    u.PasswordHash = "not-a-hash";
    u.IsAdmin = admin;
    u.LastPasswordChange = now_;
    EXPECT_TRUE(h_.DB->CreateUser(u));
    // The copy is made after CreateUser, so it has the ID that later records refer to. std::map
    // keeps the returned reference valid while further entries are added.
    return users_[key] = u;
  }

  // The owner must have been added before; at() throws for an unknown key.
  db::TransferConfig& AddConfig(const std::string& key, const std::string& owner,
                                const std::string& name) {
    db::TransferConfig c;
    c.Name = name;
    c.SourceType = "local";
    c.SourcePath = "/data/in";
    c.DestinationType = "local";
    c.DestinationPath = "/data/out";
    c.CreatedBy = users_.at(owner).ID;
    EXPECT_TRUE(h_.DB->CreateTransferConfig(c));
    // Returns the map's copy. Changing it does not reach the store until it is saved, which is
    // what Seed does for two configurations.
    return configs_[key] = c;
  }

  // Needs both the owner and the configuration to exist already. The two keys are looked up
  // independently, so a job can use another user's configuration.
  db::Job& AddJob(const std::string& key, const std::string& owner, const std::string& config,
                  const std::string& name, bool enabled = true) {
    db::Job j;
    j.Name = name;
    j.ConfigID = configs_.at(config).ID;
    j.Schedule = "0 0 2 * * *";
    j.Enabled = enabled;
    j.CreatedBy = users_.at(owner).ID;
    EXPECT_TRUE(h_.DB->CreateJob(j));
    return jobs_[key] = j;
  }

  base::Time TodayMidnight() const {
    const base::Civil c = base::ToCivil(now_);
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0: March 2025 becomes 125 and 2. Hour,
    // minute and second stay zero from the initialization.
    tm.tm_year = static_cast<int>(c.year) - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    // Lets mktime decide whether summer time holds at that midnight; on the day of a change it can
    // differ from the current hour.
    tm.tm_isdst = -1;
    return base::Time::LocalFromUnix(::mktime(&tm));
  }

  db::JobHistory& AddRun(const RunSeed& s) {
    db::JobHistory r;
    r.JobID = jobs_.at(s.job).ID;
    // Minutes to nanoseconds: 10 becomes 600,000,000,000.
    r.StartTime = base_.AddNanos(s.start_min * 60 * 1'000'000'000);
    switch (s.end) {
      // EndTime keeps its default, which stands for a run without an end.
      case End::kNone:
        break;
      case End::kAfter:
        r.EndTime = r.StartTime.AddNanos(s.duration_ms * 1'000'000);
        break;
      case End::kNow:
        // Gives a very long run: a9 starts 90 minutes after the base time and so lasts 46.5 hours.
        r.EndTime = now_;
        break;
      case End::kBeforeMidnight:
        // One second before local midnight, so the run ended yesterday by the narrowest margin the
        // seeds use.
        r.EndTime = TodayMidnight().AddNanos(-1'000'000'000);
        break;
    }
    r.Status = s.status;
    r.BytesTransferred = s.bytes;
    r.FilesTransferred = s.files;
    r.ErrorMessage = s.error;
    EXPECT_TRUE(h_.DB->CreateJobHistory(r));
    return runs_[s.key] = r;
  }

  // Four users; alice owns twelve runs of three jobs, one of them on a
  // deleted configuration, plus two runs of a job since deleted; bob three,
  // the administrator one; carol none.
  void Seed() {
    AddUser("admin", true);
    AddUser("alice", false);
    AddUser("bob", false);
    AddUser("carol", false);

    auto& nightly = AddConfig("nightly", "alice", "Nightly Backup");
    nightly.ArchiveEnabled = true;
    nightly.ArchivePath = "/data/archive";
    // ASSERT leaves only Seed, not the test that called it; a test that depends on the data has to
    // check HasFatalFailure.
    ASSERT_TRUE(h_.DB->SaveTransferConfig(nightly));
    // Quotes and angle brackets must be escaped in HTML, so this name shows whether a page does
    // so.
    auto& photos = AddConfig("photos", "alice", "Photos \"RAW\" <Sync>");
    photos.SourceType = "sftp";
    photos.SourceUser = "u";
    photos.SourceHost = "h";
    photos.SourcePath = "/in";
    photos.DestinationPath = "/photos";
    ASSERT_TRUE(h_.DB->SaveTransferConfig(photos));
    AddConfig("reports", "bob", "Bob Reports");
    AddConfig("admincfg", "admin", "Admin Config");
    AddConfig("gone", "alice", "Gone Config");

    AddJob("nightly", "alice", "nightly", "Nightly");
    // The empty name is deliberate input for pages that show job names.
    AddJob("photos", "alice", "photos", "");
    AddJob("reports", "bob", "reports", "Reports");
    AddJob("admin", "admin", "admincfg", "Admin job");
    // Its configuration is deleted at the end of Seed; it has to exist until then, because AddJob
    // needs its ID.
    AddJob("orphan", "alice", "gone", "Job on a deleted configuration");
    AddJob("deleted", "alice", "nightly", "Deleted job");
    // None of the seeds below belongs to this job, so it is both disabled and without runs.
    AddJob("disabled", "alice", "nightly", "Disabled job", false);

    // The durations cover different magnitudes: 3,725,600 ms is 1 h 2 min 5.6 s, 400 ms is less
    // than a second. a5 and a10 are both "running", but only a5 lacks an end time, so status and
    // end can be tested apart.
    const std::vector<RunSeed> seeds = {
        Seeded("a1", "nightly", "completed", 10, End::kAfter, 3'725'600, 1536, 3),
        Seeded("a2", "nightly", "failed", 20, End::kAfter, 1000, 0, 0, "disk full"),
        Seeded("a3", "photos", "completed_with_errors", 30, End::kAfter, 2000, 2048, 3,
               "2 of 5 files failed"),
        Seeded("a4", "photos", "completed", 40, End::kAfter, 400, 10, 1),
        Seeded("a5", "nightly", "running", 50, End::kNone),
        Seeded("a6", "orphan", "completed", 60),
        Seeded("a7", "nightly", "completed_with_archive_error", 70, End::kAfter, 5000, 100, 1,
               "archive copy failed"),
        Seeded("a8", "photos", "failed", 80),
        Seeded("a9", "nightly", "completed", 90, End::kNow),
        Seeded("a10", "photos", "running", 100),
        Seeded("a11", "nightly", "completed", 110, End::kBeforeMidnight),
        Seeded("a12", "photos", "completed", 120, End::kAfter, 120'000),
        Seeded("d1", "deleted", "completed", 5),
        Seeded("d2", "deleted", "failed", 200),
        Seeded("b1", "reports", "completed_with_errors", 130),
        Seeded("b2", "reports", "failed", 140),
        Seeded("b3", "reports", "running", 300, End::kNone),
        Seeded("x1", "admin", "completed", 150, End::kNow),
    };
    // Storing order differs from starting order: d1 starts at minute 5 but is stored after a12,
    // which starts at minute 120.
    for (const auto& s : seeds) AddRun(s);

    // Deletion comes last because the jobs and runs above need these IDs. The maps keep their
    // entries, so tests can still name the runs of the deleted job.
    ASSERT_TRUE(h_.DB->DeleteTransferConfig(configs_.at("gone").ID));
    ASSERT_TRUE(h_.DB->DeleteJob(jobs_.at("deleted").ID));
  }

  http::TestResponse Get(const std::string& as, const std::string& target,
                         http::HeaderList headers = {}) {
    http::TestRequest r;
    r.target = target;
    // Assigned before the cookie is added, so the caller's headers cannot overwrite the sign-in.
    r.headers = std::move(headers);
    const db::User& u = users_.at(as);
    r.WithCookie(auth::kTokenCookie,
                 h_.GenerateJWT(u.ID, u.Email, u.IsAdmin, u.TokenVersion).value());
    return http::Perform(router_, std::move(r));
  }

  std::string Link(const std::string& run) const {
    return "/job-runs/" + std::to_string(runs_.at(run).ID);
  }

  // The run ids linked from a page, in page order.
  static std::vector<uint64_t> LinkedRuns(const std::string& body) {
    std::vector<uint64_t> ids;
    // Static, so the pattern is compiled once. The closing quote must follow the digits, which
    // leaves out longer addresses such as "/job-runs/12/live".
    static const std::regex kLink("href=\"/job-runs/([0-9]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), kLink), end; it != end; ++it) {
      // A run linked twice on the page is listed twice.
      ids.push_back(std::stoull((*it)[1]));
    }
    return ids;
  }

  // Keeps the order of the keys, so comparing with LinkedRuns checks the sorting of a page as well
  // as its content.
  std::vector<uint64_t> Ids(const std::vector<std::string>& keys) const {
    std::vector<uint64_t> ids;
    for (const auto& k : keys) ids.push_back(runs_.at(k).ID);
    return ids;
  }

  Handlers& h_ = handlers_;  // the name these tests use
  base::Time now_;
  base::Time base_;
  // The maps hold the records as they were when added; later changes in the store do not show
  // here.
  std::map<std::string, db::User> users_;
  std::map<std::string, db::TransferConfig> configs_;
  std::map<std::string, db::Job> jobs_;
  std::map<std::string, db::JobHistory> runs_;
};

}  // namespace ferrix::web::handlers::testing
