// The administration tools: backups and restores, exports, history clearing,
// vacuum, and the page that gathers them.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "components/admin_tools.h"
#include "components/format.h"
#include "db/db.h"
#include "web/handlers/audit.h"
#include "web/handlers/backup_files.h"
#include "web/handlers/csrf.h"
#include "web/handlers/exports.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"
#include "web/handlers/restore.h"

namespace ferrix::web::handlers {
namespace {

// Lowers the first letter so that the text reads on after a colon: "No such file or directory"
// becomes "no such file or directory". In ASCII a small letter lies 32 above its capital, so 'N'
// (78) becomes 'n' (110).
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the file name would be taken
  // relative to the working directory.
  return dir && *dir ? dir : "/tmp";
}

// An open temporary file "<prefix><random><suffix>" in the system's temporary
// directory, closed and removed when it goes out of scope.
class TempFile {
 public:
  static base::Result<TempFile> Create(std::string_view prefix, std::string_view suffix) {
    std::string path =
        (std::filesystem::path(TempDir()) / (std::string(prefix) + "XXXXXX" + std::string(suffix)))
            .string();
    // mkstemps writes the random characters over XXXXXX in `path` itself, so afterwards it holds
    // the real name. The suffix length tells it how many characters at the end to leave alone, 5
    // for ".json". The file is created and opened in one step, so no other process can take the
    // name in between.
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return base::Err("open {}: {}", path, ErrnoText(errno));
    return TempFile(std::move(path), fd);
  }
  // The source is left with descriptor -1 and no path, so its destructor neither closes nor
  // removes what now belongs to the new object. The explicit clear is needed because a moved-from
  // string may hold anything.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
    o.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // write may take fewer bytes than it was offered, so the loop drops what was taken and offers
  // the rest. A call interrupted by a signal before it wrote anything is simply repeated.
  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err("write {}: {}", path_, ErrnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// No value means that the size could not be read, which keeps it distinct from an empty file's 0.
std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// For figures that are only displayed: a count that fails shows as 0 instead of failing the page.
int64_t CountOrZero(const base::Result<int64_t>& count) { return count ? *count : 0; }

std::string getSystemUptime(const Handlers& h) {
  return FormatUptime(base::Time::Now().Sub(h.StartTime));
}

base::Result<std::string> getDatabaseSize(const Handlers& h) {
  struct stat st {};
  if (::stat(h.DBPath.c_str(), &st) != 0) {
    return base::Err("stat {}: {}", h.DBPath, ErrnoText(errno));
  }
  // The write-ahead log beside it holds changes not yet copied into the file.
  int64_t bytes = static_cast<int64_t>(st.st_size);
  // A missing log is normal and adds nothing; only the main file is required. With 4 MiB in the
  // file and 1 MiB in the log, the text is made from 5 MiB.
  if (struct stat wal{}; ::stat((h.DBPath + "-wal").c_str(), &wal) == 0) bytes += wal.st_size;
  return components::FormatSizeText(bytes);
}

// Each figure is gathered on its own, and one that cannot be read keeps its unset state for
// MaintenanceMessage to deal with. The size here is the main file alone, without the write-ahead
// log that getDatabaseSize adds.
std::string checkMaintenanceIssues(Handlers& h) {
  MaintenanceFigures figures;
  figures.database_bytes = FileSize(h.DBPath);
  if (auto rows = h.DB->CountJobHistories()) figures.history_rows = *rows;
  figures.latest_backup = getBackupInfo(h.BackupDir).latest;
  return MaintenanceMessage(figures, base::Time::Now());
}

// The export answer: the document from a temporary file, served as a file.
void ServeExport(http::Context& c, std::string_view kind, const std::string& document,
                 std::string_view write_error) {
  auto temp = TempFile::Create(fmt::format("ferrix_{}_", kind), ".json");
  if (!temp) {
    JSONError(c, 500, "Failed to create temporary file: " + temp.error().message);
    return;
  }
  if (auto st = temp->Write(document); !st) {
    JSONError(c, 500, fmt::format("{}: {}", write_error, st.error().message));
    return;
  }
  // The download headers wait until the document is written, so that the JSON errors above do not
  // go out as attachments.
  c.SetHeader("Content-Description", "File Transfer");
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"ferrix_{}_{}.json\"", kind,
                                                 BackupTimestampNow()));
  c.SetHeader("Content-Type", "application/json");
  // The answer keeps the file open; the name goes when temp does.
  c.File(temp->path());
}

}  // namespace

