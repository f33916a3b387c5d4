#include "db/sqlite.h"

#include <utility>

#include "db/db.h"

namespace ferrix::db {

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation,
// which serialises concurrent readers that sort; nothing here reads them. Set
// before the library initialises (a later call is refused and harmless).
const bool kMemStatusOff = [] {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}();

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  (void)kMemStatusOff;
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return base::Err("{}", text);
  }
  std::unique_ptr<Connection> conn(new Connection(raw));
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto st = conn->Exec("PRAGMA foreign_keys = OFF"); !st) return std::unexpected(st.error());
  return conn;
}

Connection::~Connection() { sqlite3_close(db_); }

std::string Connection::ErrorText() const { return sqlite3_errmsg(db_); }

base::Status Connection::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : ErrorText();
    sqlite3_free(err);
    return base::Err("{}", message);
  }
  return {};
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

base::Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Err("{}", conn.ErrorText());
  }
  return Statement(&conn, stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::Bind(int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    void operator()(std::monostate) const { sqlite3_bind_null(s, i); }
    void operator()(int64_t v) const { sqlite3_bind_int64(s, i, v); }
    void operator()(double v) const { sqlite3_bind_double(s, i, v); }
    // Empty text stays text: SQLite binds NULL only for a null pointer.
    void operator()(const std::string& v) const {
      sqlite3_bind_text64(s, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  std::visit(Binder{stmt_, index}, value);
}

void Statement::BindAll(const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) Bind(static_cast<int>(i + 1), values[i]);
}

namespace {

// Writers of this process take turns here instead of in SQLite's busy handler,
// which polls and is unfair: under many concurrent writers one of them could
// wait out the whole busy timeout and fail with "database is locked".
std::mutex& WriteTurn() {
  static std::mutex m;
  return m;
}

}  // namespace

base::Result<bool> Statement::Step() {
  // A writing statement keeps its turn until it is done: between its rows
  // (RETURNING) it holds SQLite's write lock.
  if (!turn_.owns_lock() && !sqlite3_stmt_readonly(stmt_)) turn_ = std::unique_lock(WriteTurn());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (turn_.owns_lock()) turn_.unlock();
  if (rc == SQLITE_DONE) return false;
  return base::Err("{}", conn_->ErrorText());
}

base::Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string_view Statement::Name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

Pool::Pool(std::string path, size_t max_open, std::unique_ptr<Connection> first)
    : path_(std::move(path)), max_open_(max_open) {
  if (first) {
    idle_.push_back(std::move(first));
    open_ = 1;
  }
}

Pool::~Pool() { Close(); }

base::Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return base::Err("{}", kDatabaseClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < max_open_) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = Connection::Open(path_);
  if (!conn) {
    lock.lock();
    --open_;
    cv_.notify_all();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  if (closed_) {
    conn.reset();
    --open_;
  } else {
    idle_.push_back(std::move(conn));
  }
  cv_.notify_all();
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_ == 0; });
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ferrix::db
