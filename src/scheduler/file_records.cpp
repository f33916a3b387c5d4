/*
 * A background thread wakes every `every_` and hands whatever Put has gathered in pending_ to the
 * store as one batch, while Flush does the same on the caller's thread. Both go through
 * WritePending, which lets go of mu_ during the store call, so writing_ is what keeps two batches
 * from being under way at once. The destructor joins the thread first, then flushes what is left.
 */
#include "scheduler/file_records.h"

#include <fmt/format.h>

#include "base/log.h"

namespace ferrix::scheduler {

// thread_ is declared last, so the mutex, maps and flags exist before Loop uses them.
FileRecords::FileRecords(db::DB& store, std::chrono::milliseconds every)
    : store_(store), every_(every), thread_([this] { Loop(); }) {}

FileRecords::~FileRecords() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  Flush();
}

void FileRecords::Put(size_t index, const db::JobRunFile& record) {
  std::lock_guard lock(mu_);
  db::JobRunFile& pending = pending_[index] = record;
  pending.Position = static_cast<int64_t>(index);
}

void FileRecords::Flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writing_; });
  WritePending(lock);
}

void FileRecords::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, every_, [&] { return stop_; });
    if (stop_) return;
    if (!writing_) WritePending(lock);
  }
}

// With the lock held (and no other write under way); unlocks while writing.
void FileRecords::WritePending(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty()) return;
  std::map<size_t, db::JobRunFile> batch;
  batch.swap(pending_);
  std::vector<size_t> order;
  std::vector<db::JobRunFile> rows;
  for (auto& [index, record] : batch) {
    // A file written before takes its row's ID along, so the save updates that row.
    if (auto it = ids_.find(index); it != ids_.end()) record.ID = it->second;
    order.push_back(index);
    rows.push_back(record);
  }
  writing_ = true;
  lock.unlock();
  base::Status saved = store_.SaveJobRunFiles(rows);
  lock.lock();
  writing_ = false;
  if (saved) {
    for (size_t i = 0; i < order.size(); ++i) ids_[order[i]] = rows[i].ID;
  } else {
    base::StdoutWrite(
        fmt::format("Error saving {} file records: {}\n", rows.size(), saved.error()));
    // Tried again with the next write; a newer Put of a file wins.
    for (auto& [index, record] : batch) pending_.try_emplace(index, std::move(record));
  }
  cv_.notify_all();
}

}  // namespace ferrix::scheduler
