#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/records.h"

// Remote definitions for the transfer tool: one file per configuration holding
// the remotes source_<id> and dest_<id>.
namespace ferrix::db {

// "configs/config_<id>.conf", relative to the working directory. No file access.
std::string GetConfigRclonePath(const TransferConfig& config);

// The transfer tool: $RCLONE_PATH when set and not empty, else "rclone".
// Read anew on every call.
std::string RclonePath();

// What an empty password or secret key of a side means when the file is
// written again.
enum class EmptySecrets {
  kEmpty,  // empty (a new configuration)
  // The value the current file holds for the same remote kind (an update:
  // the pages and the API never show a secret, so leaving it empty keeps it).
  kKeepSaved,
};

// Writes the remote definitions file of the configuration, which must still
// carry its passwords and secret keys as submitted, in the format and with
// the options the tool reads. The whole file is replaced atomically (mode
// 0600, directory 0700); no secret and no value of the configuration is ever
// on a command line: passwords are obscured by `rclone obscure -` reading
// them on standard input. Kinds that are not exact names of a remote kind are
// local. Errors: "failed to create configs directory: ...",
// "failed to create source config: ...", "failed to create destination
// config: ..." (a value the file cannot hold, a failing tool),
// "failed to write remote definitions: ...". On error the previous file
// stays as it was. Secret values never appear in an error text.
base::Status GenerateRcloneConfig(const TransferConfig& config,
                                  EmptySecrets empty = EmptySecrets::kEmpty);

// The configuration's remote definitions (the same sections and names as
// GenerateRcloneConfig writes) in a file of their own, for a connection test,
// a listing or a preview from values not yet saved: created 0600 under a
// random name in the remote definitions folder, removed when the value goes.
class TemporaryRemotes {
 public:
  static base::Result<TemporaryRemotes> Write(const TransferConfig& config, EmptySecrets empty);
  TemporaryRemotes(TemporaryRemotes&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryRemotes& operator=(TemporaryRemotes&&) = delete;
  ~TemporaryRemotes();
  const std::string& path() const { return path_; }

 private:
  TemporaryRemotes() = default;
  std::string path_;
};

// Which secrets the saved remote definitions of configuration config.ID hold
// for the kinds config now names: what an update leaving them empty keeps.
struct SavedSecrets {
  bool source_password = false, source_secret_key = false;
  bool dest_password = false, dest_secret_key = false;
};
SavedSecrets SavedSecretsOf(const TransferConfig& config);

// The check GenerateRcloneConfig makes of every value before it writes
// anything, with the same error texts: for refusing bad input before the
// configuration is stored.
base::Status CheckRemoteValues(const TransferConfig& config);

// Removes the remote definitions file of configuration `id`, a temporary
// file a failed write may have left beside it, and its uploaded key files
// (keys_dir/config_<id>_*.key). Files that do not exist are fine.
base::Status RemoveRemoteDefinitions(uint64_t id, const std::string& keys_dir);

// The sections of a remote definitions file as the tool reads them: name,
// then its options in file order (quoting undone). Empty when unreadable.
struct RemoteSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
};
std::vector<RemoteSection> ReadRemoteFile(const std::string& path);

// The values of the secret options (pass, key, secret_access_key, account)
// of every section of a remote definitions file; empty when it cannot be read.
std::vector<std::string> SecretsOfRemoteFile(const std::string& path);

// Tool output made safe to log or show: each of `secrets` (non-empty values)
// becomes "***" wherever it stands as a token of its own (not glued to the
// letters or digits of a word), and a secret of 8 bytes or more wherever it
// occurs; so does the value in any
// "pass = ...", "key: ...", "\"secret_access_key\": \"...\"" or "account=..."
// form the tool might print.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace ferrix::db
