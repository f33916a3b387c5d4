#include "db/sqlite.h"

#include <algorithm>
#include <cctype>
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

// Text SQLite gives when its own wait for a lock runs out.
constexpr std::string_view kLocked = "database is locked";

// BEGIN and friends count as read-only to SQLite, but a transaction must
// stay on the one connection that writes in it.
bool IsTransactionControl(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  }
  return word == "BEGIN" || word == "SAVEPOINT" || word == "COMMIT" || word == "END" ||
         word == "ROLLBACK" || word == "RELEASE";
}

base::Status ExecOn(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return base::Err("{}", message);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Handle>> Handle::Open(const std::string& path, bool read_only) {
  (void)kMemStatusOff;
  sqlite3* raw = nullptr;
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return base::Err("{}", text);
  }
  std::unique_ptr<Handle> handle(new Handle(raw));
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (!read_only) {
    // The mode is kept in the file; readers never wait for the writer, and
    // a commit syncs at checkpoints only (a power cut may lose the last
    // commits, never the file).
    if (auto st = handle->Exec("PRAGMA journal_mode = WAL"); !st)
      return std::unexpected(st.error());
    if (auto st = handle->Exec("PRAGMA synchronous = NORMAL"); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = handle->Exec("PRAGMA foreign_keys = OFF"); !st) return std::unexpected(st.error());
  return handle;
}

// Enough for every fixed statement of the store; texts built with a varying
// number of values are the ones that may not fit.
constexpr size_t kKeptStatements = 128;

Handle::~Handle() {
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

base::Result<sqlite3_stmt*> Handle::Take(std::string_view sql) {
  if (auto it = kept_.find(std::string(sql)); it != kept_.end()) {
    sqlite3_stmt* stmt = it->second;
    kept_.erase(it);
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Err("{}", ErrorText());
  }
  return stmt;
}

void Handle::GiveBack(std::string_view sql, sqlite3_stmt* stmt) {
  // Reset now: a statement left stepped would keep its read snapshot.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (kept_.size() >= kKeptStatements || !kept_.emplace(std::string(sql), stmt).second) {
    sqlite3_finalize(stmt);
  }
}

std::string Handle::ErrorText() const { return sqlite3_errmsg(db_); }

base::Status Handle::Exec(std::string_view sql) { return ExecOn(db_, sql); }

Connection::Connection(Pool* pool) : pool_(pool) {}

Connection::~Connection() {
  if (reader_) pool_->GiveReader(std::move(reader_));
  if (writing_) pool_->GiveWriter();
}

base::Status Connection::TakeWriterTurn() {
  if (writing_) return {};
  // One deadline for the whole wait: the line, then other processes' locks.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  if (!pool_->TakeWriter(deadline)) return base::Err("{}", kLocked);
  writing_ = true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  sqlite3_busy_timeout(pool_->writer_->raw(), static_cast<int>(std::max<int64_t>(1, left.count())));
  return {};
}

base::Result<sqlite3*> Connection::Writer() {
  if (auto st = TakeWriterTurn(); !st) return std::unexpected(st.error());
  return pool_->writer_->raw();
}

namespace {
// Every pool's generations come from this one count, so no two are equal.
std::atomic<uint64_t> g_generations{0};
}  // namespace

base::Result<uint64_t> Connection::Generation() {
  if (writing_) return base::Err("a store call that writes has no generation");
  if (auto db = Reader(); !db) return std::unexpected(db.error());
  return pool_->ReadGeneration(*reader_);
}

base::Result<uint64_t> Pool::ReadGeneration(Handle& reader) {
  constexpr std::string_view kDataVersion = "PRAGMA data_version";
  auto stmt = reader.Take(kDataVersion);
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(*stmt);
  const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(*stmt, 0) : -1;
  reader.GiveBack(kDataVersion, *stmt);
  if (rc != SQLITE_ROW) return base::Err("{}", reader.ErrorText());
  if (version != reader.seen_version) {
    reader.seen_version = version;
    std::lock_guard lock(mu_);
    generation_.store(g_generations.fetch_add(1) + 1, std::memory_order_release);
  }
  return generation();
}

std::optional<uint64_t> Pool::TryGeneration() {
  std::unique_ptr<Handle> reader;
  {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.empty()) return std::nullopt;
    ++leases_;  // so that Close waits for this reader to come back
    reader = std::move(idle_.back());
    idle_.pop_back();
  }
  sqlite3_busy_timeout(reader->raw(), 0);
  auto generation = ReadGeneration(*reader);
  sqlite3_busy_timeout(reader->raw(), kBusyTimeoutMs);
  GiveReader(std::move(reader));
  EndLease();
  if (!generation) return std::nullopt;
  return *generation;
}

