/*
 * Runs the scheduler against a store file in a temporary directory and a scripted transfer tool,
 * and checks cron entries, the admission of runs and what outlives a stop. The fixture makes the
 * store, an owner, a configuration and a private admission; tests add jobs, build a scheduler with
 * New and poll the history rows, since runs go on threads of their own. Many checks compare
 * standard output, so it is captured around the calls. A test that starts runs should wait for
 * them to close before its fixture goes, as they use its directory and tool.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/layout.h"
#include "db/db.h"
#include "scheduler/live_runs.h"
#include "scheduler/run_test_util.h"

namespace ferrix::scheduler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::ferrix::scheduler::testing;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path() / "ferrix.db");
    ASSERT_TRUE(store_);
    // The first user of a fresh store gets id 1, the CreatedBy of the configuration below and of
    // the jobs from AddJob.
    AddOwner(*store_);
    fake_ = std::make_unique<FakeTool>(dir_.path() / "fake");
    config_.Name = "c";
    config_.SourceType = "local";
    config_.SourcePath = "/src";
    config_.DestinationType = "local";
    config_.DestinationPath = "/dst";
    config_.CreatedBy = 1;
    ASSERT_TRUE(store_->CreateTransferConfig(config_));
  }

  // New returns after the stored jobs are loaded, so the log holds all the loading lines. gtest
  // allows one capture of standard output at a time; do not call this, or Schedule, inside
  // another.
  std::shared_ptr<Scheduler> NewCaptured(std::string* log) {
    ::testing::internal::CaptureStdout();
    auto s = New(store_, ProcessRules(), admission_);
    *log = ::testing::internal::GetCapturedStdout();
    return s;
  }

  static std::string Schedule(Scheduler& s, const db::Job& job, base::Status* result) {
    ::testing::internal::CaptureStdout();
    *result = s.ScheduleJob(job);
    return ::testing::internal::GetCapturedStdout();
  }

  // A tool whose transfers take `seconds`; everything else as the fake answers.
  void SlowTransfers(const std::string& seconds) {
    // The script pads its arguments with spaces so that moveto matches only as a whole word. For
    // such a call it appends a start mark, sleeps and appends an end mark. In every case it then
    // hands over to the fake by exec, so the fake's output and exit code become its own.
    WriteFile(dir_.path() / "slow-tool",
              "#!/bin/sh\ncase \" $* \" in *' moveto '*) echo \"start $(date +%s.%N)\" >>\"" +
                  (dir_.path() / "spans").string() + "\"; sleep " + seconds +
                  "; echo \"end $(date +%s.%N)\" >>\"" + (dir_.path() / "spans").string() +
                  "\";; esac\nexec " + (PeersDir() / "fake-rclone").string() + " \"$@\"\n");
    std::filesystem::permissions(dir_.path() / "slow-tool", std::filesystem::perms::owner_all);
    slow_tool_.emplace("RCLONE_PATH", (dir_.path() / "slow-tool").string());
  }
  // The transfers' start and end marks, in the order they were written.
  std::vector<std::string> Spans() {
    // Each line is a word and a time; the time is read into at and dropped. A missing file, when
    // nothing was moved, gives an empty list.
    std::ifstream in(dir_.path() / "spans");
    std::vector<std::string> marks;
    for (std::string word, at; in >> word >> at;) marks.push_back(word);
    return marks;
  }

  // Members are destroyed from the bottom up: slow_tool_ puts RCLONE_PATH back to what fake_ had
  // set, fake_ restores the value from before the test, and dir_ leaves and deletes the directory
  // last.
  TempWorkDir dir_;
  std::shared_ptr<db::DB> store_;
  std::unique_ptr<FakeTool> fake_;
  db::TransferConfig config_;
  // gtest builds a new fixture for each test, so a limit of 1 set in one test does not carry over
  // to the next, as it would with ServerRunAdmission.
  std::shared_ptr<RunAdmission> admission_ = std::make_shared<RunAdmission>(8);
  std::optional<ScopedEnv> slow_tool_;
};

TEST_F(SchedulerTest, NewLoadsAndSchedulesEnabledJobs) {
  db::Job a = AddJob(*store_, config_.ID, "*/5 * * * *");
  db::Job off = AddJob(*store_, config_.ID, "* * * * * *", /*enabled=*/false);
  db::Job bad = AddJob(*store_, config_.ID, "@daily");
  db::Job b = AddJob(*store_, config_.ID, "30 */5 * * * *");
  std::string log;
  auto s = NewCaptured(&log);

  auto next_a = s->NextRunOf(a.ID);
  auto next_b = s->NextRunOf(b.ID);
  ASSERT_TRUE(next_a && next_b);
  // Job 2 is among the four loaded but has no line. Job 3 fails in the parser, before the runner
  // hands out an id, so job 4 gets entry ID 2 and not 3.
  std::string expected =
      "Loading 4 jobs from database\n"
      "Scheduling job 1 (enabled: true, schedule: */5 * * * *)\n"
      "Successfully scheduled job 1 with entry ID 1\n"
      "Next run time for job 1: " +
      base::FormatRFC3339(*next_a) +
      "\n"
      "Scheduled job 1 with cron expression: */5 * * * *\n"
      "Scheduling job 3 (enabled: true, schedule: @daily)\n"
      "Error scheduling job 3: invalid cron expression '@daily': parser does not accept "
      "descriptors: @daily\n"
      "Scheduling job 4 (enabled: true, schedule: 30 */5 * * * *)\n"
      "Successfully scheduled job 4 with entry ID 2\n"
      "Next run time for job 4: " +
      base::FormatRFC3339(*next_b) +
      "\n"
      "Scheduled job 4 with cron expression: 30 */5 * * * *\n";
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(s->EntryOf(off.ID));
  EXPECT_FALSE(s->EntryOf(bad.ID));

  // Five fields: second 0 of every fifth minute; six fields as written.
  base::Civil ca = base::ToCivil(*next_a);
  EXPECT_EQ(ca.second, 0);
  EXPECT_EQ(ca.minute % 5, 0);
  base::Civil cb = base::ToCivil(*next_b);
  EXPECT_EQ(cb.second, 30);
  EXPECT_EQ(cb.minute % 5, 0);
  // Sub counts nanoseconds: the next fifth minute is at most 300 seconds away. int64_t keeps the
  // product, 300000000000, from overflowing an int.
  EXPECT_LE(next_a->Sub(base::Time::Now()), int64_t{300} * 1000000000);
  // The schedule as stored stays unchanged.
  EXPECT_EQ(store_->GetJob(a.ID)->Schedule, "*/5 * * * *");
  s->Stop();
}