void Handlers::HandleBackupDatabase(http::Context& c) {
  base::StdoutLine("Backup database");
  // Mode 0700 keeps a newly made directory to the server's own user, since a backup holds
  // everything the database does, password hashes included.
  if (auto st = base::MkdirAll(BackupDir, 0700); !st) {
    JSONError(c, 500, "Failed to create backup directory: " + st.error().message);
    return;
  }
  const std::string target =
      JoinPath(BackupDir, std::string(kBackupPrefix) + BackupTimestampNow() + ".db");
  // SQLite's online backup: a consistent copy while other writers go on.
  if (auto st = DB->BackupTo(target); !st) {
    JSONError(c, 500, "Failed to create backup: " + st.error().message);
    return;
  }
  // Recorded only once the backup exists. The audit entry has the bare file name, while the answer
  // below carries the path with the directory.
  audit::Record(*DB, c, "backup.create",
                {"backup", std::filesystem::path(target).filename().string()});
  c.Json(200,
         nlohmann::json{{"filename", target}, {"message", "Database backup created successfully"}});
}

void Handlers::HandleRestoreDatabase(http::Context& c) {
  auto upload = c.FormFile("backup_file");
  // Two things can go wrong: the form lookup fails, or it succeeds with a null pointer. Both must
  // be ruled out before the double dereference below.
  if (!upload || *upload == nullptr) {
    JSONError(c, 400, "No backup file provided");
    return;
  }
  auto temp = TempFile::Create("ferrix_restore_", ".db");
  if (!temp) {
    JSONError(c, 500, "Failed to create temporary file: " + temp.error().message);
    return;
  }
  const http::UploadedFile& file = **upload;
  base::Status saved =
      file.path.empty() ? temp->Write(file.data) : copyFile(file.path, temp->path());
  if (!saved) {
    JSONError(c, 500, "Failed to save uploaded file: " + saved.error().message);
    return;
  }
  // The temporary file is removed when this handler returns, so the restore has to be done with
  // that path by then.
  RestoreDatabaseFrom(*this, c, temp->path());
}

void Handlers::HandleRestoreDatabaseByFilename(http::Context& c) {
  // The name comes from the request, so nothing touches the file system through name.path until
  // both error kinds have been ruled out. The delete and download handlers keep the same order.
  const CheckedBackupName name = CheckBackupName(BackupDir, c.Param("filename"));
  if (name.error == BackupNameError::kInvalidFilename) {
    JSONError(c, 400, "Invalid backup filename");
    return;
  }
  if (name.error == BackupNameError::kInvalidPath) {
    JSONError(c, 400, "Invalid backup path");
    return;
  }
  struct stat st {};
  // Only a file that does not exist is answered with 404. Other stat failures, such as a denied
  // permission, go on to the restore, which opens the path itself.
  if (::stat(name.path.c_str(), &st) != 0 && errno == ENOENT) {
    JSONError(c, 404, "Backup file not found");
    return;
  }
  RestoreDatabaseFrom(*this, c, name.path);
}

void Handlers::HandleDeleteBackup(http::Context& c) {
  const CheckedBackupName name = CheckBackupName(BackupDir, c.Param("filename"));
  if (name.error == BackupNameError::kInvalidFilename) {
    JSONError(c, 400, "Invalid backup filename");
    return;
  }
  if (name.error == BackupNameError::kInvalidPath) {
    JSONError(c, 400, "Invalid backup path");
    return;
  }
  // Removes without looking first and sorts out the reason afterwards, so a file that vanishes in
  // the meantime still gives the 404. errno has to be read before another call can change it.
  if (::unlink(name.path.c_str()) != 0) {
    if (errno == ENOENT) {
      JSONError(c, 404, "Backup file not found");
    } else {
      JSONError(c, 500,
                fmt::format("Failed to delete backup: remove {}: {}", name.path, ErrnoText(errno)));
    }
    return;
  }
  audit::Record(*DB, c, "backup.delete", {"backup", c.Param("filename")});
  JSONMessage(c, 200, "Backup deleted successfully");
}

void Handlers::HandleDownloadBackup(http::Context& c) {
  const std::string bare = c.Param("filename");
  const CheckedBackupName name = CheckBackupName(BackupDir, bare);
  if (name.error == BackupNameError::kInvalidFilename) {
    // Errors go out as plain text here, unlike the JSON of the other backup handlers.
    c.Text(400, "Invalid backup filename");
    return;
  }
  if (name.error == BackupNameError::kInvalidPath) {
    c.Text(400, "Invalid backup path");
    return;
  }
  struct stat st {};
  if (::stat(name.path.c_str(), &st) != 0 && errno == ENOENT) {
    c.Text(404, "Backup file not found");
    return;
  }
  c.SetHeader("Content-Description", "File Transfer");
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Content-Disposition", "attachment; filename=" + bare);
  c.SetHeader("Content-Type", "application/octet-stream");
  // The full path is used only to read the file; the client is offered the bare name set in the
  // header above.
  c.File(name.path);
}