base::Result<sqlite3*> Connection::Reader() {
  if (writing_) return pool_->writer_->raw();
  if (!reader_) {
    auto reader = pool_->TakeReader();
    if (!reader) return std::unexpected(reader.error());
    reader_ = std::move(*reader);
  }
  return reader_->raw();
}

base::Status Connection::Exec(std::string_view sql) {
  auto db = Writer();
  if (!db) return std::unexpected(db.error());
  return ExecOn(*db, sql);
}

int64_t Connection::Changes() const {
  return writing_ ? sqlite3_changes64(pool_->writer_->raw()) : 0;
}

int64_t Connection::LastInsertId() const {
  return writing_ ? sqlite3_last_insert_rowid(pool_->writer_->raw()) : 0;
}

base::Result<std::pair<Handle*, sqlite3_stmt*>> Connection::Prepare(std::string_view sql) {
  if (!writing_ && !IsTransactionControl(sql)) {
    if (auto db = Reader(); !db) return std::unexpected(db.error());
    auto stmt = reader_->Take(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (sqlite3_stmt_readonly(*stmt)) return std::pair{reader_.get(), *stmt};
    // Kept on the reader too, so that the next time it is known to write.
    reader_->GiveBack(sql, *stmt);
  }
  if (auto db = Writer(); !db) return std::unexpected(db.error());
  auto stmt = pool_->writer_->Take(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return std::pair{pool_->writer_.get(), *stmt};
}

base::Result<Statement> Statement::Prepare(Connection& conn, std::string_view sql) {
  auto prepared = conn.Prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  return Statement(prepared->first, std::string(sql), prepared->second);
}

Statement::~Statement() {
  if (stmt_ != nullptr) handle_->GiveBack(sql_, stmt_);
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

base::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Err("{}", sqlite3_errmsg(sqlite3_db_handle(stmt_)));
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

Lease::Lease(Pool* pool) : pool_(pool), conn_(std::make_unique<Connection>(pool)) {}

Lease::~Lease() {
  if (!conn_) return;
  conn_.reset();  // its handles go back first
  pool_->EndLease();
}

base::Result<std::unique_ptr<Pool>> Pool::Open(std::string path, size_t max_readers) {
  auto writer = Handle::Open(path, false);
  if (!writer) return std::unexpected(writer.error());
  return std::unique_ptr<Pool>(new Pool(std::move(path), max_readers, std::move(*writer)));
}

Pool::Pool(std::string path, size_t max_readers, std::unique_ptr<Handle> writer)
    : path_(std::move(path)), max_readers_(max_readers), writer_(std::move(writer)) {}

Pool::~Pool() { Close(); }

base::Result<Lease> Pool::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Err("{}", kDatabaseClosed);
  ++leases_;
  return Lease(this);
}

void Pool::EndLease() {
  std::lock_guard lock(mu_);
  --leases_;
  // Only Close waits for the count.
  if (closed_) leases_cv_.notify_all();
}

base::Result<std::unique_ptr<Handle>> Pool::TakeReader() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return reader;
    }
    if (readers_open_ < max_readers_) break;
    readers_cv_.wait(lock);
  }
  ++readers_open_;
  lock.unlock();
  auto reader = Handle::Open(path_, true);
  if (!reader) {
    lock.lock();
    --readers_open_;
    readers_cv_.notify_one();
    return std::unexpected(reader.error());
  }
  return std::move(*reader);
}

void Pool::GiveReader(std::unique_ptr<Handle> reader) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(reader));
  // One reader for one waiter: waking them all would only send the rest back to sleep.
  readers_cv_.notify_one();
}

bool Pool::TakeWriter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Each waiter is one element; the list keeps the order they came in.
  queue_.push_back(0);
  const auto me = std::prev(queue_.end());
  const bool mine =
      writer_cv_.wait_until(lock, deadline, [&] { return !writer_taken_ && queue_.begin() == me; });
  queue_.erase(me);
  if (mine) {
    writer_taken_ = true;
  } else {
    writer_cv_.notify_all();  // the next in line may be free to go now
  }
  return mine;
}

void Pool::GiveWriter() {
  // A call that failed between BEGIN and COMMIT leaves no transaction behind.
  if (!sqlite3_get_autocommit(writer_->raw())) (void)writer_->Exec("ROLLBACK");
  std::lock_guard lock(mu_);
  writer_taken_ = false;
  writer_cv_.notify_all();
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  leases_cv_.wait(lock, [this] { return leases_ == 0; });
  idle_.clear();
  readers_open_ = 0;
  if (writer_) {
    // Folded into the file now, so that the file alone is the whole store.
    (void)writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    writer_.reset();
  }
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ferrix::db
