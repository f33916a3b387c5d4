#pragma once

// The backup directory: backup files, their names and the checks on them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "components/admin_tools.h"

namespace ferrix::web::handlers {

inline constexpr std::string_view kBackupPrefix = "ferrix_backup_";
inline constexpr std::string_view kPreRestorePrefix = "pre_restore_backup_";

// dir joined with name and cleaned ("./backups" + "x.db" gives "backups/x.db").
std::string JoinPath(const std::string& dir, std::string_view name);

// "20250308_055103": the time stamp of backup and export names, in t's zone.
std::string BackupTimestamp(const base::Time& t);
// Reads such a time stamp as local time; nullopt unless it is one exactly.
std::optional<base::Time> ParseBackupTimestamp(std::string_view text);

// The clock that dates backup, pre-restore and export names (base::Time::Now
// unless a test sets another, to get distinct names without waiting a second).
using BackupClock = std::function<base::Time()>;
BackupClock& CurrentBackupClock();
// BackupTimestamp of that clock's present time.
std::string BackupTimestampNow();

// Copies source to destination (created or truncated, mode 0666 before the
// umask) and flushes it to stable storage.
base::Status copyFile(const std::string& source, const std::string& destination);
// Renames from over to and flushes the directory, so the new name survives a
// crash.
base::Status RenameDurably(const std::string& from, const std::string& to);

// The files "ferrix_backup_*.db" of backup_dir, newest first; empty when the
// directory is missing. Files whose information cannot be read are left out.
std::vector<components::BackupFile> getBackupFiles(const std::string& backup_dir);

struct BackupInfo {
  std::optional<base::Time> latest;  // newest time stamp read from a name
  int64_t count = 0;                 // every matching file, readable name or not
};
BackupInfo getBackupInfo(const std::string& backup_dir);

enum class BackupNameError { kNone, kInvalidFilename, kInvalidPath };
struct CheckedBackupName {
  BackupNameError error = BackupNameError::kNone;
  std::string path;  // backup_dir joined with the name, when error is kNone
};
// A name from a route must be one plain file name "ferrix_backup_*.db" inside
// backup_dir: no separator, so neither ".." nor an encoded "/" can leave it.
CheckedBackupName CheckBackupName(const std::string& backup_dir, std::string_view name);

}  // namespace ferrix::web::handlers
