#pragma once

#include <string>

#include "db/records.h"

// Where a configuration's three folders are, in the tool's "remote:path"
// form, through the remotes its definitions file names source_<id> and
// dest_<id>. Every tool call of a run, a test or a preview goes through these.
namespace ferrix::db {

std::string SourceRemote(const TransferConfig& config);
std::string DestinationRemote(const TransferConfig& config);
// The archive folder sits on the source's remote.
std::string ArchiveRemote(const TransferConfig& config);

// `folder` (one of the above) joined with a file name.
std::string RemoteFile(const std::string& folder, const std::string& name);

}  // namespace ferrix::db
