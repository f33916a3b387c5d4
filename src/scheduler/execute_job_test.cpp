/*
 * Runs jobs through the real Scheduler and a real store, with a fake rclone that answers from
 * scripted rules and records its calls. Each run is judged by the history row, the text on
 * standard output, the recorded calls and the job's last and next run times. The usual order is to
 * edit config_, call Prepare, set the fake's rules, call Run and then read the results; executeJob
 * works in the calling thread, so everything is in place when Run returns. Two tests at the top
 * cover the plain rules for splitting options and choosing a status without any run.
 */
#include "scheduler/execute_job.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/layout.h"
#include "db/db.h"
#include "scheduler/run_test_util.h"
#include "scheduler/scheduler.h"

namespace ferrix::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::ferrix::scheduler::testing;

// For " a " the first space is at position 0 and yields "", then "a" is cut, and the rest is empty
// with no space left, which yields the last "". FormatList puts one space between items, so an
// empty item shows up as two spaces in a row.
TEST(RunTextTest, SplitRcloneFlags) {
  EXPECT_TRUE(SplitRcloneFlags("").empty());
  EXPECT_THAT(SplitRcloneFlags("--retries 1"), ElementsAre("--retries", "1"));
  EXPECT_THAT(SplitRcloneFlags("a  b"), ElementsAre("a", "", "b"));
  EXPECT_THAT(SplitRcloneFlags(" a "), ElementsAre("", "a", ""));
  EXPECT_THAT(SplitRcloneFlags("--exclude \"x y\""), ElementsAre("--exclude", "\"x", "y\""));
  EXPECT_EQ(FormatList({"a", "", "b"}), "[a  b]");
  EXPECT_EQ(FormatList({}), "[]");
}

// The stopped flag is looked at first and outweighs every counter. The moved count has no
// influence: two failures with nothing moved still give "completed_with_errors", not "failed".
TEST(RunTextTest, FinalStatus) {
  struct Case {
    RunTally tally;
    bool archiving;
    std::string_view status;
  };
  const Case cases[] = {
      {{.moved = 3}, false, "completed"},
      {{.moved = 3}, true, "completed"},
      {{}, false, "completed"},  // nothing listed
      {{.moved = 2, .failed = 1}, false, "completed_with_errors"},
      {{.failed = 2}, false, "completed_with_errors"},  // every file failed
      {{.moved = 2, .archive_errors = 1}, true, "completed_with_archive_error"},
      // an archiving run's failed move reads as an archive error too
      {{.moved = 1, .failed = 1}, true, "completed_with_archive_error"},
      {{.stopped = true}, false, "failed"},
      {{.moved = 2, .stopped = true}, true, "failed"},  // the time limit after two files
      {{.moved = 1, .failed = 1, .archive_errors = 1, .stopped = true}, true, "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FinalStatus(c.tally, c.archiving), c.status)
        << "moved=" << c.tally.moved << " failed=" << c.tally.failed
        << " archive_errors=" << c.tally.archive_errors << " stopped=" << c.tally.stopped
        << " archiving=" << c.archiving;
  }
}

// A store in a temporary working directory, the fake tool, and a scheduler.
class ExecuteJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path() / "ferrix.db");
    // A fatal check, because the next line dereferences the store.
    ASSERT_TRUE(store_);
    AddOwner(*store_);
    fake_ = std::make_unique<FakeTool>(dir_.path() / "fake");
    config_.Name = "c";
    config_.SourceType = "local";
    config_.SourcePath = "/src";
    config_.DestinationType = "sftp";
    config_.DestinationPath = "/dst";
    config_.FilePattern = "*.txt";
    // The owner must be an administrator for these tests to get past the check before a run: the
    // source is a local path, which other accounts may not use.
    config_.CreatedBy = 1;
  }
  void TearDown() override {
    // Some tests may end before a scheduler was made, so the pointer can still be empty.
    if (sched_) sched_->Stop();
  }

  // Stores the configuration and a job on it, and makes the scheduler.
  uint64_t Prepare(const std::string& schedule = "0 0 0 1 1 *", bool enabled = true) {
    // The order matters: the job needs the configuration's ID, and the scheduler comes last so
    // that it finds the enabled job in the store and has an entry for it. The default schedule
    // fires once a year, at midnight on 1 January, which keeps timed runs out of the way of the
    // direct ones.
    EXPECT_TRUE(store_->CreateTransferConfig(config_));
    db::Job job = AddJob(*store_, config_.ID, schedule, enabled);
    sched_ = New(store_, ProcessRules());  // the fake tool answers command lines
    return job.ID;
  }

  std::string Run(uint64_t job_id) {
    ::testing::internal::CaptureStdout();
    sched_->executeJob(job_id);
    return ::testing::internal::GetCapturedStdout();
  }

  // Each call as its subcommand and, for transfers and copies, its last two
  // arguments.
  std::vector<std::string> CallSummary() {
    std::vector<std::string> out;
    for (const auto& c : fake_->Calls()) {
      // Every call starts with "--config" and a path, so the subcommand is the third argument. For
      // moveto and copyto the last two are source and destination, whatever options stand between.
      std::string s = c.size() > 2 ? c[2] : "?";
      if (s == "moveto" || s == "copyto") s += " " + c[c.size() - 2] + " " + c.back();
      out.push_back(s);
    }
    return out;
  }

  db::JobHistory OnlyRun() {
    auto runs = Runs(*store_);
    // Fatal gtest assertions cannot be used in a function that returns a value, so a missing row
    // is reported here and an empty record is handed back to keep runs[0] from being read.
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? db::JobHistory{} : runs[0];
  }

  // Members are destroyed in reverse order, so the directory outlives the scheduler, the store and
  // the fake tool that work inside it.
  TempWorkDir dir_;
  std::shared_ptr<db::DB> store_;
  std::unique_ptr<FakeTool> fake_;
  db::TransferConfig config_;
  std::shared_ptr<Scheduler> sched_;
};

