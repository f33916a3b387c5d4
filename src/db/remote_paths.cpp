#include "db/remote_paths.h"

#include <fmt/format.h>

namespace ferrix::db {

std::string SourceRemote(const TransferConfig& c) {
  return fmt::format("source_{}:{}", c.ID, c.SourcePath);
}

std::string DestinationRemote(const TransferConfig& c) {
  return fmt::format("dest_{}:{}", c.ID, c.DestinationPath);
}

std::string ArchiveRemote(const TransferConfig& c) {
  return fmt::format("source_{}:{}", c.ID, c.ArchivePath);
}

std::string RemoteFile(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

}  // namespace ferrix::db