TEST_F(SchedulerTest, ScheduleErrorsAndReplacement) {
  auto s = New(store_, ProcessRules(), admission_);
  db::Job job = AddJob(*store_, config_.ID, "0 0 * * * *");
  base::Status st;
  Schedule(*s, job, &st);
  ASSERT_TRUE(st);
  auto first = s->EntryOf(job.ID);
  ASSERT_TRUE(first);

  struct Case {
    std::string schedule;
    std::string error;
  };
  // Only a schedule of exactly five fields gets a second in front. "1 2 3 4" reaches the parser as
  // it is, and so does the CRON_TZ one, with six words before the parser takes the zone off and
  // five fields after. The messages quote the schedule as stored.
  const std::vector<Case> cases = {
      {"@daily", "invalid cron expression '@daily': parser does not accept descriptors: @daily"},
      {"1 2 3 4",
       "invalid cron expression '1 2 3 4': expected exactly 6 fields, found 4: [1 2 3 4]"},
      {"", "invalid cron expression '': empty spec string"},
      {"CRON_TZ=UTC 30 2 * * *",
       "invalid cron expression 'CRON_TZ=UTC 30 2 * * *': expected exactly 6 fields, found 5: "
       "[30 2 * * *]"},
      {"0 61 * * * *",
       "invalid cron expression '0 61 * * * *': end of range (61) above maximum "
       "(59): 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    ASSERT_TRUE(s->ScheduleJob(job));  // a valid entry first
    db::Job edited = job;
    edited.Schedule = c.schedule;
    std::string log = Schedule(*s, edited, &st);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    // The old entry is gone as well.
    EXPECT_FALSE(s->EntryOf(job.ID));
    EXPECT_THAT(log, HasSubstr("Removing existing schedule for job " + std::to_string(job.ID)));
  }

  // Zone prefixes: six fields after the zone fire in that zone.
  db::Job utc = job;
  utc.Schedule = "CRON_TZ=UTC 0 30 2 * * *";
  ASSERT_TRUE(s->ScheduleJob(utc));
  auto next = s->NextRunOf(job.ID);
  ASSERT_TRUE(next);
  // Turned to UTC before it is split, since the machine's own zone may differ.
  base::Civil c = base::ToCivil(next->Utc());
  EXPECT_EQ(c.hour, 2);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 0);

  // Disabling removes the entry, with both lines.
  db::Job disabled = job;
  disabled.Enabled = false;
  std::string log = Schedule(*s, disabled, &st);
  ASSERT_TRUE(st);
  EXPECT_EQ(log,
            "Scheduling job 1 (enabled: false, schedule: 0 0 * * * *)\n"
            "Removing existing schedule for job 1\n"
            "Job 1 is disabled, skipping scheduling\n");
  EXPECT_FALSE(s->EntryOf(job.ID));

  // Entry ids keep growing and are never reused.
  ASSERT_TRUE(s->ScheduleJob(job));
  // Entries added since first: five in the loop, one with the zone and one just now. With first at
  // 1 the id is 8, well above 2.
  EXPECT_GT(*s->EntryOf(job.ID), *first + 1);

  // Unschedule: removes, and is silent for a job without entry.
  ::testing::internal::CaptureStdout();
  s->UnscheduleJob(job.ID);
  s->UnscheduleJob(12345);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(s->EntryOf(job.ID));
  s->Stop();
}