TEST_F(ExecuteJobTest, FullRunLogsEveryStepAndClosesTheRow) {
  // This turns a.txt into a_x.txt at the destination, while the archive copy goes back under the
  // name a.txt.
  config_.OutputPattern = "${filename}_x${ext}";
  config_.ArchiveEnabled = true;
  config_.ArchivePath = "/arch";
  config_.RcloneFlags = "--retries 1";
  uint64_t id = Prepare();
  // A rule is a shell pattern for the command line, a tab, the exit status, a tab and the output,
  // in which \n is written escaped. Output starting with "stderr:" goes to the error stream. A
  // call that no rule matches succeeds.
  fake_->Rules({"*size*\t0\tTotal objects: 2 (2)\\nTotal size: 10 B (10 Byte)\\n",
                "*lsf*\t0\ta.txt\\nb.txt\\n", "*moveto*\t0\tmoved\\n", "*copyto*\t0\t"});
  std::string log = Run(id);

  // Read from the entry table so that the same instant can be compared with the log line and with
  // the value stored on the job.
  std::optional<base::Time> next = sched_->NextRunOf(id);
  ASSERT_TRUE(next.has_value());
  const std::string p = "configs/config_1.conf";
  std::string expected =
      "Starting execution of job 1\n"
      "Loaded job 1 with config: source=local:/src, dest=sftp:/dst\n"
      "Running rclone size: [--config " +
      p +
      " size --include *.txt source_1:/src]\n"
      "Output: Total objects: 2 (2)\nTotal size: 10 B (10 Byte)\n\n"
      "Listing files for job 1: rclone --config " +
      p +
      " lsf --format sp --separator \t --include *.txt source_1:/src\n"
      "Found 2 files to transfer for job 1\n";
  // Each file is handled completely, move and archive copy, before the next one starts. The blank
  // line after the move's output comes from the tool's own newline plus the log's; the archive
  // copy prints nothing and so leaves a single one.
  for (std::string f : {"a", "b"}) {
    expected +=
        "Processing file: " + f +
        ".txt for job 1\n"
        "Renaming file from " +
        f + ".txt to " + f +
        "_x.txt for job 1\n"
        "Added custom flags for job 1: [--retries 1]\n"
        "Executing rclone transfer command for job 1, file " +
        f + ".txt: rclone --config " + p +
        " moveto --progress --stats-one-line --verbose --stats 1s --ignore-times --retries 1 "
        "source_1:/src/" +
        f + ".txt dest_1:/dst/" + f +
        "_x.txt\n"
        "Output for file " +
        f +
        ".txt: moved\n\n"
        "Successfully transferred file " +
        f +
        ".txt for job 1\n"
        "Archiving file " +
        f +
        ".txt for job 1\n"
        "Executing rclone archive command for job 1, file " +
        f + ".txt: rclone --config " + p + " copyto --ignore-times dest_1:/dst/" + f +
        "_x.txt source_1:/arch/" + f +
        ".txt\n"
        "Output for file " +
        f + ".txt: \n";
  }
  // The next activation is saved after the transfer has ended, so its line closes the log.
  expected += "Next run time for job 1: " + base::FormatRFC3339(*next) + "\n";
  EXPECT_EQ(log, expected);

  // Exact argument vectors of the four kinds of call.
  auto calls = fake_->Calls();
  // One size call, one listing, then a move and an archive copy for each of the two files: 1 + 1 +
  // 2 * 2 = 6.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(calls[0], ElementsAre("--config", p, "size", "--include", "*.txt", "source_1:/src"));
  // The separator is a real tab in an argument of its own. The log joins arguments with spaces, so
  // only this check shows where one ends and the next begins.
  EXPECT_THAT(calls[1], ElementsAre("--config", p, "lsf", "--format", "sp", "--separator", "\t",
                                    "--include", "*.txt", "source_1:/src"));
  EXPECT_THAT(calls[2], ElementsAre("--config", p, "moveto", "--progress", "--stats-one-line",
                                    "--verbose", "--stats", "1s", "--ignore-times", "--retries",
                                    "1", "source_1:/src/a.txt", "dest_1:/dst/a_x.txt"));
  EXPECT_THAT(calls[3], ElementsAre("--config", p, "copyto", "--ignore-times",
                                    "dest_1:/dst/a_x.txt", "source_1:/arch/a.txt"));

  db::JobHistory run = OnlyRun();
  EXPECT_EQ(run.JobID, id);
  EXPECT_EQ(run.Status, "completed");
  EXPECT_EQ(run.FilesTransferred, 2);
  // The 10 bytes reported by the size call do not end up in the row.
  EXPECT_EQ(run.BytesTransferred, 0);
  EXPECT_EQ(run.ErrorMessage, "");
  ASSERT_TRUE(run.EndTime.has_value());
  // Equal times are accepted, since a run this short may start and end on the same clock reading.
  EXPECT_FALSE(run.EndTime->Before(run.StartTime));
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->LastRun.has_value());
  // The job's last run is the moment the run started, not when it ended.
  EXPECT_TRUE(job->LastRun->Equal(run.StartTime));
  ASSERT_TRUE(job->NextRun.has_value());
  EXPECT_TRUE(job->NextRun->Equal(*next));
}

