#pragma once

// Thin RAII layer over the SQLite C API, private to the store.

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ferrix::db {

inline constexpr int kBusyTimeoutMs = 5000;

// A value bound to a statement parameter.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

class Connection {
 public:
  // Opens path read-write (created when missing) with the busy timeout and
  // foreign-key enforcement off.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  std::string ErrorText() const;
  // Runs statements without parameters or results.
  base::Status Exec(std::string_view sql);
  int64_t Changes() const;
  int64_t LastInsertId() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One prepared statement; finalized (and so reset) when it goes out of scope.
class Statement {
 public:
  static base::Result<Statement> Prepare(Connection& conn, std::string_view sql);
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), turn_(std::move(o.turn_)) {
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
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::unique_lock<std::mutex> turn_;  // held by a writing statement until done
};

class Pool;

// A connection borrowed from the pool; handed back when destroyed.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// At most max_open connections to one file, opened on demand and kept for
// reuse. Each connection serves one thread at a time.
class Pool {
 public:
  Pool(std::string path, size_t max_open, std::unique_ptr<Connection> first);
  ~Pool();

  base::Result<Lease> Acquire();
  // Refuses new leases, waits for the lent ones and closes everything.
  void Close();
  bool closed() const;

 private:
  friend class Lease;
  void Release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const size_t max_open_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace ferrix::db