TEST_F(SchedulerTest, StoreUnreadableAtStart) {
  // With the store closed ListJobs fails. New still returns a scheduler, only without entries, and
  // the error is its sole output.
  ASSERT_TRUE(store_->Close());
  std::string log;
  auto s = NewCaptured(&log);
  EXPECT_EQ(log, "Error loading jobs: sql: database is closed\n");
  s->Stop();
}

TEST_F(SchedulerTest, AFiringWhileTheRunGoesIsSkipped) {
  // Every second; each run takes longer than that.
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n"});
  // A run lasts at least 2.5 seconds, so a job due every second comes due again while its run
  // goes.
  SlowTransfers("2.5");
  db::Job job = AddJob(*store_, config_.ID, "* * * * * *");
  ::testing::internal::CaptureStdout();
  auto s = New(store_, ProcessRules(), admission_);
  bool overlapped = false;
  bool second_run = WaitFor(
      [&] {
        auto runs = Runs(*store_);
        int running = 0;
        for (const auto& r : runs) running += r.Status == "running";
        // Kept across polls, so two rows seen running together in one of them are enough to fail
        // the test.
        overlapped = overlapped || running > 1;
        return runs.size() >= 2;
      },
      std::chrono::seconds(10));
  // Stopped before the wait below; otherwise a new run could start each time one closed, and the
  // rows might not be found closed together.
  s->Stop();
  bool all_closed = WaitFor([&] {
    auto runs = Runs(*store_);
    return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r.Status != "running"; });
  });
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(second_run) << log;
  EXPECT_TRUE(all_closed);
  EXPECT_FALSE(overlapped);
  EXPECT_THAT(log, HasSubstr("Executing job 1 at "));
  EXPECT_THAT(log, HasSubstr("Skipping job 1 at "));
  EXPECT_THAT(log, HasSubstr(": its previous run is still going\n"));
  for (const auto& r : Runs(*store_)) {
    EXPECT_EQ(r.Status, "completed");
    EXPECT_EQ(r.FilesTransferred, 1);
  }
  // One transfer at a time: every start is followed by its end.
  std::vector<std::string> spans = Spans();
  // Even places must be starts and odd ones ends; two transfers at the same time could leave
  // start, start.
  for (size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(spans[i], i % 2 ? "end" : "start") << i;
}

TEST_F(SchedulerTest, RunNowRefusesAJobThatIsRunningAndRunsBeyondTheLimitWait) {
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n"});
  SlowTransfers("1");
  admission_->SetLimit(1);
  // Midnight on 1 January: the entries exist but are not expected to fire during the test, so the
  // runs come from RunJobNow alone.
  db::Job first = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  db::Job second = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  ::testing::internal::CaptureStdout();
  auto s = New(store_, ProcessRules(), admission_);
  ASSERT_TRUE(s->RunJobNow(first.ID));
  // The first job must hold the only slot before the second is started, or the second could take
  // it and would not report a wait.
  ASSERT_TRUE(WaitFor([&] { return admission_->Running() == 1; }));
  auto again = s->RunJobNow(first.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "job is already running");
  ASSERT_TRUE(s->RunJobNow(second.ID));
  // The second waits without a row of its own.
  ASSERT_TRUE(WaitFor([&] { return admission_->Waiting() == 1; }));
  EXPECT_EQ(s->RunJobNow(second.ID).error().message, "job is already running");
  // The first run may not have made its row yet, hence at most one rather than exactly one.
  EXPECT_LE(Runs(*store_).size(), 1u);
  bool both = WaitFor(
      [&] {
        auto runs = Runs(*store_);
        return runs.size() == 2 && runs[0].Status == "completed" && runs[1].Status == "completed";
      },
      std::chrono::seconds(10));
  std::string log = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(both) << log;
  EXPECT_THAT(log, HasSubstr("Job 2 waits for its turn: 1 of 1 runs under way\n"));
  EXPECT_THAT(log, HasSubstr("Not starting job 1 now: its previous run is still going\n"));
  EXPECT_EQ(Spans(), (std::vector<std::string>{"start", "end", "start", "end"}));
  // Done: the job may run again.
  EXPECT_TRUE(s->RunJobNow(first.ID));
  // The first job is free by now: with a limit of 1 the second could complete only after the first
  // ticket was given back. Runs sorts by id, so the newest row is at index 2.
  EXPECT_TRUE(WaitFor([&] {
    auto runs = Runs(*store_);
    return runs.size() == 3 && runs[2].Status == "completed";
  }));
  ::testing::internal::GetCapturedStdout();
  s->Stop();
}

