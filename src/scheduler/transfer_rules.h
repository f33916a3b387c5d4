#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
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

// Everything above for one configuration owned by an account with or
// without administrator rights; the first problem found is the error.
base::Status CheckTransferConfig(const TransferRules& rules, const db::TransferConfig& config,
                                 bool owner_is_admin);

// The local destination of one file of a run (destination path joined with
// the name the output pattern made), checked like the destination path.
base::Status CheckLocalDestinationFile(const TransferRules& rules, const db::TransferConfig& config,
                                       std::string_view dest_name, bool owner_is_admin);

}  // namespace ferrix::scheduler
