#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "components/alert_defaults.h"
#include "components/html.h"

namespace ferrix::components {

// One row of the backup list.
struct BackupFile {
  std::string Name;  // base name
  std::string Size;  // size text
  base::Time ModTime;
};

// The administration page and its backup list.
struct AdminToolsData {
  int64_t JobHistoryCount = 0;
  std::string DatabaseSize;
  std::optional<base::Time> LastBackupTime;
  int64_t BackupCount = 0;
  std::string SystemUptime;
  int64_t ActiveJobs = 0;
  int64_t TotalConfigs = 0;
  int64_t TotalJobs = 0;
  int64_t TotalUsers = 0;
  std::string DatabasePath;
  std::string BackupPath;
  std::string MaintenanceMessage;       // "" when there is nothing to recommend
  std::vector<BackupFile> BackupFiles;  // newest first
  std::string CsrfToken;                // the restore upload's hidden field
  AlertDefaultsData Alerts;
};

// The page content (rendered inside the page shell).
void AdminTools(Html& h, const AdminToolsData& data);
// The "Available Backups" card; reads only BackupFiles. Served alone to
// refresh "#backups-container".
void BackupsList(Html& h, const AdminToolsData& data);

// A hidden confirmation dialog. With a form id the confirm button submits
// that form (its own htmx request) and hides the dialog; without one it only
// hides the dialog and carries hx-target=targetAction.
void Dialog(Html& h, std::string_view id, std::string_view title, std::string_view message,
            std::string_view confirmClass, std::string_view confirmText, std::string_view formId,
            std::string_view targetAction);
// A hidden confirmation dialog for one backup: action "restore" posts to the
// restore by name, "delete" deletes it and removes the table row on success;
// any other action offers only "Cancel".
void BackupActionDialog(Html& h, std::string_view id, std::string_view title,
                        std::string_view message, std::string_view confirmText,
                        std::string_view action, std::string_view backupName);

}  // namespace ferrix::components