// One scripted run and what it must leave behind. The calls are in CallSummary form and must match
// in order and number, so a call too many fails the case as well. The files count is of moves that
// succeeded, whether or not their archive copy did.
struct OutcomeCase {
  const char* name;
  bool archive_enabled;
  const char* archive_path;
  std::vector<std::string> rules;
  const char* status;
  int64_t files;
  const char* message;
  std::vector<std::string> calls;
};

TEST_F(ExecuteJobTest, OutcomesOfSizeListingTransferAndArchive) {
  const std::string three = "*lsf*\t0\ta.txt\\nb.txt\\nc.txt\\n";
  const std::string some = "*size*\t0\tTotal objects: 3 (3)\\n";
  // In the case where the archive copy fails, a.txt is moved but its copy fails, b.txt goes
  // through and c.txt is not moved: two files transferred and two errors. When a failing tool
  // prints nothing, its exit status becomes the message. A size output of exactly "Total objects:
  // 0" ends the run before the listing, while "0 (0)" does not.
  const std::vector<OutcomeCase> cases = {
      {"second of three fails",
       false,
       "",
       {some, three, "*moveto*/b.txt *\t1\tstderr:denied\\n"},
       "completed_with_errors",
       2,
       "Transfer completed with 1 errors:\nFile b.txt: denied",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt",
        "moveto source_1:/src/b.txt dest_1:/dst/b.txt",
        "moveto source_1:/src/c.txt dest_1:/dst/c.txt"}},
      {"second of three fails with archiving",
       true,
       "/arch",
       {some, three, "*moveto*/b.txt *\t1\tdenied\\n"},
       "completed_with_archive_error",
       2,
       "Transfer completed with 1 errors:\nFile b.txt: denied",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt",
        "copyto dest_1:/dst/a.txt source_1:/arch/a.txt",
        "moveto source_1:/src/b.txt dest_1:/dst/b.txt",
        "moveto source_1:/src/c.txt dest_1:/dst/c.txt",
        "copyto dest_1:/dst/c.txt source_1:/arch/c.txt"}},
      {"archive copy fails, file still counted",
       true,
       "/arch",
       {some, three, "*copyto*/a.txt *\t2\tno space\\n", "*moveto*/c.txt *\t5\t"},
       "completed_with_archive_error",
       2,
       "Transfer completed with 2 errors:\nArchive error for file a.txt: no space\n"
       "File c.txt: exit status 5",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt",
        "copyto dest_1:/dst/a.txt source_1:/arch/a.txt",
        "moveto source_1:/src/b.txt dest_1:/dst/b.txt",
        "copyto dest_1:/dst/b.txt source_1:/arch/b.txt",
        "moveto source_1:/src/c.txt dest_1:/dst/c.txt"}},
      {"archiving on but no archive path",
       true,
       "",
       {some, "*lsf*\t0\ta.txt\\n"},
       "completed",
       1,
       "",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt"}},
      {"archive path set but archiving off",
       false,
       "/arch",
       {some, "*lsf*\t0\ta.txt\\n", "*moveto*\t1\t"},
       "completed_with_errors",
       0,
       "Transfer completed with 1 errors:\nFile a.txt: exit status 1",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt"}},
      {"size zero: no listing",
       true,
       "/arch",
       {"*size*\t0\tTotal objects: 0\\nTotal size: 0 B\\n"},
       "completed",
       0,
       "",
       {"size"}},
      {"size zero in the tool's own form: listing, one empty piece",
       false,
       "",
       {"*size*\t0\tTotal objects: 0 (0)\\nTotal size: 0 B (0 Byte)\\n", "*lsf*\t0\t"},
       "completed",
       0,
       "",
       {"size", "lsf"}},
      {"size line without colon: the listing decides",
       false,
       "",
       {"*size*\t0\tsomething else\\n", "*lsf*\t0\tz.txt\\n"},
       "completed",
       1,
       "",
       {"size", "lsf", "moveto source_1:/src/z.txt dest_1:/dst/z.txt"}},
      {"a notice on the error stream of the listing is taken as a file",
       false,
       "",
       {some, "*lsf*\t0\tstderr:NOTICE: slow\\n", "*moveto*NOTICE*\t1\t"},
       "completed_with_errors",
       0,
       "Transfer completed with 1 errors:\nFile NOTICE: slow: exit status 1",
       {"size", "lsf", "moveto source_1:/src/NOTICE: slow dest_1:/dst/NOTICE: slow"}},
      {"subdirectories in the listing are left alone",
       false,
       "",
       {some, "*lsf*\t0\tsub/\\na.txt\\n"},
       "completed",
       1,
       "",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt"}},
      {"listing fails",
       false,
       "",
       {some, "*lsf*\t3\tstderr:boom\\n"},
       "failed",
       0,
       "File Listing Error: boom",
       {"size", "lsf"}},
      {"size check fails",
       false,
       "",
       {"*size*\t4\tbad remote\\n"},
       "failed",
       0,
       "Size Check Error: bad remote",
       {"size"}},
  };
  ASSERT_TRUE(store_->CreateTransferConfig(config_));
  sched_ = New(store_, ProcessRules());
  for (const OutcomeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake adds to this file on each call; removing it leaves only the calls of the current
    // case.
    std::filesystem::remove(dir_.path() / "fake" / "calls");
    db::TransferConfig c = config_;
    c.ArchiveEnabled = tc.archive_enabled;
    c.ArchivePath = tc.archive_path;
    c.FilePattern = "*";
    // Saves over the one stored configuration, so the source_1 and dest_1 names in the expected
    // calls hold for every case.
    ASSERT_TRUE(store_->SaveTransferConfig(c));
    db::Job job = AddJob(*store_, c.ID, "0 0 0 1 1 *");
    // The scheduler already exists when this job is added, so the job needs its entry made by
    // hand. Without one NextRunOf returns nothing and no next run would be stored.
    ASSERT_TRUE(sched_->ScheduleJob(job));
    fake_->Rules(tc.rules);
    std::string log = Run(job.ID);

    auto runs = Runs(*store_);
    ASSERT_FALSE(runs.empty());
    // Rows pile up over the cases, so the newest is taken; the job ID check below confirms that it
    // belongs to this one.
    const db::JobHistory& run = runs.back();
    EXPECT_EQ(run.JobID, job.ID);
    EXPECT_EQ(run.Status, tc.status);
    EXPECT_EQ(run.FilesTransferred, tc.files);
    EXPECT_EQ(run.ErrorMessage, tc.message);
    EXPECT_TRUE(run.EndTime.has_value());
    EXPECT_THAT(CallSummary(), ElementsAreArray(tc.calls));
    // Only a run that got to its end stores the next activation.
    auto stored = store_->GetJob(job.ID);
    ASSERT_TRUE(stored);
    // Runs that finished with file or archive errors count as having reached their end and store a
    // next run too.
    EXPECT_EQ(stored->NextRun.has_value(), std::string(tc.status) != "failed");
    EXPECT_EQ(log.find("Next run time for job") != std::string::npos,
              std::string(tc.status) != "failed");
  }
}

TEST_F(ExecuteJobTest, LogLinesOfTheSpecialPaths) {
  uint64_t id = Prepare();
  fake_->Rules({"*size*\t0\tTotal objects: 0\\n"});
  EXPECT_THAT(Run(id), HasSubstr("Output: Total objects: 0\n\nNo files to transfer for job 1\n"
                                 "Next run time for job 1: "));

  // A listing that holds just a line break has one empty piece, which is not counted as a file.
  fake_->Rules({"*size*\t0\tTotal objects: 0 (0)\\n", "*lsf*\t0\t\\n"});
  EXPECT_THAT(Run(id), HasSubstr("Found 0 files to transfer for job 1\nNext run time"));

  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t7\tnope\\n"});
  std::string log = Run(id);
  EXPECT_THAT(log, HasSubstr("Error listing files for job 1: nope\n"));
  // The count is logged only once the listing has succeeded.
  EXPECT_THAT(log, Not(HasSubstr("Found")));

  fake_->Rules({"*size*\t2\tbroken\\n"});
  // A failed size check prints the tool's output twice, first as the plain result and again below
  // the error line.
  EXPECT_THAT(Run(id), HasSubstr("Running rclone size: [--config configs/config_1.conf size "
                                 "--include *.txt source_1:/src]\nOutput: broken\n\n"
                                 "Error running rclone size: broken\nOutput: broken\n\n"));

  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta.txt\\n", "*moveto*\t1\tx\\n"});
  // The output line keeps the tool's own line break, while the error line has it trimmed.
  EXPECT_THAT(Run(id), HasSubstr("Output for file a.txt: x\n\n"
                                 "Error transferring file a.txt for job 1: x\n"));
}

TEST_F(ExecuteJobTest, ExtraOptionsSplitOnSingleSpaces) {
  // The quote is never closed, and that does not matter: quotes have no meaning in the split, so
  // "\"x" reaches the tool as it stands.
  config_.RcloneFlags = "--bwlimit 1M --exclude \"x";
  uint64_t id = Prepare();
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\ta b.txt\\n"});
  std::string log = Run(id);
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The file name contains a space and must still arrive as one argument, since only the extra
  // options are split.
  EXPECT_THAT(calls[2], ElementsAre("--config", "configs/config_1.conf", "moveto", "--progress",
                                    "--stats-one-line", "--verbose", "--stats", "1s",
                                    "--ignore-times", "--bwlimit", "1M", "--exclude", "\"x",
                                    "source_1:/src/a b.txt", "dest_1:/dst/a b.txt"));
  EXPECT_THAT(log, HasSubstr("Added custom flags for job 1: [--bwlimit 1M --exclude \"x]\n"));
  // Without an output pattern the file keeps its name and no renaming is logged.
  EXPECT_THAT(log, Not(HasSubstr("Renaming")));
}

// Checked again before the tool starts: a store edited behind the server's
// back, an owner who lost the rights, an output name that climbs out.
TEST_F(ExecuteJobTest, RefusedConfigurationsNeverStartTheTool) {
  // In the second case the doubled space splits into "--bwlimit", "" and "1M", which leaves "1M"
  // as a stray argument; with a single space the same option is accepted.
  struct Case {
    std::function<void(db::TransferConfig&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.RcloneFlags = "--config=/tmp/x --password-command=/tmp/evil.sh"; },
       "Configuration refused: rclone flag --config is not allowed"},
      {[](auto& c) { c.RcloneFlags = "--bwlimit  1M"; },
       "Configuration refused: rclone flags: unexpected argument \"1M\""},
      {[](auto& c) { c.SourcePath = "data/ferrix"; },
       "Configuration refused: source path \"data/ferrix\" is not allowed: it lies in the "
       "server's data directory"},
      {[](auto& c) { c.SourceType = "sftp", c.SourceHost = "h\n[x]"; },
       "Configuration refused: source host must not contain control characters"},
      {[](auto& c) { c.CreatedBy = 99; },  // an account that is gone has no rights
       "Configuration refused: source path \"/src\" is not allowed: local paths are available "
       "only to administrators"},
  };
  for (const Case& c : cases) {
    // Each edit works on a fresh copy, so no case inherits the change of an earlier one.
    db::TransferConfig config = config_;
    c.edit(config);
    // The store takes the configuration without applying the transfer rules, which is how a
    // refused one can reach the run at all.
    ASSERT_TRUE(store_->CreateTransferConfig(config));
    db::Job job = AddJob(*store_, config.ID, "0 0 0 1 1 *");
    if (!sched_) sched_ = New(store_, ProcessRules());
    // No scheduler entry is needed for the later jobs, because executeJob loads the job straight
    // from the store.
    std::string log = Run(job.ID);
    auto runs = Runs(*store_);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().Status, "failed");
    EXPECT_THAT(runs.back().ErrorMessage, HasSubstr(c.error));
    // The row is opened before the check, so a refusal must also close it; otherwise the run would
    // look unfinished.
    EXPECT_TRUE(runs.back().EndTime.has_value());
    EXPECT_THAT(log, HasSubstr("Refusing to run job"));
  }
  // Checked once after the loop, so it covers all the refused cases together.
  EXPECT_TRUE(fake_->Calls().empty());

  config_.DestinationType = "local";
  // This pattern can be judged only when a file name is known: config.json gives
  // "out/../data/ferrix/config.json". So the size check and the listing do run, and the refusal
  // comes per file, before any move.
  config_.OutputPattern = "../data/ferrix/${filename}${ext}";
  config_.DestinationPath = "out";
  const uint64_t id = [&] {
    EXPECT_TRUE(store_->CreateTransferConfig(config_));
    return AddJob(*store_, config_.ID, "0 0 0 1 1 *").ID;
  }();
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n", "*lsf*\t0\tconfig.json\\n"});
  Run(id);
  EXPECT_THAT(CallSummary(), ElementsAre("size", "lsf"));
  auto runs = Runs(*store_);
  // A refused file counts as failed but does not stop the run, hence this status and not "failed".
  EXPECT_EQ(runs.back().Status, "completed_with_errors");
  EXPECT_THAT(runs.back().ErrorMessage,
              HasSubstr("File config.json: destination file \"out/../data/ferrix/config.json\" is "
                        "not allowed: it lies in the server's data directory"));
}