TEST_F(SchedulerTest, StopAndUnscheduleReleaseRunsStillWaiting) {
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n"});
  SlowTransfers("1");
  admission_->SetLimit(1);
  db::Job busy = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  db::Job dropped = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  db::Job stopped = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  ::testing::internal::CaptureStdout();
  auto s = New(store_, ProcessRules(), admission_);
  ASSERT_TRUE(s->RunJobNow(busy.ID));
  ASSERT_TRUE(WaitFor([&] { return admission_->Running() == 1; }));
  ASSERT_TRUE(s->RunJobNow(dropped.ID));
  ASSERT_TRUE(WaitFor([&] { return admission_->Waiting() == 1; }));
  ASSERT_TRUE(s->RunJobNow(stopped.ID));
  ASSERT_TRUE(WaitFor([&] { return admission_->Waiting() == 2; }));

  // Cancels the waiting run of this job alone; the other keeps its place until Stop ends the whole
  // group.
  s->UnscheduleJob(dropped.ID);
  ASSERT_TRUE(WaitFor([&] { return admission_->Waiting() == 1; }));
  s->Stop();
  ASSERT_TRUE(WaitFor([&] { return admission_->Waiting() == 0; }));
  // A stopped scheduler starts nothing new.
  EXPECT_FALSE(s->RunJobNow(dropped.ID));
  bool closed = WaitFor([&] {
    auto runs = Runs(*store_);
    return runs.size() == 1 && runs[0].Status == "completed";
  });
  // The row closes before the ticket goes back, and a cancelled run leaves the queue before it
  // prints. The pause gives those threads time to finish, so that the log and Running are settled
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed) << log;
  EXPECT_EQ(Runs(*store_)[0].JobID, busy.ID);
  EXPECT_THAT(log, HasSubstr("Run of job 2 cancelled before it started\n"));
  EXPECT_THAT(log, HasSubstr("Run of job 3 cancelled before it started\n"));
  EXPECT_EQ(admission_->Running(), 0);
}

TEST_F(SchedulerTest, RunJobNowIgnoresEnabledAndExistence) {
  fake_->Rules({"*size*\t0\tTotal objects: 0\\n"});
  db::Job off = AddJob(*store_, config_.ID, "0 0 0 1 1 *", /*enabled=*/false);
  auto s = New(store_, ProcessRules(), admission_);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(s->RunJobNow(off.ID));
  // No job 777 exists. The call still succeeds, because the job is looked up only on the run's own
  // thread.
  ASSERT_TRUE(s->RunJobNow(777));
  bool done = WaitFor([&] {
    auto runs = Runs(*store_);
    return runs.size() == 1 && runs[0].Status != "running";
  });
  // Job 777 leaves no row to wait for, so its log line gets a short pause instead.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  EXPECT_EQ(Runs(*store_)[0].JobID, off.ID);
  EXPECT_EQ(Runs(*store_)[0].Status, "completed");
  EXPECT_THAT(log, HasSubstr("Error loading job 777: record not found\n"));
  s->Stop();
}

