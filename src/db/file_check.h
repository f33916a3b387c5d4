#pragma once

#include <string>

#include "base/error.h"

namespace ferrix::db {

// Whether the file at path can serve as this server's database: SQLite opens
// it, "PRAGMA quick_check" answers "ok" and the six tables are there. Opens it
// read-only and writes nothing. Errors say what is wrong ("file is not a
// database", "missing table jobs", "quick_check: ...").
base::Status CheckDatabaseFile(const std::string& path);

}  // namespace ferrix::db
