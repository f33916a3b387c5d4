#pragma once

#include <string>
#include <string_view>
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

// Writes the remote definitions file of the configuration, which must still
// carry its passwords and secret keys as submitted. Non-local sides are
// created by the tool (one `config create` per remote); local sides are
// written here: a local source replaces the whole file, a local destination
// is appended. Errors: "failed to create configs directory: ...",
// "failed to create source config: ...\nOutput: ...",
// "failed to write source config: ...",
// "failed to create destination config: ...\nOutput: ...",
// "failed to open config file: ...", "failed to write destination config: ...".
// Secret values never appear in an error text.
base::Status GenerateRcloneConfig(const TransferConfig& config);

// The argument list (after the tool path) that creates one remote of kind
// `type` from the side's fields; empty for local and unknown kinds. Exposed
// for the run tests; `source` selects the Source* or Dest* fields.
std::vector<std::string> RemoteCreateArgs(const TransferConfig& config, bool source,
                                          const std::string& file_path);

// The values of the secret options (pass, key, secret_access_key, account)
// of every section of a remote definitions file; empty when it cannot be read.
std::vector<std::string> SecretsOfRemoteFile(const std::string& path);

// Tool output made safe to log or show: every occurrence of one of `secrets`
// (non-empty values) becomes "***", and so does the value in any
// "pass = ...", "key: ...", "\"secret_access_key\": \"...\"" or "account=..."
// form the tool might print.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace ferrix::db
