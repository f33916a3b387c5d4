/*
 * Checks that the remote strings for source, archive and destination put the bucket or share first
 * exactly when the side's type uses one and the path does not already start with it. Each case
 * runs one type, container and path through all three functions and compares against a single
 * expected string.
 */
#include "db/remote_paths.h"

#include <gtest/gtest.h>

namespace ferrix::db {
namespace {

TEST(RemotePaths, BucketOrShareFirstUnlessThePathHasIt) {
  struct {
    std::string type, container, path, want;
  } cases[] = {
      {"s3", "data", "incoming", "source_7:data/incoming"},
      {"s3", "data", "/incoming/x", "source_7:data/incoming/x"},
      {"s3", "data", "", "source_7:data"},
      {"s3", "data", "/", "source_7:data"},
      // Stored configurations whose path carries the bucket keep working.
      {"s3", "data", "data/incoming", "source_7:data/incoming"},
      {"s3", "data", "/data", "source_7:/data"},
      {"s3", "data", "database/x", "source_7:data/database/x"},
      {"minio", "m", "a", "source_7:m/a"},
      {"b2", "b", "a", "source_7:b/a"},
      {"smb", "share", "drop", "source_7:share/drop"},
      {"smb", "share", "share/drop", "source_7:share/drop"},
      {"s3", "", "data/x", "source_7:data/x"},
      // Kinds without a bucket or share ignore a value left from another kind.
      {"sftp", "share", "drop", "source_7:drop"},
      {"local", "data", "/srv/in", "source_7:/srv/in"},
  };
  for (const auto& c : cases) {
    TransferConfig config;
    config.ID = 7;
    config.SourceType = c.type;
    // Both fields get the same value, so the type alone decides whether it is used.
    config.SourceBucket = config.SourceShare = c.container;
    config.SourcePath = c.path;
    EXPECT_EQ(SourceRemote(config), c.want) << c.type << " " << c.path;
    config.ArchivePath = c.path;
    EXPECT_EQ(ArchiveRemote(config), c.want) << c.type << " " << c.path;
    config.DestinationType = c.type;
    config.DestBucket = config.DestShare = c.container;
    config.DestinationPath = c.path;
    // "source_7:" is 9 characters long, so "source_7:data/incoming" becomes
    // "dest_7:data/incoming".
    EXPECT_EQ(DestinationRemote(config), "dest_7:" + c.want.substr(9)) << c.type << " " << c.path;
  }
}

}  // namespace
}  // namespace ferrix::db
