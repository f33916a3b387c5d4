#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "db/config_fields.h"
#include "db/rclone_config.h"
#include "db/records.h"

// What a transfer configuration may name: which local paths (and key files)
// an account may use, which tool flags it may pass, and which characters its
// values may hold. Checked when a configuration is saved and again before a
// run starts the tool, so a store edited behind the server's back or a
// symlink planted after saving gains nothing.
namespace ferrix::scheduler {

struct TransferRules {
  // The server's own directories, as configured (relative to the working
  // directory). The remote definitions folder and ./static are always added.
  std::vector<std::string> ServerDirs = {config::kDefaultDataDir, config::kDefaultBackupDir};
  // Where accounts without administrator rights may use local paths.
  std::vector<std::string> LocalRoots;
  // Flags added by the administrator to the built-in list.
  std::vector<std::string> ExtraFlags;
  // config::kEngineDaemon or config::kEngineProcess.
  std::string Engine = config::kEngineDaemon;
};

TransferRules RulesFromConfig(const config::Config& cfg);

// Where the private key uploaded for one side of a configuration is kept
// (under the data directory, mode 0600). The only path inside the server's
// directories a configuration may name, and only as its own key file.
std::string ManagedKeyPath(const TransferRules& rules, uint64_t config_id, bool source);

// The place path names once every symlink is followed, ".." and "." are
// applied, and a relative path is taken from `cwd` (itself absolute). Parts
// that do not exist yet are kept as written, so a destination made later by
// the tool resolves to where it will be made; a dangling symlink is followed
// to its target as well. Fails on a symlink loop or an unreadable component.
base::Result<std::string> ResolvePath(std::string_view path, const std::string& cwd);

// Whether an account may use `path` as a local path (or key file). `what`
// names the field in the error ("source path"). Refused for everyone: the
// server's directories and everything inside them, the working directory
// itself and every directory above any of them (a listing or move there
// would reach them). Non-administrators need the path to lie under one of
// the local roots.
base::Status CheckLocalPath(const TransferRules& rules, std::string_view what,
                            std::string_view path, bool is_admin);

// The tool flags of a configuration (split the way a run splits them):
// every flag on the built-in list or the administrator's additions, never
// one that names a file, a command, a configuration, a log, a cache or the
// remote-control interface (not even when added), each value free of control
// characters and not starting with "-" unless it is a number.
base::Status CheckRcloneFlags(std::string_view flags, const std::vector<std::string>& extra);

// The values that reach the remote definitions, checked for their kind:
// no control characters in any text field, hosts, users, ports, regions,
// endpoints, shares and domains well-formed, key files not looking like
// options.
base::Status CheckFieldValues(const db::TransferConfig& config);

// One side's part of the checks below: its values, its local path (local
// kind) and key file (SFTP), for a listing or test of that side alone.
base::Status CheckSideRules(const TransferRules& rules, const db::TransferConfig& config,
                            db::FieldSide side, bool owner_is_admin);

// Everything above for one configuration owned by an account with or
// without administrator rights; the first problem found is the error.
base::Status CheckTransferConfig(const TransferRules& rules, const db::TransferConfig& config,
                                 bool owner_is_admin);

// A file pattern the tool can read: brackets and braces matched, braces not
// nested, no control characters ("file pattern: ..." errors). Empty is the
// store's default ("*").
base::Status CheckFilePattern(std::string_view pattern);

// An output pattern whose placeholders are ${filename}, ${ext} and
// ${date:LAYOUT}, and that renders a plain file name: not empty, no "/".
base::Status CheckOutputPattern(std::string_view pattern);

// One problem of a configuration, for the form field named by its key ("" for
// none); the message starts with the field's label.
struct FieldProblem {
  std::string field;
  std::string message;
};

// Every field check for a configuration about to be saved, the form's and the
// API's alike: what CheckTransferConfig finds first, then the fields each kind
// needs (a name, known kinds, SFTP host, user and a password or key, S3 keys,
// SMB host and share, ...), ports 1-65535 (0: the default 22) and patterns
// that parse. A secret
// left empty counts when `saved` says the stored definitions keep one.
std::vector<FieldProblem> CheckConfigFields(const TransferRules& rules,
                                            const db::TransferConfig& config, bool owner_is_admin,
                                            const db::SavedSecrets& saved);

// The longest worker tag.
inline constexpr size_t kMaxWorkerTagChars = 64;

// Empty (this server) or a tag word: letters, digits, "-", "_", ".".
base::Status CheckWorkerTag(std::string_view tag);

// A local path of a configuration that runs on workers, as text: the server
// cannot follow the worker's symlinks, so it must be absolute and free of "..".
base::Status CheckWorkerPathText(std::string_view what, std::string_view path);

// Whether one side of the configuration is a local folder of a worker (the
// configuration is pinned to a worker tag): this server cannot list or test
// it, and must not look at its own disk in its place.
bool OnWorkerDisk(const db::TransferConfig& config, db::FieldSide side);

// The local paths of a configuration pinned to worker `worker`, checked
// lexically (after the checks above) against that worker's roots, for every
// account; a worker that lists no roots takes no local paths.
base::Status CheckWorkerLocalPaths(const db::TransferConfig& config,
                                   const std::vector<std::string>& roots, std::string_view worker);

// The local destination of one file of a run (destination path joined with
// the name the output pattern made), checked like the destination path; on
// a worker only as a plain name.
base::Status CheckLocalDestinationFile(const TransferRules& rules, const db::TransferConfig& config,
                                       std::string_view dest_name, bool owner_is_admin);

}  // namespace ferrix::scheduler