// A restore stops the scheduler and builds a new one while a run is going:
// the run must finish on what it holds, and the new scheduler must work.
TEST_F(SchedulerTest, StopAndNewWhileARunIsGoing) {
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n"});
  WriteFile(dir_.path() / "slow-tool",
            "#!/bin/sh\ncase \" $* \" in *' moveto '*) sleep 1;; esac\nexec " +
                (PeersDir() / "fake-rclone").string() + " \"$@\"\n");
  std::filesystem::permissions(dir_.path() / "slow-tool", std::filesystem::perms::owner_all);
  ScopedEnv tool("RCLONE_PATH", (dir_.path() / "slow-tool").string());
  db::Job job = AddJob(*store_, config_.ID, "0 0 0 1 1 *");

  ::testing::internal::CaptureStdout();
  auto old_sched = New(store_, ProcessRules(), admission_);
  ASSERT_TRUE(old_sched->RunJobNow(job.ID));
  // The row proves that the run has had its turn. Stop would cancel a run still waiting, and
  // nothing would be left to outlive the scheduler.
  ASSERT_TRUE(WaitFor([&] { return !Runs(*store_).empty(); }));
  old_sched->Stop();
  old_sched.reset();  // the run keeps what it needs
  // Shares the admission with the old scheduler but has a group of its own, so stopping the old
  // group does not make its claims fail.
  auto new_sched = New(store_, ProcessRules(), admission_);
  ASSERT_TRUE(new_sched->EntryOf(job.ID));
  bool closed = WaitFor([&] {
    auto runs = Runs(*store_);
    return runs.size() == 1 && runs[0].Status == "completed";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(closed) << log;
  // The stopped scheduler still knows the entry's next activation, the same
  // one the new scheduler computes.
  auto stored = store_->GetJob(job.ID);
  ASSERT_TRUE(stored && stored->NextRun.has_value());
  EXPECT_TRUE(stored->NextRun->Equal(*new_sched->NextRunOf(job.ID)));
  new_sched->Stop();
}

// RunJobNow hands over the history id from the run's thread once the row
// exists; the hook sees the closed row after it left the live table, and
// nothing it does (not even throwing) changes the run.
TEST_F(SchedulerTest, RowCallbackAndRunEndedHook) {
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n"});
  SlowTransfers("0.5");
  db::Job job = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
  ::testing::internal::CaptureStdout();
  auto s = New(store_, ProcessRules(), admission_);
  std::mutex mu;
  std::vector<db::JobHistory> ended;
  bool live_at_hook = true;
  // Set by a trial claim whose ticket is a temporary and goes at once, so the job is not left
  // taken.
  bool job_free_at_hook = false;
  s->SetRunEndedHook([&](const db::JobHistory& run) {
    // Held until the hook throws, so whoever finds ended filled under mu also sees both flags set.
    std::lock_guard lock(mu);
    ended.push_back(run);
    live_at_hook = ServerLiveRuns().Get(run.ID).has_value();
    // The job's turn is back already: a new run of it would be admitted.
    job_free_at_hook = admission_->Claim(run.JobID, admission_->NewGroup()).has_value();
    throw std::runtime_error("the hook fails");
  });
  std::promise<uint64_t> row;
  auto got = row.get_future();
  std::thread::id row_thread;
  ASSERT_TRUE(s->RunJobNow(job.ID, [&](uint64_t id) {
    row_thread = std::this_thread::get_id();
    // The row exists and the run is live when the callback runs.
    auto stored = store_->GetJobHistory(id);
    EXPECT_TRUE(stored && stored->Status == "running");
    EXPECT_TRUE(ServerLiveRuns().Get(id).has_value());
    row.set_value(id);
  }));
  const uint64_t id = got.get();
  EXPECT_NE(id, 0u);
  // The callback writes row_thread before set_value, so the value is complete once got.get() has
  // returned.
  EXPECT_NE(row_thread, std::this_thread::get_id());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !ended.empty();
  }));
  // The hook refers to locals of this test but is stored for the whole process, so it has to be
  // removed before they go.
  s->SetRunEndedHook({});
  s->Stop();
  const std::string log = ::testing::internal::GetCapturedStdout();
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ID, id);
  EXPECT_EQ(ended[0].Status, "completed");
  EXPECT_TRUE(ended[0].EndTime.has_value());
  EXPECT_FALSE(live_at_hook);
  EXPECT_TRUE(job_free_at_hook);
  EXPECT_EQ(store_->GetJobHistory(id)->Status, "completed");
  // The hook's exception must not show up as an error line on standard output.
  EXPECT_THAT(log, Not(HasSubstr("Error")));
}

// A job that cannot run makes no row: the callback hears 0; a run not under
// way cannot be cancelled.
TEST_F(SchedulerTest, NoRowNoIdAndNothingToCancel) {
  ::testing::internal::CaptureStdout();
  auto s = New(store_, ProcessRules(), admission_);
  std::promise<uint64_t> row;
  auto got = row.get_future();
  ASSERT_TRUE(s->RunJobNow(999, [&](uint64_t id) { row.set_value(id); }));
  // Returns only once the callback has been called; without a call for the missing job the test
  // would hang here.
  EXPECT_EQ(got.get(), 0u);
  auto cancelled = s->CancelRun(12345, "alice");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorCode::kNotFound));
  s->Stop();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace ferrix::scheduler