TEST_F(ExecuteJobTest, MissingToolFailsTheSizeCheck) {
  uint64_t id = Prepare();
  // Both ways of finding the tool are closed, the variable by unsetting it and the search path by
  // pointing it at a directory that does not exist. The previous values return when the test ends.
  ScopedEnv tool("RCLONE_PATH", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  std::string log = Run(id);
  db::JobHistory run = OnlyRun();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.ErrorMessage,
            "Size Check Error: exec: \"rclone\": executable file not found in $PATH");
  EXPECT_TRUE(run.EndTime.has_value());
  EXPECT_THAT(log, HasSubstr("Error running rclone size: exec: \"rclone\": executable file not "
                             "found in $PATH\n"));
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  // The start of the run is recorded on the job even though it failed. The next run is stored only
  // after a transfer that reached its end, so it stays empty.
  EXPECT_TRUE(job->LastRun.has_value());
  EXPECT_FALSE(job->NextRun.has_value());
}

TEST_F(ExecuteJobTest, MissingJobOrConfigurationWritesNoRow) {
  uint64_t id = Prepare();
  // Compared as a whole text, which also shows that nothing more is logged after the job fails to
  // load.
  EXPECT_EQ(Run(99), "Starting execution of job 99\nError loading job 99: record not found\n");
  // Removing the configuration leaves the job in place; it then loads with a configuration ID of
  // 0, which ends the run before a row is made.
  ASSERT_TRUE(store_->DeleteTransferConfig(config_.ID));
  EXPECT_EQ(Run(id), "Starting execution of job 1\nError: job 1 has no associated config\n");
  EXPECT_TRUE(Runs(*store_).empty());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ExecuteJobTest, JobWithoutEntryKeepsItsNextRun) {
  // A disabled job has no entry in the scheduler but can still be run directly. NextRunOf then has
  // nothing to give and SaveNextRun leaves the job untouched.
  uint64_t id = Prepare("0 0 0 1 1 *", /*enabled=*/false);
  fake_->Rules({"*size*\t0\tTotal objects: 0\\n"});
  Run(id);
  EXPECT_EQ(OnlyRun().Status, "completed");
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->LastRun.has_value());
  EXPECT_FALSE(job->NextRun.has_value());
}

