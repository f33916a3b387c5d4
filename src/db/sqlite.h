#pragma once

// Thin RAII layer over the SQLite C API, private to the store.
//
// The file is in write-ahead-log mode: one writer connection and a pool of
// read-only ones. A store call gets a Connection (a session) that reads on a
// read-only connection until its first writing statement or transaction;
// from then on it holds the writer, whose turn it waited for in a queue, for
// the rest of the call. One deadline covers the wait in the queue and
// SQLite's own wait for other processes' locks.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ferrix::db {

inline constexpr int kBusyTimeoutMs = 5000;

// A value bound to a statement parameter.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// One open SQLite handle, with the statements prepared on it kept for reuse
// (preparing costs more than running most of the store's queries).
class Handle {
 public:
  // read_only: a reader of a file already in WAL mode. Otherwise read-write
  // (created when missing), WAL, synchronous=NORMAL, foreign keys off.
  static base::Result<std::unique_ptr<Handle>> Open(const std::string& path, bool read_only);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  sqlite3* raw() const { return db_; }
  std::string ErrorText() const;
  base::Status Exec(std::string_view sql);
  // A kept statement of that text, or a new one; give it back when done.
  base::Result<sqlite3_stmt*> Take(std::string_view sql);
  // Reset and kept (or finalized when the same text is kept already or the
  // cache is full).
  void GiveBack(std::string_view sql, sqlite3_stmt* stmt);
  // SQLite's data_version as this handle last read it (-1: never).
  int64_t seen_version = -1;

 private:
  explicit Handle(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

class Pool;

// The connection one store call works with (see the top of this file).
// Not shared between threads.
class Connection {
 public:
  explicit Connection(Pool* pool);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without parameters or results (on the writer).
  base::Status Exec(std::string_view sql);
  // Of the last write of this call.
  int64_t Changes() const;
  int64_t LastInsertId() const;
  // The writer's handle, its turn taken.
  base::Result<sqlite3*> Writer();
  // A reader's handle (the writer's once this call writes).
  base::Result<sqlite3*> Reader();
  // A prepared statement on the handle its kind needs, and that handle.
  base::Result<std::pair<Handle*, sqlite3_stmt*>> Prepare(std::string_view sql);
  // The store's generation (Pool::Generation).
  base::Result<uint64_t> Generation();

 private:
  base::Status TakeWriterTurn();
  Pool* pool_;
  std::unique_ptr<Handle> reader_;
  bool writing_ = false;
};

// One prepared statement; finalized (and so reset) when it goes out of scope.
class Statement {
 public:
  static base::Result<Statement> Prepare(Connection& conn, std::string_view sql);
  Statement(Statement&& o) noexcept : handle_(o.handle_), sql_(std::move(o.sql_)), stmt_(o.stmt_) {
    o.stmt_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  void Bind(int index, const SqlValue& value);  // 1-based
  void BindAll(const std::vector<SqlValue>& values);
  // true: a row is ready; false: done.
  base::Result<bool> Step();
  // Steps until done.
  base::Status Run();

  int ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }
  bool IsNull(int i) const { return ColumnType(i) == SQLITE_NULL; }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double Real(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string Text(int i) const;
  std::string_view Name(int i) const;

 private:
  Statement(Handle* handle, std::string sql, sqlite3_stmt* stmt)
      : handle_(handle), sql_(std::move(sql)), stmt_(stmt) {}
  Handle* handle_;
  std::string sql_;
  sqlite3_stmt* stmt_;
};

// A session borrowed from the pool; its connections go back when destroyed.
class Lease {
 public:
  explicit Lease(Pool* pool);
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// The writer and at most max_readers read-only connections to one file,
// opened on demand and kept for reuse.
class Pool {
 public:
  // Opens the writer (which creates the file and puts it in WAL mode).
  static base::Result<std::unique_ptr<Pool>> Open(std::string path, size_t max_readers);
  ~Pool();

  base::Result<Lease> Acquire();
  // The generation of the file's contents as the calls so far have seen it:
  // a number that changes whenever a commit of any connection, in this
  // process or another, has become visible since it was last read, and that
  // no other pool ever gives (so it keys a cache exactly). Connection::
  // Generation reads it on a reader: a change of that reader's data_version
  // since its last look moves it on.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The same read without any wait, for a thread that must not block: on a
  // reader that is idle right now, with no wait for other connections'
  // locks. Empty when none is idle, the pool is closed or SQLite is busy.
  std::optional<uint64_t> TryGeneration();
  // Refuses new leases, waits for the lent ones and closes everything, the
  // writer last (which folds the log into the file and removes it).
  void Close();
  bool closed() const;

 private:
  friend class Connection;
  friend class Lease;
  Pool(std::string path, size_t max_readers, std::unique_ptr<Handle> writer);
  base::Result<std::unique_ptr<Handle>> TakeReader();
  // Reads data_version on reader and moves the generation on when it changed.
  base::Result<uint64_t> ReadGeneration(Handle& reader);
  void GiveReader(std::unique_ptr<Handle> reader);
  // Waits in line for the writer until deadline; false when it passed.
  bool TakeWriter(std::chrono::steady_clock::time_point deadline);
  void GiveWriter();
  void EndLease();

  const std::string path_;
  const size_t max_readers_;
  mutable std::mutex mu_;
  // Separate waits, so that a reader given back wakes one waiting reader and
  // not every waiter of every kind (under load the wake-ups were a tenth of
  // the CPU).
  std::condition_variable readers_cv_, writer_cv_, leases_cv_;
  std::vector<std::unique_ptr<Handle>> idle_;
  size_t readers_open_ = 0;
  size_t leases_ = 0;
  bool closed_ = false;
  std::unique_ptr<Handle> writer_;
  // Writers in the order they asked; the front one takes the writer when free.
  std::list<int> queue_;
  bool writer_taken_ = false;
  std::atomic<uint64_t> generation_{0};  // moved on under mu_, so it only grows
};

}  // namespace ferrix::db
