// The job's JSON body: keys whatever their case, fields never taken from a
// body, and a refused body that leaves the job exactly as it was.
#include "web/handlers/job_codec.h"

#include <string>

#include <gtest/gtest.h>

namespace ferrix::web::handlers {
namespace {

// The starting job of the tests. Its values differ from the valid ones the bodies send, so a field
// that is wrongly taken shows up; the times are left unset for the same reason.
db::Job Stored() {
  db::Job job;
  job.ID = 7;
  job.Name = "nightly";
  job.ConfigID = 3;
  job.Schedule = "0 0 2 * * *";
  job.Enabled = true;
  job.CreatedBy = 5;
  return job;
}

// Mixes lower-case, upper-case and record spellings. The unknown key holds an array to show that
// its value is skipped whatever its type.
TEST(JobCodec, AppliesNamedKeysWhateverTheirCase) {
  db::Job job = Stored();
  JobKeys keys;
  ASSERT_TRUE(DecodeJob(R"({"name": "weekly", "SCHEDULE": "0 0 3 * * 1", "enabled": false,
                            "retries": 4, "RetryDelaySeconds": 60, "Unknown": [1]})",
                        job, &keys));
  EXPECT_EQ(job.Name, "weekly");
  EXPECT_EQ(job.Schedule, "0 0 3 * * 1");
  EXPECT_FALSE(job.Enabled);
  EXPECT_EQ(job.Retries, 4);
  EXPECT_EQ(job.RetryDelaySeconds, 60);
  EXPECT_EQ(job.ConfigID, 3u) << "an absent key keeps its field";
  // Retries and the delay changed too, but JobKeys has no flags for them.
  EXPECT_TRUE(keys.name && keys.schedule && keys.enabled);
  EXPECT_FALSE(keys.config_id);
}

// The values sent are well formed, so the body is accepted and the fields must still stay as they
// were.
TEST(JobCodec, NeverTakesTheRecordsOwnFields) {
  db::Job job = Stored();
  ASSERT_TRUE(DecodeJob(R"({"ID": 99, "CreatedBy": 1, "LastRun": "2025-01-02T03:04:05Z",
                            "NextRun": null, "CreatedAt": "2025-01-02T03:04:05+01:00"})",
                        job));
  EXPECT_EQ(job.ID, 7u);
  EXPECT_EQ(job.CreatedBy, 5u);
  EXPECT_FALSE(job.LastRun.has_value());
}

// Where a body names a valid "Name" before the bad member, "x" has already been written to the
// copy when the refusal comes; finding "nightly" afterwards shows that the copy was dropped.
TEST(JobCodec, ARefusedBodyChangesNothing) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"Name": "x", "Enabled": "yes"})", "Enabled: expected a boolean, got a string"},
      {R"({"Name": "x", "ConfigID": -1})", "ConfigID: number -1 is not an unsigned 64-bit integer"},
      {R"({"Name": "x", "TimeLimitSeconds": 0})",
       "TimeLimitSeconds: must be a whole number from 1 to 604800"},
      {R"({"Name": "x", "Retries": 11})", "Retries: must be a whole number from 0 to 10"},
      {R"({"Name": "x", "ID": "7"})", "ID: expected an unsigned integer, got a string"},
      {R"({"Name": "x", "UpdatedAt": "yesterday"})",
       "UpdatedAt: \"yesterday\" is not an RFC 3339 time"},
      {R"([1])", "expected a JSON object, got an array"},
      {"", "empty body"},
      {R"({"Name": "x"} trailing)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    db::Job job = Stored();
    auto st = DecodeJob(c.body, job);
    // Must stop the test here, since error() may be read only when the decode failed.
    ASSERT_FALSE(st);
    // A null error means that the refusal is checked but not its wording.
    if (c.error) {
      EXPECT_EQ(st.error().message, c.error);
    }
    EXPECT_EQ(job.Name, "nightly");
  }
}

TEST(JobCodec, AnswerHasTheJobsFieldsAndNullForAbsentTimes) {
  const auto j = JobAnswerJson(Stored());
  EXPECT_EQ(j["ID"], 7);
  EXPECT_EQ(j["Schedule"], "0 0 2 * * *");
  EXPECT_TRUE(j["LastRun"].is_null());
  // Absence is asked through contains(), because operator[] on a const JSON object requires the
  // key to exist.
  EXPECT_FALSE(j.contains("Config"));
  EXPECT_FALSE(j.contains("User"));
}

}  // namespace
}  // namespace ferrix::web::handlers
