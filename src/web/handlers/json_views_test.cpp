// The JSON lists are written straight into the answer; here they are held
// against the trees they were built from before (written out below as they
// were), byte for byte, on a store full of awkward values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/layout.h"
#include "base/time.h"
#include "db/config_fields.h"
#include "web/handlers/run_fixture_test.h"

namespace ferrix::web::handlers {
namespace {

using nlohmann::ordered_json;
using testing::RunFixture;

// ---- the answers as trees, as the handlers built them before

ordered_json TreeTime(const base::Time& t) { return base::FormatRFC3339Nano(t); }
ordered_json TreeTime(const std::optional<base::Time>& t) {
  return t ? TreeTime(*t) : ordered_json(nullptr);
}

// Builds the nested account from a default-constructed User, whoever owns the record, so the owner
// shows only in CreatedBy. The keys must be set in the order the answer has them: ordered_json
// keeps insertion order and the texts are compared byte for byte.
ordered_json TreeUser() {
  const db::User u;
  ordered_json j;
  j["ID"] = u.ID;
  j["Email"] = u.Email;
  j["PasswordHash"] = "";
  j["IsAdmin"] = u.IsAdmin;
  j["LastPasswordChange"] = TreeTime(u.LastPasswordChange);
  j["FailedLoginAttempts"] = u.FailedLoginAttempts;
  j["AccountLocked"] = u.AccountLocked;
  j["LockoutUntil"] = TreeTime(u.LockoutUntil);
  j["Theme"] = u.Theme;
  j["CreatedAt"] = TreeTime(u.CreatedAt);
  j["UpdatedAt"] = TreeTime(u.UpdatedAt);
  return j;
}

// The settings come from db::kConfigFields, whose order decides the order of the keys between ID
// and CreatedBy.
ordered_json TreeConfig(const db::TransferConfig& c) {
  ordered_json j;
  j["ID"] = c.ID;
  for (const db::ConfigField& f : db::kConfigFields) {
    // Indexing with a new key appends it and returns a reference. The reference is used within
    // this pass only, because the next insertion may move the members.
    auto& member = j[std::string(f.json)];
    if (f.secret) {
      // A secret field keeps its key but shows an empty text, without the stored value being read.
      member = "";
    } else {
      // Each alternative in f.member is a pointer to a member of TransferConfig. The generic
      // lambda is instantiated for each type, so numbers and booleans stay such in the JSON
      // instead of turning into text.
      std::visit([&](auto field) { member = c.*field; }, f.member);
    }
  }
  j["CreatedBy"] = c.CreatedBy;
  j["User"] = TreeUser();
  j["CreatedAt"] = TreeTime(c.CreatedAt);
  j["UpdatedAt"] = TreeTime(c.UpdatedAt);
  return j;
}

ordered_json TreeJob(const db::Job& job) {
  ordered_json j;
  j["ID"] = job.ID;
  j["Name"] = job.Name;
  j["ConfigID"] = job.ConfigID;
  j["Config"] = TreeConfig(job.Config);
  j["Schedule"] = job.Schedule;
  j["Enabled"] = job.Enabled;
  j["TimeLimitSeconds"] = job.TimeLimitSeconds;
  j["LastRun"] = TreeTime(job.LastRun);
  j["NextRun"] = TreeTime(job.NextRun);
  j["CreatedBy"] = job.CreatedBy;
  j["User"] = TreeUser();
  j["CreatedAt"] = TreeTime(job.CreatedAt);
  j["UpdatedAt"] = TreeTime(job.UpdatedAt);
  return j;
}

ordered_json TreeRun(const db::JobHistory& r) {
  // A list made up of pairs that start with a string becomes a JSON object, in the order written.
  // Progress is added afterwards and so must be the last key of the answer.
  ordered_json j{
      {"ID", r.ID},
      {"JobID", r.JobID},
      {"Job", TreeJob(r.Job)},
      {"StartTime", TreeTime(r.StartTime)},
      {"EndTime", TreeTime(r.EndTime)},
      {"Status", r.Status},
      {"BytesTransferred", r.BytesTransferred},
      {"FilesTransferred", r.FilesTransferred},
      {"ErrorMessage", r.ErrorMessage},
  };
  j["Progress"] = nullptr;  // nothing is under way here
  return j;
}

// Texts a writer gets wrong: quotes and backslashes, every control
// character, HTML's specials, U+2028/U+2029, non-ASCII letters and an
// emoji, and bytes that are not UTF-8 at all.
std::string Awkward(const std::string& tag) {
  std::string s = tag +
                  " \"q\" \\b\\ <a href='x'>&amp;</a> \xE2\x80\xA8\xE2\x80\xA9 Z\xC3\xBCrich "
                  "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 bad:\xFF\xC3( ";
  // Starts at 1, so the text holds no NUL byte.
  for (int c = 1; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s.push_back('\x7F');
  return s;
}

// Fills the store with two configurations, two jobs and two runs for alice. In each pair one
// record carries extreme values and the other is nearly bare, so a single list shows both.
class JsonViewsTest : public RunFixture {
 protected:
  // The order matters: jobs name a configuration's id and runs name a job's id, so each record is
  // made after the one it refers to.
  void SetUp() override {
    RunFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so this one must stop by itself
    // before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    AddUser("alice", false);
    // The largest ids SQLite gives, and small ones beside them.
    db::TransferConfig big;
    // This is 807 below the largest signed 64-bit integer, so SQLite still has higher ids left for
    // the configuration added after it.
    big.ID = 9223372036854775000ULL;
    big.Name = Awkward("config");
    big.SourceType = "sftp";
    big.SourcePath = Awkward("path");
    big.SourceHost = "h\xC3\xA9.example.test";
    big.SourcePort = 2222;
    big.SourceUser = Awkward("user");
    big.DestinationType = "local";
    big.DestinationPath = "/out/\"x\"";
    big.FilePattern = "*.\\csv";
    big.RcloneFlags = "--x='\"'";
    big.CreatedBy = users_.at("alice").ID;
    ASSERT_TRUE(h_.DB->CreateTransferConfig(big));
    configs_["big"] = big;
    AddConfig("plain", "alice", "");

    AddJob("orphan", "alice", "plain", "");  // no name, no last or next run
    db::Job job;
    job.ID = 9223372036854775807ULL;  // the very last: made after the other
    job.Name = Awkward("job");
    job.ConfigID = big.ID;
    job.Schedule = "0 0 2 * * *";
    job.Enabled = true;
    job.LastRun = base::Time::Now().AddNanos(-123456789);  // nanoseconds kept
    job.CreatedBy = users_.at("alice").ID;
    ASSERT_TRUE(h_.DB->CreateJob(job));
    jobs_["big"] = job;

    db::JobHistory run;
    // One below the largest id. The second run below is created without an id of its own, and
    // SQLite normally gives it the highest plus one, which still fits exactly once.
    run.ID = 9223372036854775806ULL;
    run.JobID = job.ID;
    run.StartTime = base::Time::Now().AddNanos(-5'000'000'000);
    run.Status = "failed";
    // One and a half seconds and one nanosecond after the start, so a writer that rounds to micro-
    // or milliseconds would show a different text.
    run.EndTime = run.StartTime.AddNanos(1'500'000'001);
    run.BytesTransferred = 9007199254740993;  // past a double's exact range
    run.FilesTransferred = 3;
    run.ErrorMessage = Awkward("error");
    ASSERT_TRUE(h_.DB->CreateJobHistory(run));
    db::JobHistory open;  // no end time: null
    open.JobID = jobs_.at("orphan").ID;
    open.StartTime = base::Time::Now().AddNanos(-1'000'000'000);
    open.Status = "completed";
    ASSERT_TRUE(h_.DB->CreateJobHistory(open));
  }

  // Sends alice's request with a bearer token as well, which the guard of the /api routes reads in
  // place of the cookie. The token is made on each call from the account's current fields in the
  // fixture.
  http::TestResponse Api(const std::string& target) {
    const db::User& u = users_.at("alice");
    return Get("alice", target,
               {{"Authorization",
                 "Bearer " + h_.GenerateJWT(u.ID, u.Email, u.IsAdmin, u.TokenVersion).value()}});
  }
};

TEST_F(JsonViewsTest, ConfigListIsTheOldTreeByteForByte) {
  auto configs = h_.DB->ListTransferConfigsByOwner(users_.at("alice").ID);
  ASSERT_TRUE(configs);
  ASSERT_EQ(configs->size(), 2u);
  // Made an array explicitly, because a default ordered_json is null and would be written as such
  // if nothing were added.
  ordered_json list = ordered_json::array();
  for (const auto& c : *configs) list.push_back(TreeConfig(c));
  // One pair in the outer braces makes an object with the single key "configs", not an array.
  const std::string expected = base::WriteJson(ordered_json{{"configs", list}});

  const auto r = Api("/api/configs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, expected);
  // The awkward bytes really are in it, escaped as before.
  EXPECT_NE(r.body.find("9223372036854775000"), std::string::npos);
  // Equality alone would also hold if the awkward text were missing on both sides. These searches
  // show that it reached the answer and in which escaped form.
  EXPECT_NE(r.body.find("\\u003ca href='x'\\u003e\\u0026amp;"), std::string::npos);
  EXPECT_NE(r.body.find("\\u2028\\u2029"), std::string::npos);
  // Each invalid byte gives one replacement character: \xFF can start no sequence, and \xC3 lacks
  // its second byte because "(" follows. The "(" itself is kept.
  EXPECT_NE(r.body.find("bad:\\ufffd\\ufffd("), std::string::npos);
  EXPECT_NE(r.body.find("\\u0001\\u0002"), std::string::npos);
}

TEST_F(JsonViewsTest, DashboardListsAreTheOldTreesByteForByte) {
  const db::Owner alice = users_.at("alice").ID;
  // The limit of 5 is above the two stored runs, so both are returned. The job is loaded along
  // with each run, as TreeRun writes it out in full.
  auto runs = h_.DB->ListRecentJobHistories(5, db::Preload::kJob, alice);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  ordered_json list = ordered_json::array();
  for (const auto& run : *runs) list.push_back(TreeRun(run));
  auto r = Get("alice", "/dashboard/data");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, base::WriteJson(ordered_json{{"recent_runs", list}}));
  // Comes from the run stored without an end time.
  EXPECT_NE(r.body.find("\"EndTime\":null"), std::string::npos);
  // A value passed through a double would read 9007199254740992 here, since that is the nearest
  // one it can hold.
  EXPECT_NE(r.body.find("9007199254740993"), std::string::npos);
  EXPECT_NE(r.body.find("\"ID\":9223372036854775806"), std::string::npos);

  auto jobs = h_.DB->ListEnabledJobs(alice);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  // The array is started afresh; otherwise the runs from above would stand before the jobs.
  list = ordered_json::array();
  for (const auto& job : *jobs) list.push_back(TreeJob(job));
  r = Get("alice", "/dashboard/jobs");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, base::WriteJson(ordered_json{{"active_jobs", list}}));
  EXPECT_NE(r.body.find("\"NextRun\":null"), std::string::npos);
}

// An account without records gets empty arrays, not null and not a missing key. Alice's records
// are in the same store, so the lists also show that another owner's rows stay out.
TEST_F(JsonViewsTest, EmptyListsKeepTheirShape) {
  AddUser("carol", false);
  const db::User& u = users_.at("carol");
  const std::string bearer =
      "Bearer " + h_.GenerateJWT(u.ID, u.Email, u.IsAdmin, u.TokenVersion).value();
  EXPECT_EQ(Get("carol", "/api/configs", {{"Authorization", bearer}}).body, "{\"configs\":[]}");
  EXPECT_EQ(Get("carol", "/dashboard/data").body, "{\"recent_runs\":[]}");
  EXPECT_EQ(Get("carol", "/dashboard/jobs").body, "{\"active_jobs\":[]}");
}

}  // namespace
}  // namespace ferrix::web::handlers
