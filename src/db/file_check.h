#pragma once

#include <string>

#include "base/error.h"

namespace ferrix::db {

// Whether the file at path can serve as this server's database: SQLite opens
// it, "PRAGMA quick_check" answers "ok", the six tables every version has are
// there, and it holds nothing the server did not write: no trigger, view or
// unknown table; in the declared tables only declared columns with their
// declared types and no clause that changes what the store's writes do; no
// index beyond the store's own, the declared unique ones and plain ones on
// columns. Columns and tables migration adds may be missing (an older file).
// Opens it read-only and writes nothing. Errors say what is wrong ("file is
// not a database", "missing table jobs", "trigger t is not part of this
// server's database").
base::Status CheckDatabaseFile(const std::string& path);

}  // namespace ferrix::db
