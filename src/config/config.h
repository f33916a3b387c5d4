#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrix::config {

// Where the configuration file lives, relative to the working directory. It
// never moves with a "data_dir" set inside the file.
inline constexpr char kDefaultDataDir[] = "data/ferrix";
inline constexpr char kDefaultBackupDir[] = "data/ferrix/backups";
inline constexpr char kConfigFileName[] = "config.json";

struct EmailConfig {
  bool Enabled = false;
  std::string Host = "smtp.example.com";
  int Port = 587;
  std::string Username = "user@example.com";
  std::string Password;
  std::string FromEmail = "noreply@example.com";
  std::string FromName = "Ferrix";
  std::string ReplyTo;
  bool EnableTLS = true;
  bool RequireAuth = true;
};

// The two ways of driving the transfer tool.
inline constexpr char kEngineDaemon[] = "daemon";    // one remote-control daemon per run
inline constexpr char kEngineProcess[] = "process";  // one tool process per call

struct TransferConfig {
  std::string Engine = kEngineDaemon;
  // Where accounts without administrator rights may use local paths; none
  // listed means they cannot use the local kind at all.
  std::vector<std::string> LocalRoots;
  // Flags accepted in a configuration's tool flags beyond the built-in list.
  std::vector<std::string> AllowedFlags;
  // Runs under way in the whole server; later ones wait for a turn.
  int MaxConcurrentRuns = 8;
};

// Alert routes for jobs that name none of their own (set on the admin page).
struct NotificationsConfig {
  std::vector<std::string> DefaultEmails;
  std::string DefaultWebhookURL;
  std::string DefaultWebhookSecret;
};

struct Config {
  std::string ServerAddress = ":8080";
  std::string DataDir = kDefaultDataDir;
  std::string BackupDir = kDefaultBackupDir;
  std::string JWTSecret;  // Load fills a fresh random secret before reading the file
  EmailConfig Email;
  std::string BaseURL = "http://localhost:8080";
  TransferConfig Transfer;
  // Peers whose X-Forwarded-For / X-Real-IP headers are believed.
  std::vector<std::string> TrustedProxies;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // Secure cookies behind a proxy that terminates TLS (implied by TLS).
  bool CookieSecure = false;
  int MaxConnections = 4096;
  int MaxConnectionsPerClient = 256;
  // Bearer token of GET /metrics; empty turns the route off.
  std::string MetricsToken;
  // "text" (the classic lines) or "json" (one object per line).
  std::string LogFormat = "text";
  // Audit events older than this many days are pruned daily.
  int AuditRetentionDays = 365;
  // How often each worker host is asked whether it is up.
  int WorkersPollSeconds = 15;
  NotificationsConfig Notifications;
};

// Reads data/ferrix/config.json over the defaults, creates the data directory
// and writes the file with the defaults when it is missing.
base::Result<std::shared_ptr<Config>> Load();

// The same with every relative path (the file's location and the data
// directory) taken relative to root instead of the working directory; the
// returned record holds the values as written, not joined with root.
base::Result<std::shared_ptr<Config>> Load(const std::string& root);

// The same for a configuration file elsewhere (ferrix --config PATH): the
// defaults are written there when it is missing; relative paths inside it
// stay relative to the working directory.
base::Result<std::shared_ptr<Config>> LoadFile(const std::string& path);

// Decodes JSON text over the values already in config (keys of any letter
// case, null keeps a value, unknown keys ignored, a wrongly typed value is an
// error and leaves config partly filled).
base::Status DecodeJson(std::string_view text, Config& config);

// The file text written for a missing file: two-space indent, keys in field
// order, "reply_to" left out while empty, no trailing newline.
std::string EncodeJson(const Config& config);

// Replaces the "notifications" section of the configuration file under root
// (written with the defaults first when missing), keeping every other key as
// the file has it. The file is replaced whole (0600), never left half written.
base::Status SaveNotifications(const std::string& root, const NotificationsConfig& n);

// 32 random bytes from OpenSSL as 64 lower-case hex digits.
base::Result<std::string> GenerateSecret();

}  // namespace ferrix::config
