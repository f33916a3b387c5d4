#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/records.h"

namespace ferrix::scheduler {

// Writes a run's file records as they end, a few at a time: each record
// reaches the store within `every` of being put, in one transaction with the
// others that ended meanwhile (one commit per file would cost more than the
// move of a small file). Records are keyed by their place in the run's
// listing, which is also the order they are read back in; a later Put of
// the same file updates its row.
class FileRecords {
 public:
  explicit FileRecords(db::DB& store,
                       std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~FileRecords();
  FileRecords(const FileRecords&) = delete;
  FileRecords& operator=(const FileRecords&) = delete;

  void Put(size_t index, const db::JobRunFile& record);
  // Writes what is pending now and waits for it; the writer goes on.
  void Flush();

 private:
  void Loop();
  void WritePending(std::unique_lock<std::mutex>& lock);

  db::DB& store_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<size_t, db::JobRunFile> pending_;
  std::map<size_t, uint64_t> ids_;  // rows already written
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ferrix::scheduler
