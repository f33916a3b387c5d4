#include "db/remote_paths.h"

#include <string_view>

#include <fmt/format.h>

#include "db/config_fields.h"

namespace ferrix::db {
namespace {

// The bucket (S3, MinIO, B2) or share (SMB) a side's path lives in: the
// tool's remotes of those kinds take it as the path's first element.
std::string_view Container(const TransferConfig& c, FieldSide side) {
  const std::string& type = side == FieldSide::kSource ? c.SourceType : c.DestinationType;
  if (type == "s3" || type == "minio" || type == "b2") {
    return side == FieldSide::kSource ? c.SourceBucket : c.DestBucket;
  }
  if (type == "smb") return side == FieldSide::kSource ? c.SourceShare : c.DestShare;
  return {};
}

// bucket/path, unless the path already begins with the bucket (how
// configurations were written before the field was used).
std::string InContainer(std::string_view container, std::string_view path) {
  if (container.empty()) return std::string(path);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest == container || (rest.starts_with(container) && rest[container.size()] == '/')) {
    return std::string(path);
  }
  if (rest.empty()) return std::string(container);
  return fmt::format("{}/{}", container, rest);
}

}  // namespace

std::string SourceRemote(const TransferConfig& c) {
  return fmt::format("source_{}:{}", c.ID,
                     InContainer(Container(c, FieldSide::kSource), c.SourcePath));
}

std::string DestinationRemote(const TransferConfig& c) {
  return fmt::format("dest_{}:{}", c.ID,
                     InContainer(Container(c, FieldSide::kDest), c.DestinationPath));
}

std::string ArchiveRemote(const TransferConfig& c) {
  return fmt::format("source_{}:{}", c.ID,
                     InContainer(Container(c, FieldSide::kSource), c.ArchivePath));
}

std::string RemoteFile(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

}  // namespace ferrix::db
