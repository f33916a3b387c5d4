/*
 * Turns a list of column declarations into SQL text and moves values between record fields and
 * SQLite rows. The Table constructor walks the columns once and builds the fixed statement texts;
 * its other methods are const or static, hold no connection and work on the one passed in. Values
 * go out through Encode and come back through Read, and both pick an overload by the type of the
 * member pointer. The order of the columns is what ties it together: select list, placeholders and
 * binding loops all follow it, so a change to one must be made in the others. Save falls back to
 * Insert when there is no row to update.
 */
#pragma once

// One declaration per table: each column names its record field (a member
// pointer), its constraints and its default. From that list come the schema
// description (and so the table definition and the migration), the column
// lists of SELECT, INSERT and UPDATE, the binding of values and the reading
// of rows. Private to the store.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/db.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/time_text.h"

// Inside a DB member: borrows a connection for the rest of the scope; a
// closed handle gives kDatabaseClosed. conn names the variable the macro
// declares: it cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FERRIX_ACQUIRE(conn)                                       \
  auto conn##_lease = pool_->Acquire();                            \
  if (!conn##_lease) return std::unexpected(conn##_lease.error()); \
  Connection& conn = **conn##_lease
// NOLINTEND(bugprone-macro-parentheses)

namespace ferrix::db {

// kNotSaved: Save leaves the column as stored (it has a statement of its
// own, and a record read earlier must not write an old value back).
enum ColumnFlag : unsigned {
  // The values are single bits, so one column can combine them: kNotNull | kUnique is 6.
  kPlain = 0,
  kPrimaryKey = 1,
  kNotNull = 2,
  kUnique = 4,
  kNotSaved = 8
};

// The declared default of a column, typed like its field.
using Default = std::variant<std::monostate, bool, int64_t, std::string_view>;

struct ForeignKey {
  std::string_view table;     // referenced table (its `id`)
  std::string_view relation;  // relation field in lower case, names the constraint
};

// TypeOf goes by position in this list, so reordering it changes column types, and an alternative
// added at the end would fall to its default case, a datetime. Each alternative also needs an
// EncodeValue and a ReadInto overload, because std::visit instantiates the call for all of them.
template <class R>
using Member =
    std::variant<uint64_t R::*, int64_t R::*, bool R::*, std::string R::*, base::Time R::*,
                 std::optional<base::Time> R::*, std::vector<std::string> R::*>;

template <class R>
struct Column {
  // M is deduced from the field, so a field whose type is not in Member fails to compile here
  // instead of being converted.
  template <class M>
  Column(std::string_view n, M R::*m, unsigned f = kPlain, Default d = std::monostate{},
         ForeignKey k = ForeignKey{})
      : name(n), member(m), flags(f), def(d), fk(k) {}

  // A view, like the text in def and fk: what it points at must outlive the column, as a string
  // literal does.
  std::string_view name;
  Member<R> member;
  unsigned flags;
  Default def;
  ForeignKey fk;
};

// The Table constructor finds the two timestamp columns by these names. Their fields must be plain
// base::Time: Insert and Save use std::get for that type, which throws for an optional time.
inline constexpr std::string_view kCreatedAt = "created_at";
inline constexpr std::string_view kUpdatedAt = "updated_at";

namespace detail {

// Quoted, a name that is also an SQL keyword, such as order, still works as an identifier.
inline std::string Q(std::string_view ident) { return fmt::format("`{}`", ident); }

template <class R>
SqlType TypeOf(const Member<R>& m) {
  // The numbers are positions in Member: 0 and 1 the integers, 2 bool, 3 text, 6 the list; 4 and
  // 5, the two time types, reach the default.
  switch (m.index()) {
    case 0:
    case 1:
      return SqlType::kInteger;
    case 2:
      return SqlType::kNumeric;
    case 3:
    case 6:  // a list, stored as JSON text
      return SqlType::kText;
    default:
      return SqlType::kDatetime;
  }
}

// No default gives an empty result, while a default of empty text gives a pair of quotes, so the
// two stay distinct.
inline std::string DefaultSql(const Default& d) {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(std::string_view s) const {
      std::string out = "\"";
      for (char c : s) {
        // A quote inside the text is doubled so that it does not end the literal: a"b becomes
        // "a""b".
        if (c == '"') out += '"';
        out += c;
      }
      return out + "\"";
    }
  };
  return std::visit(V{}, d);
}

inline base::Result<bool> ParseBoolText(std::string_view s) {
  if (auto b = base::ParseBool(s)) return *b;
  return base::Err("cannot read \"{}\" as a boolean", s);
}

// SQLite types each stored value, not the column, so an integer field may meet a float or a text.
// Those are accepted only when they stand for a whole number exactly; NULL reads as 0.
inline base::Result<int64_t> ReadInteger(const Statement& st, int i) {
  switch (st.ColumnType(i)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
      return st.Int(i);
    case SQLITE_FLOAT: {
      const double v = st.Real(i);
      // 3.0 gives 3 and 3.5 is an error. The bound lies just under the int64_t maximum of about
      // 9.223e18, since casting a double outside the range is undefined.
      if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
      return base::Err("cannot read {} as an integer", v);
    }
    default: {
      const std::string text = st.Text(i);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be used up: "42" reads as 42, but "42a" stops early, and "" or " 42"
      // does not parse at all, as from_chars skips no spaces.
      if (ec != std::errc() || p != text.data() + text.size()) {
        return base::Err("cannot read \"{}\" as an integer", text);
      }
      return v;
    }
  }
}

inline base::Result<base::Time> ReadTime(const Statement& st, int i) {
  switch (st.ColumnType(i)) {
    case SQLITE_NULL:
      return base::Time{};
    case SQLITE_INTEGER:
      return base::Time::LocalFromUnix(st.Int(i));
    case SQLITE_FLOAT: {
      // A Julian day number.
      const double secs = (st.Real(i) - 2440587.5) * 86400.0;
      // Rounding down, not toward zero, keeps the nanoseconds positive before 1970: -0.25 seconds
      // becomes second -1 plus 750000000 nanoseconds.
      const double whole = std::floor(secs);
      return base::Time::LocalFromUnix(static_cast<int64_t>(whole),
                                       static_cast<int32_t>((secs - whole) * 1e9));
    }
    default:
      return ParseDbTime(st.Text(i));
  }
}

}  // namespace detail

// R is the record struct; it must be default constructible, and its primary key field must be a
// uint64_t, because Id asks the variant for that type.
template <class R>
class Table {
 public:
  Table(std::string_view name, std::vector<Column<R>> columns)
      : name_(name), columns_(std::move(columns)) {
    def_.name = std::string(name_);
    // For a table t with columns id (the key), a and b, qualified gets three entries, while plain
    // is `a`,`b` and marks is ?,? since the key is left out of them.
    std::vector<std::string> qualified, plain, marks, sets;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Column<R>& c = columns_[i];
      CheckDefault(c);
      ColumnDef d;
      d.name = std::string(c.name);
      d.type = detail::TypeOf<R>(c.member);
      d.primary_key = (c.flags & kPrimaryKey) != 0;
      d.not_null = (c.flags & kNotNull) != 0;
      d.unique = (c.flags & kUnique) != 0;
      d.default_sql = detail::DefaultSql(c.def);
      d.references = std::string(c.fk.table);
      d.relation = std::string(c.fk.relation);
      // Read before d is moved from on the next line.
      const bool is_pk = d.primary_key;
      def_.columns.push_back(std::move(d));
      qualified.push_back(fmt::format("{}.{}", detail::Q(name_), detail::Q(c.name)));
      if (is_pk) {
        pk_ = i;
        // Skipping the rest keeps the key out of the plain INSERT, where SQLite assigns it, and
        // out of the SET list.
        continue;
      }
      plain.push_back(detail::Q(c.name));
      marks.push_back("?");
      // A kNotSaved column is still in the INSERT lists and only missing from UPDATE; the binding
      // loop in Save must skip exactly the same columns.
      if (!(c.flags & kNotSaved)) sets.push_back(fmt::format("{} = ?", detail::Q(c.name)));
      if (c.name == kCreatedAt) created_ = i;
      if (c.name == kUpdatedAt) updated_ = i;
    }
    // Later code dereferences pk_ without a check, so a table without a key must not get past this
    // point.
    if (!pk_) FERRIX_FATAL("table {} has no primary key", name_);
    // Names carry the table, so a column that a joined table also has is not ambiguous.
    select_list_ = fmt::format("{}", fmt::join(qualified, ","));
    insert_sql_ = fmt::format("INSERT INTO {} ({}) VALUES ({})", detail::Q(name_),
                              fmt::join(plain, ","), fmt::join(marks, ","));
    // The ID is the first placeholder here and the last one in update_sql_; Insert and Save bind
    // it in those places.
    insert_with_id_sql_ =
        fmt::format("INSERT INTO {} ({},{}) VALUES (?,{})", detail::Q(name_),
                    detail::Q(columns_[*pk_].name), fmt::join(plain, ","), fmt::join(marks, ","));
    update_sql_ = fmt::format("UPDATE {} SET {} WHERE {} = ?", detail::Q(name_),
                              fmt::join(sets, ","), detail::Q(columns_[*pk_].name));
    select_sql_ = fmt::format("SELECT {} FROM {}", select_list_, detail::Q(name_));
  }

  std::string_view name() const { return name_; }
  const TableDef& def() const { return def_; }
  const std::vector<Column<R>>& columns() const { return columns_; }
  // "SELECT `t`.`a`,`t`.`b`,... FROM `t`"; a query appends joins and conditions.
  const std::string& select_sql() const { return select_sql_; }
  const std::string& select_list() const { return select_list_; }
  // How many result columns one record takes. When a query selects this table's list followed by
  // another's, the other is read with first set to this width.
  int width() const { return static_cast<int>(columns_.size()); }

  uint64_t& Id(R& r) const { return r.*std::get<uint64_t R::*>(columns_[*pk_].member); }
  uint64_t Id(const R& r) const { return r.*std::get<uint64_t R::*>(columns_[*pk_].member); }

  bool HasColumn(std::string_view column) const {
    for (const auto& c : columns_) {
      if (c.name == column) return true;
    }
    return false;
  }

  // One result column into a field, by the rules Read follows (for a query
  // that needs a few columns only).
  template <class V>
  static base::Status ReadField(const Statement& st, int col, V& out) {
    // V must be exactly one of the field types in Member, since a non-const reference accepts no
    // conversion.
    return ReadInto(st, col, out);
  }

  // Reads the row's columns starting at result column first.
  base::Status Read(const Statement& st, int first, R& r) const {
    // Columns are matched by position, not by name, so the statement must select them in declared
    // order. On an error the fields before the failing one have already been overwritten.
    for (size_t i = 0; i < columns_.size(); ++i) {
      const int col = first + static_cast<int>(i);
      auto st_read = std::visit([&](auto m) -> base::Status { return ReadInto(st, col, r.*m); },
                                columns_[i].member);
      if (!st_read) {
        return base::Err("reading {}.{}: {}", name_, columns_[i].name, st_read.error().message);
      }
    }
    return {};
  }

  // Insert rule: zero fields with a default take it (except skip_default),
  // timestamps are filled, the new ID is written back.
  base::Status Insert(Connection& conn, R& r, std::string_view skip_default = {}) const {
    // A field set to zero on purpose looks the same as one never set: false in a column with
    // default true would be stored as true. The caller names such a column in skip_default to keep
    // its value.
    for (const auto& c : columns_) {
      if (c.name != skip_default) ApplyDefault(c, r);
    }
    // Taken once, so a new record gets the same created_at and updated_at.
    const base::Time now = base::Time::Now();
    if (created_) {
      base::Time& t = r.*std::get<base::Time R::*>(columns_[*created_].member);
      // A creation time already set is kept, whereas updated_at is overwritten on every insert.
      if (t.IsZero()) t = now;
    }
    if (updated_) r.*std::get<base::Time R::*>(columns_[*updated_].member) = now;
    // An ID of 0 means none was chosen, and the statement then leaves the key to SQLite.
    const bool with_id = Id(r) != 0;
    auto st = Statement::Prepare(conn, with_id ? insert_with_id_sql_ : insert_sql_);
    if (!st) return std::unexpected(st.error());
    int index = 1;
    if (with_id) st->Bind(index++, static_cast<int64_t>(Id(r)));
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i != *pk_) st->Bind(index++, Encode(columns_[i], r));
    }
    if (auto done = st->Run(); !done) return done;
    // Preparing the INSERT made conn take the writer, which it holds until the session ends, so no
    // other session's insert can come between and change this number.
    Id(r) = static_cast<uint64_t>(conn.LastInsertId());
    return {};
  }

  // Save rule: every stored column written as it is; insert when no row has the ID.
  base::Status Save(Connection& conn, R& r, std::string_view skip_default = {}) const {
    if (Id(r) == 0) return Insert(conn, r, skip_default);
    if (updated_) r.*std::get<base::Time R::*>(columns_[*updated_].member) = base::Time::Now();
    auto st = Statement::Prepare(conn, update_sql_);
    if (!st) return std::unexpected(st.error());
    int index = 1;
    for (size_t i = 0; i < columns_.size(); ++i) {
      // With columns id, a, b (kNotSaved) and c, the text is SET a = ?, c = ? WHERE id = ?, so a
      // binds as 1, c as 2 and the ID as 3. Counting b would shift the rest.
      if (i != *pk_ && !(columns_[i].flags & kNotSaved)) st->Bind(index++, Encode(columns_[i], r));
    }
    st->Bind(index, static_cast<int64_t>(Id(r)));
    if (auto done = st->Run(); !done) return done;
    // SQLite counts a matched row even when its values stay the same, so 0 means that no row has
    // this ID. Insert then stores the record under the ID it carries, and defaults apply, which
    // they do not on the update path.
    if (conn.Changes() == 0) return Insert(conn, r, skip_default);
    return {};
  }

  // Rows of select_sql() + " " + tail with args bound.
  base::Result<std::vector<R>> Select(Connection& conn, std::string_view tail,
                                      const std::vector<SqlValue>& args) const {
    std::string sql = tail.empty() ? select_sql_ : fmt::format("{} {}", select_sql_, tail);
    return SelectSql(conn, sql, args);
  }

  // Rows of a full statement whose first result columns are this table's.
  base::Result<std::vector<R>> SelectSql(Connection& conn, std::string_view sql,
                                         const std::vector<SqlValue>& args) const {
    auto st = Statement::Prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    st->BindAll(args);
    std::vector<R> out;
    while (true) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      R r{};
      // One unreadable row fails the whole call; the rows read before it are dropped.
      if (auto read = Read(*st, 0, r); !read) return std::unexpected(read.error());
      out.push_back(std::move(r));
    }
  }

  // All rows that tail lets through are read before the first is returned, so tail should carry a
  // LIMIT 1 when more could match. No row at all is the RecordNotFound error.
  base::Result<R> First(Connection& conn, std::string_view tail,
                        const std::vector<SqlValue>& args) const {
    auto rows = Select(conn, tail, args);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return base::Err(RecordNotFound());
    return std::move(rows->front());
  }

  // Rows whose ID is one of ids, by ID (a preload's second query).
  base::Result<std::vector<R>> ByIds(Connection& conn, std::vector<uint64_t> ids) const {
    std::vector<R> out;
    constexpr size_t kChunk = 500;
    // SQLite limits the parameters of one statement, so 1200 IDs run as 500, 500 and 200. Full
    // chunks have the same text and can reuse a kept statement. An empty list runs no query.
    for (size_t start = 0; start < ids.size(); start += kChunk) {
      const size_t n = std::min(kChunk, ids.size() - start);
      std::vector<SqlValue> args;
      std::vector<std::string> marks;
      for (size_t i = 0; i < n; ++i) {
        args.emplace_back(static_cast<int64_t>(ids[start + i]));
        marks.emplace_back("?");
      }
      auto rows = Select(conn,
                         fmt::format("WHERE {}.{} IN ({})", detail::Q(name_),
                                     detail::Q(columns_[*pk_].name), fmt::join(marks, ",")),
                         args);
      if (!rows) return std::unexpected(rows.error());
      // An ID without a row adds nothing and gives no error, so the result can be shorter than
      // ids. An ID repeated within a chunk gives one row, but one repeated across chunks gives one
      // row for each.
      for (auto& r : *rows) out.push_back(std::move(r));
    }
    return out;
  }

  // Writes the named columns and updated_at of the row with that ID.
  base::Status UpdateColumns(Connection& conn, uint64_t id,
                             std::vector<std::pair<std::string_view, SqlValue>> values) const {
    // Stored as text, as Encode does for a time field, so both ways of writing leave the same
    // form.
    if (updated_) values.emplace_back(kUpdatedAt, FormatDbTime(base::Time::Now()));
    std::vector<std::string> sets;
    std::vector<SqlValue> args;
    for (auto& [column, value] : values) {
      // A column name cannot be a bound parameter and goes into the SQL itself, so only declared
      // names pass. The check comes before the statement is prepared, so a wrong name writes
      // nothing.
      if (!HasColumn(column)) return base::Err("{} has no column {}", name_, column);
      sets.push_back(fmt::format("{} = ?", detail::Q(column)));
      args.push_back(std::move(value));
    }
    args.emplace_back(static_cast<int64_t>(id));
    auto st =
        Statement::Prepare(conn, fmt::format("UPDATE {} SET {} WHERE {} = ?", detail::Q(name_),
                                             fmt::join(sets, ","), detail::Q(columns_[*pk_].name)));
    if (!st) return std::unexpected(st.error());
    st->BindAll(args);
    // Succeeds even when no row has the ID, and unlike Save inserts nothing; conn.Changes() tells
    // the two cases apart.
    return st->Run();
  }

  static SqlValue Encode(const Column<R>& c, const R& r) {
    return std::visit([&](auto m) { return EncodeValue(r.*m); }, c.member);
  }

 private:
  // SQLite has only signed integers, so values from 2^63 up are stored as negative ones: the
  // largest uint64_t becomes -1, and the cast in ReadInto turns it back.
  static SqlValue EncodeValue(uint64_t v) { return static_cast<int64_t>(v); }
  static SqlValue EncodeValue(int64_t v) { return v; }
  static SqlValue EncodeValue(bool v) { return int64_t{v ? 1 : 0}; }
  static SqlValue EncodeValue(const std::string& v) { return v; }
  static SqlValue EncodeValue(const base::Time& v) { return FormatDbTime(v); }
  static SqlValue EncodeValue(const std::optional<base::Time>& v) {
    // Only an empty optional time is written as NULL; a plain time always goes through
    // FormatDbTime.
    if (!v) return std::monostate{};
    return FormatDbTime(*v);
  }
  static SqlValue EncodeValue(const std::vector<std::string>& v) {
    // By default dump throws on text that is not valid UTF-8; with replace, the bad bytes become
    // the replacement character. An empty list is stored as [], not as NULL.
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  static base::Status ReadInto(const Statement& st, int i, uint64_t& out) {
    auto v = detail::ReadInteger(st, i);
    if (!v) return std::unexpected(v.error());
    out = static_cast<uint64_t>(*v);
    return {};
  }
  static base::Status ReadInto(const Statement& st, int i, int64_t& out) {
    auto v = detail::ReadInteger(st, i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static base::Status ReadInto(const Statement& st, int i, bool& out) {
    switch (st.ColumnType(i)) {
      case SQLITE_NULL:
        out = false;
        return {};
      case SQLITE_INTEGER:
        out = st.Int(i) != 0;
        return {};
      case SQLITE_FLOAT:
        out = st.Real(i) != 0;
        return {};
      default: {
        auto v = detail::ParseBoolText(st.Text(i));
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
      }
    }
  }
  static base::Status ReadInto(const Statement& st, int i, std::string& out) {
    // NULL and empty text become the same value, so a record read and then saved turns a NULL into
    // empty text.
    out = st.IsNull(i) ? std::string() : st.Text(i);
    return {};
  }
  static base::Status ReadInto(const Statement& st, int i, base::Time& out) {
    auto v = detail::ReadTime(st, i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  static base::Status ReadInto(const Statement& st, int i, std::optional<base::Time>& out) {
    // This must come before ReadTime, which gives a zero time for NULL and would leave the field
    // set.
    if (st.IsNull(i)) {
      out.reset();
      return {};
    }
    auto v = detail::ReadTime(st, i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }

  // A JSON list of texts; NULL and "" read as the empty list.
  static base::Status ReadInto(const Statement& st, int i, std::vector<std::string>& out) {
    // Without this, reading into a record already in use would append to its old list.
    out.clear();
    const std::string text = st.IsNull(i) ? std::string() : st.Text(i);
    if (text.empty()) return {};
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed JSON yields a discarded value, which is not an array either,
    // so this one check covers both cases.
    if (!doc.is_array()) return base::Err("cannot read {} as a list", base::Quote(text));
    for (const auto& item : doc) {
      if (!item.is_string()) return base::Err("cannot read {} as a list", base::Quote(text));
      out.push_back(item.get<std::string>());
    }
    return {};
  }

  // Run for each column at construction, so that the std::get calls in ApplyDefault always find
  // the type they ask for. Unsigned, time and list fields can have no default.
  void CheckDefault(const Column<R>& c) const {
    const bool ok = std::visit(
        [&](auto d) {
          using D = decltype(d);
          if constexpr (std::is_same_v<D, std::monostate>) return true;
          if constexpr (std::is_same_v<D, bool>) {
            return std::holds_alternative<bool R::*>(c.member);
          }
          if constexpr (std::is_same_v<D, int64_t>) {
            return std::holds_alternative<int64_t R::*>(c.member);
          }
          if constexpr (std::is_same_v<D, std::string_view>) {
            return std::holds_alternative<std::string R::*>(c.member);
          }
          return false;
        },
        c.def);
    if (!ok) FERRIX_FATAL("column {}.{}: default does not fit the field", name_, c.name);
  }

  // Without a declared default none of the branches match and the field stays as it is.
  static void ApplyDefault(const Column<R>& c, R& r) {
    if (const auto* b = std::get_if<bool>(&c.def)) {
      bool& v = r.*std::get<bool R::*>(c.member);
      if (!v) v = *b;
    } else if (const auto* i = std::get_if<int64_t>(&c.def)) {
      int64_t& v = r.*std::get<int64_t R::*>(c.member);
      if (v == 0) v = *i;
    } else if (const auto* s = std::get_if<std::string_view>(&c.def)) {
      std::string& v = r.*std::get<std::string R::*>(c.member);
      if (v.empty()) v = std::string(*s);
    }
  }

  std::string_view name_;
  std::vector<Column<R>> columns_;
  TableDef def_;
  // Positions in columns_, not pointers, so they stay valid when the table is copied or moved. The
  // two timestamps are empty when the table lacks that column.
  std::optional<size_t> pk_, created_, updated_;
  std::string select_list_, select_sql_, insert_sql_, insert_with_id_sql_, update_sql_;
};

}  // namespace ferrix::db