void Handlers::HandleExportConfigs(http::Context& c) {
  auto configs = DB->ListTransferConfigs();
  if (!configs) {
    JSONError(c, 500, "Failed to retrieve configurations: " + configs.error().message);
    return;
  }
  // Written before the file is served, so the entry is there even if making the temporary file
  // then fails. The second part of the target is empty because the export covers the whole list,
  // and the count tells how many entries it had.
  audit::Record(*DB, c, "export", {"configs", ""}, {{"count", configs->size()}});
  ServeExport(c, "configs", ConfigsDocument(*configs), "Failed to write configurations to file");
}

void Handlers::HandleExportJobs(http::Context& c) {
  // Asks for each job's configuration along with it, for JobsDocument to draw on.
  auto jobs = DB->ListJobs(/*with_config=*/true);
  if (!jobs) {
    JSONError(c, 500, "Failed to retrieve jobs: " + jobs.error().message);
    return;
  }
  audit::Record(*DB, c, "export", {"jobs", ""}, {{"count", jobs->size()}});
  ServeExport(c, "jobs", JobsDocument(*jobs), "Failed to write jobs to file");
}

void Handlers::HandleClearJobHistory(http::Context& c) {
  if (auto st = DB->ClearJobHistory(); !st) {
    JSONError(c, 500, "Failed to clear job history: " + st.error().message);
    return;
  }
  // Comes after the clearing, so a failed attempt leaves no entry that claims otherwise.
  audit::Record(*DB, c, "history.clear");
  JSONMessage(c, 200, "Job history cleared successfully");
}

void Handlers::HandleVacuumDatabase(http::Context& c) {
  if (auto st = DB->Vacuum(); !st) {
    JSONError(c, 500, "Failed to vacuum database: " + st.error().message);
    return;
  }
  // As with the other tools, only a vacuum that succeeded is recorded.
  audit::Record(*DB, c, "vacuum");
  JSONMessage(c, 200, "Database vacuumed successfully");
}

// Gathers the figures one by one so that a failing one does not take the page down: counts fall
// back to 0 and the database size to "Unknown". An administrator can thus still reach the backup
// and restore tools when part of the store cannot be read.
void Handlers::HandleAdminTools(http::Context& c) {
  components::AdminToolsData data;
  data.SystemUptime = getSystemUptime(*this);
  data.DatabasePath = DBPath;
  data.BackupPath = BackupDir;
  auto size = getDatabaseSize(*this);
  data.DatabaseSize = size ? *size : "Unknown";
  data.JobHistoryCount = CountOrZero(DB->CountJobHistories());
  data.ActiveJobs = CountOrZero(DB->CountEnabledJobs());
  data.TotalConfigs = CountOrZero(DB->CountTransferConfigs());
  data.TotalJobs = CountOrZero(DB->CountJobs());
  data.TotalUsers = CountOrZero(DB->CountUsers());
  const BackupInfo info = getBackupInfo(BackupDir);
  data.LastBackupTime = info.latest;
  data.BackupCount = info.count;
  data.BackupFiles = getBackupFiles(BackupDir);
  // Reads the backup directory and the history count again on its own, so its message can differ
  // from the figures above if either changes in between.
  data.MaintenanceMessage = checkMaintenanceIssues(*this);
  data.CsrfToken = SessionCsrfToken(c);
  data.Alerts = AlertDefaultsView();
  // The lambda holds `data` by reference, so it may run only while this handler is still on the
  // stack and must not be kept for later.
  RenderPage(c, "Admin Tools", [&data](components::Html& h) { components::AdminTools(h, data); });
}

// Answers with the backup list alone, without the page around it, so that it can replace the list
// on a page already shown. Just the three backup fields are filled; if BackupsList comes to need
// another one, it must be set here as well as in HandleAdminTools.
void Handlers::HandleRefreshBackups(http::Context& c) {
  components::AdminToolsData data;
  data.BackupFiles = getBackupFiles(BackupDir);
  const BackupInfo info = getBackupInfo(BackupDir);
  data.LastBackupTime = info.latest;
  data.BackupCount = info.count;
  components::Html h;
  components::BackupsList(h, data);
  c.Html(200, h.Take());
}

}  // namespace ferrix::web::handlers