TEST_F(ExecuteJobTest, SecretsOfTheRemoteDefinitionsNeverReachLogOrRow) {
  uint64_t id = Prepare();
  WriteFile("configs/config_1.conf",
            "[source_1]\ntype = local\n\n[dest_1]\ntype = sftp\npass = 0bscur3dVa1ue\n");
  // The listing fails with two lines: one quotes the value that stands in the file above, the
  // other is a setting with a value the file does not contain. Only the second reaches the row,
  // with its value masked.
  fake_->Rules({"*size*\t0\tTotal objects: 1\\n",
                "*lsf*\t1\tstderr:cannot use 0bscur3dVa1ue\\npass = other\\n"});
  std::string log = Run(id);
  db::JobHistory run = OnlyRun();
  EXPECT_EQ(run.ErrorMessage, "File Listing Error: pass = ***");
  EXPECT_THAT(log, Not(HasSubstr("0bscur3dVa1ue")));
}

TEST_F(ExecuteJobTest, ATimeLimitStopsTheToolAndFailsTheRunKeepingWhatMoved) {
  struct Case {
    std::string hang;  // shell pattern of the call that never ends
    int64_t files;
    std::string error;
    std::vector<std::string> calls;  // the calls that reached the tool, the hung one left out
  };
  const std::vector<Case> cases = {
      {"*' size '*", 0, "timed out after 1s", {}},
      {"*' source_1:/src/c.txt '*",
       1,
       "timed out after 1s\nFile a.txt: exit status 1",
       {"size", "lsf", "moveto source_1:/src/a.txt dest_1:/dst/a.txt",
        "moveto source_1:/src/b.txt dest_1:/dst/b.txt"}},
  };
  uint64_t id = Prepare();
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  // The limit is changed in the store alone. That is enough, because each run loads its job
  // afresh.
  job->TimeLimitSeconds = 1;
  ASSERT_TRUE(store_->UpdateJob(*job));
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.path() / "fake" / "calls");
    // In the second case a.txt fails, b.txt is moved, c.txt hangs and d.txt is never tried, which
    // gives one transferred file and one file error after the timeout message.
    fake_->Rules({"*size*\t0\tTotal objects: 4\\n", "*lsf*\t0\ta.txt\\nb.txt\\nc.txt\\nd.txt\\n",
                  "*a.txt*\t1\t"});
    const auto hanging = dir_.path() / "hanging-tool";
    // The wrapper sleeps on the call that matches and passes any other to the fake. A hung call is
    // stopped before the exec line, so the fake never records it. The spaces around $* let a
    // pattern such as ' size ' match a whole argument.
    WriteFile(hanging, "#!/bin/sh\ncase \" $* \" in " + c.hang + ") sleep 30;; esac\nexec " +
                           (PeersDir() / "fake-rclone").string() + " \"$@\"\n");
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    ScopedEnv tool("RCLONE_PATH", hanging.string());
    // OnlyRun expects a single row, so the row of the previous case has to go.
    ASSERT_TRUE(store_->ClearJobHistory());

    const auto start = std::chrono::steady_clock::now();
    std::string log = Run(id);
    // The bound lies between the limit of 1 second and the sleep of 30, so passing it shows that
    // the tool was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.hang;
    db::JobHistory run = OnlyRun();
    EXPECT_EQ(run.Status, "failed") << c.hang;
    EXPECT_EQ(run.FilesTransferred, c.files) << c.hang;
    EXPECT_EQ(run.ErrorMessage, c.error) << c.hang;
    EXPECT_TRUE(run.EndTime.has_value());
    EXPECT_EQ(CallSummary(), c.calls) << c.hang;
    EXPECT_THAT(log, HasSubstr("Job 1 timed out after 1s during ")) << log;
  }
}

}  // namespace
}  // namespace ferrix::scheduler
