#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

// The stored records. Field names are those of the stored schema's
// records; relations are plain values that stay at their zero value (ID 0)
// unless a query loads them.
namespace ferrix::db {

// Storage kinds of a configuration side.
inline constexpr std::string_view kStorageKinds[] = {"local", "sftp",  "ftp", "smb",
                                                     "s3",    "minio", "b2"};

// Run statuses of a history row.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCompletedWithErrors = "completed_with_errors";
inline constexpr std::string_view kStatusCompletedWithArchiveError = "completed_with_archive_error";
inline constexpr std::string_view kStatusFailed = "failed";

// A job's time limit per run: 6 hours unless set, at most 7 days.
inline constexpr int64_t kDefaultTimeLimitSeconds = 6 * 60 * 60;
inline constexpr int64_t kMaxTimeLimitSeconds = 7 * 24 * 60 * 60;

// Retries of a run's failed files: at most this many, after a delay that
// doubles from the job's base (30 s unless set).
inline constexpr int64_t kMaxRetries = 10;
inline constexpr int64_t kDefaultRetryDelaySeconds = 30;
inline constexpr int64_t kMaxRetryDelaySeconds = 24 * 60 * 60;

// Outcomes of one file of a run.
inline constexpr std::string_view kFileMoved = "moved", kFileFailed = "failed",
                                  kFileSkipped = "skipped";

struct User {
  uint64_t ID = 0;
  std::string Email;
  std::string PasswordHash;
  bool IsAdmin = false;
  base::Time LastPasswordChange;
  int64_t FailedLoginAttempts = 0;
  bool AccountLocked = false;
  std::optional<base::Time> LockoutUntil;
  std::optional<base::Time> LastFailedLogin;
  std::string Theme;
  // Raised by sign-out, password change or reset and demotion: a token
  // carrying an older value is refused. Only BumpTokenVersion writes it.
  int64_t TokenVersion = 0;
  // Set by the command line's one-time passwords: until the account picks a
  // password of its own, its pages lead to the password change only.
  bool MustChangePassword = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct PasswordHistory {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  std::string PasswordHash;
  base::Time CreatedAt;
};

struct PasswordResetToken {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  ::ferrix::db::User User;  // loaded only on request
  std::string Token;        // SHA-256 digest of the mailed token, 64 lower-case hex digits
  base::Time ExpiresAt;
  bool Used = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// The fields a user sets are declared once more, with their column, form
// and JSON names, in db/config_fields.h: everything else iterates that list.
struct TransferConfig {
  uint64_t ID = 0;
  std::string Name;
  std::string SourceType;
  std::string SourcePath;
  std::string SourceHost;
  int64_t SourcePort = 0;
  std::string SourceUser;
  std::string SourcePassword;  // never stored
  std::string SourceKeyFile;
  std::string SourceBucket;
  std::string SourceRegion;
  std::string SourceAccessKey;
  std::string SourceSecretKey;  // never stored
  std::string SourceEndpoint;
  std::string SourceShare;
  std::string SourceDomain;
  bool SourcePassiveMode = false;
  std::string FilePattern;
  std::string OutputPattern;
  std::string DestinationType;
  std::string DestinationPath;
  std::string DestHost;
  int64_t DestPort = 0;
  std::string DestUser;
  std::string DestPassword;  // never stored
  std::string DestKeyFile;
  std::string DestBucket;
  std::string DestRegion;
  std::string DestAccessKey;
  std::string DestSecretKey;  // never stored
  std::string DestEndpoint;
  std::string DestShare;
  std::string DestDomain;
  bool DestPassiveMode = false;
  std::string ArchivePath;
  bool ArchiveEnabled = false;
  std::string RcloneFlags;
  // Empty: runs on this server; else on an up worker host with this tag.
  std::string WorkerTag;
  uint64_t CreatedBy = 0;
  ::ferrix::db::User User;  // loaded only on request
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct Job {
  uint64_t ID = 0;
  std::string Name;
  uint64_t ConfigID = 0;
  TransferConfig Config;  // loaded when asked for
  std::string Schedule;
  bool Enabled = false;
  std::optional<base::Time> LastRun;
  std::optional<base::Time> NextRun;
  // A run still going after this long is stopped and fails.
  int64_t TimeLimitSeconds = kDefaultTimeLimitSeconds;
  // Failed files are tried again this many times in the same run, after
  // RetryDelaySeconds, doubled for each further attempt.
  int64_t Retries = 0;
  int64_t RetryDelaySeconds = kDefaultRetryDelaySeconds;
  // Who hears of a run's end, and on which outcomes. NotifyEmails is stored
  // as a JSON list; WebhookSecret signs the webhook's body and is kept out of
  // the store, like the other secrets (data/ferrix/keys/job_<id>_webhook.secret).
  bool NotifyOnFailure = false;
  bool NotifyOnSuccess = false;
  bool NotifyOnNoFiles = false;
  bool NotifyOwner = false;
  std::vector<std::string> NotifyEmails;
  std::string WebhookURL;
  std::string WebhookSecret;  // never stored
  uint64_t CreatedBy = 0;
  ::ferrix::db::User User;  // loaded only on request
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct JobHistory {
  uint64_t ID = 0;
  uint64_t JobID = 0;
  ::ferrix::db::Job Job;  // loaded when asked for
  base::Time StartTime;
  std::optional<base::Time> EndTime;
  std::string Status;
  int64_t BytesTransferred = 0;
  int64_t FilesTransferred = 0;
  std::string ErrorMessage;
  std::string Worker;  // the worker host's name; empty for this server
};

// One administrative or security-relevant action: who (account and client
// address), what (action, the object's kind and id) and a short JSON of what
// changed, with secrets left out.
// A job as one choice of a list: its name and its configuration's ("" when
// that is gone).
struct JobName {
  uint64_t ID = 0;
  std::string Name;
  std::string ConfigName;
};

struct AuditEvent {
  uint64_t ID = 0;
  base::Time CreatedAt;
  uint64_t UserID = 0;  // 0 when nobody is signed in (a failed sign-in)
  std::string Email;
  std::string ClientIP;
  std::string Action;  // "user.create", "signin.failure", ...
  std::string ObjectKind;
  std::string ObjectID;
  std::string Details;  // JSON object text, "{}" when nothing more
};

// One listed file of a run and what became of it; written as it ends.
struct JobRunFile {
  uint64_t ID = 0;
  uint64_t JobHistoryID = 0;
  std::string SourceName, OutputName;
  int64_t Size = 0, BytesTransferred = 0;  // Size as listed
  std::string Status;                      // kFileMoved / kFileFailed / kFileSkipped
  std::string Error;                       // empty when none
  bool Archived = false;
  std::string ArchiveError;
  int64_t Attempts = 1;  // how many times the move was tried in the run
  std::optional<base::Time> StartedAt, EndedAt;
  // Place in the run's listing: records are written as files finish, several
  // at once, so their ids do not keep the listing's order.
  int64_t Position = 0;
};

struct JobRunFileCounts {
  int64_t total = 0, moved = 0, failed = 0, skipped = 0;
};

// A long-lived key for scripts. Only the SHA-256 of the key is kept; Prefix
// (the first characters after "fxk_") lets its owner tell keys apart.
struct ApiKey {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  std::string Name;
  std::string Prefix;
  std::string Digest;  // SHA-256 of the whole key, 64 lower-case hex digits
  // Made by an administrator: such a key stops when the account loses the right.
  bool AdminKey = false;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> LastUsedAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// Channels of a notification delivery.
inline constexpr std::string_view kChannelEmail = "email";
inline constexpr std::string_view kChannelWebhook = "webhook";

// One try at telling someone of a run's end: an e-mail to one address or one
// POST to a webhook. StatusCode is the receiver's HTTP status (SMTP: 250 when
// accepted), 0 when no answer came; Error is empty on success.
struct NotificationDelivery {
  uint64_t ID = 0;
  uint64_t JobHistoryID = 0;
  std::string Channel;
  std::string Target;
  base::Time SentAt;
  int64_t StatusCode = 0;
  std::string Error;
  int64_t Attempt = 1;
};

// A host whose remote-control daemon runs transfers for this server. The
// password is kept sealed (see workers/secret_box.h), never in the clear.
struct Worker {
  uint64_t ID = 0;
  std::string Name;
  std::string URL;  // https://host:port, or http:// to a loopback address
  std::string User;
  std::string PasswordSealed;  // "v1:..." or "" for none
  std::string CACert;          // PEM; empty: the system's store
  std::vector<std::string> Tags;
  std::vector<std::string> LocalRoots;  // where local paths on the worker may lie
  int64_t MaxRuns = 2;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

}  // namespace ferrix::db
