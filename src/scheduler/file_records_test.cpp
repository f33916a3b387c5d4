/*
 * Puts records into FileRecords out of listing order, backed by a store file in a temporary
 * folder, and checks what the store reads back. It covers records flushed one by one, a record
 * replaced before it was written, and the last write made by the destructor.
 */
#include "scheduler/file_records.h"

#include <gtest/gtest.h>

#include "scheduler/run_test_util.h"

namespace ferrix::scheduler {
namespace {

using testing::AddJob;
using testing::AddOwner;
using testing::OpenStore;
using testing::TempWorkDir;

// Files end in any order when several move at once; the run's records are
// read back in the order of its listing, each row updated in place.
TEST(FileRecordsTest, RecordsReadBackInListingOrder) {
  TempWorkDir dir;
  auto store = OpenStore(dir.path() / "ferrix.db");
  ASSERT_TRUE(store);
  AddOwner(*store);
  db::TransferConfig config;
  config.Name = "c";
  config.SourceType = config.DestinationType = "local";
  config.SourcePath = "/in";
  config.DestinationPath = "/out";
  config.CreatedBy = 1;
  ASSERT_TRUE(store->CreateTransferConfig(config));
  db::Job job = AddJob(*store, config.ID, "0 0 0 1 1 *");
  db::JobHistory run;
  run.JobID = job.ID;
  run.StartTime = base::Time::Now();
  run.Status = "running";
  ASSERT_TRUE(store->CreateJobHistory(run));

  auto record = [](const std::string& name, std::string_view status) {
    db::JobRunFile f;
    f.SourceName = f.OutputName = name;
    f.Status = std::string(status);
    return f;
  };
  {
    // With an interval of an hour the background thread writes nothing during the test, so the
    // rows come from Flush and the destructor alone.
    FileRecords records(*store, std::chrono::hours(1));
    for (size_t i : {2, 0}) {
      db::JobRunFile f = record("f" + std::to_string(i), db::kFileMoved);
      f.JobHistoryID = run.ID;
      records.Put(i, f);
      records.Flush();
    }
    db::JobRunFile f = record("f1", db::kFileFailed);
    f.JobHistoryID = run.ID;
    records.Put(1, f);
    f.Status = std::string(db::kFileMoved);
    f.Attempts = 2;
    // Replaces the failed record while it is still pending, so one row for f1 is written, as moved
    // with 2 attempts, when the block ends.
    records.Put(1, f);
  }
  auto files = store->ListJobRunFiles(run.ID, 0, 10);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*files)[i].SourceName, "f" + std::to_string(i));
    EXPECT_EQ((*files)[i].Status, "moved");
  }
  EXPECT_EQ((*files)[1].Attempts, 2);
}

}  // namespace
}  // namespace ferrix::scheduler
