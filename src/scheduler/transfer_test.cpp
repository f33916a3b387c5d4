// Job runs through the real transfer tool against real servers on loopback
// (tests/peers): remote definitions written by Ferrix, files moved,
// renamed, archived, and the history row closed.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "scheduler/output_pattern.h"
#include "scheduler/run_test_util.h"
#include "scheduler/scheduler.h"

namespace ferrix::scheduler {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using namespace ::ferrix::scheduler::testing;

using Peer = std::map<std::string, std::string>;

constexpr char kPattern[] = "${date:2006}/${filename}_moved${ext}";

bool NeedsRoot(const std::string& kind) { return kind == "ftp" || kind == "smb"; }

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path() / "ferrix.db");
    ASSERT_TRUE(store_);
    AddOwner(*store_);
    std::filesystem::create_directories(state_);
  }
  void TearDown() override {
    if (sched_) sched_->Stop();
    base::RunCombined({(PeersDir() / "stop").string(), state_.string()});
  }

  const Peer& StartPeer(const std::string& kind) {
    auto it = peers_.find(kind);
    if (it != peers_.end()) return it->second;
    std::vector<std::string> argv{(PeersDir() / kind).string(), state_.string()};
    if (kind == "s3") argv.insert(argv.end(), {"srcbucket", "dstbucket"});
    if (kind == "smb") argv.push_back("share");
    base::ProcessResult r = base::RunCombined(argv);
    EXPECT_TRUE(r.ok()) << kind << ": " << r.output;
    Peer peer;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) peer[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (kind == "s3") proxy_.emplace("HTTP_PROXY", peer["S3_PROXY"]);
    return peers_[kind] = peer;
  }

  // Points one side of config_ at a peer of the kind; returns the path of the
  // side's directory as the remote sees it. `bad_password` breaks the sign-in.
  std::string UseSide(bool source, const std::string& kind, const std::string& dir_name,
                      bool bad_password = false) {
    db::TransferConfig& c = config_;
    std::string& type = source ? c.SourceType : c.DestinationType;
    std::string& host = source ? c.SourceHost : c.DestHost;
    int64_t& port = source ? c.SourcePort : c.DestPort;
    std::string& user = source ? c.SourceUser : c.DestUser;
    std::string& pass = source ? c.SourcePassword : c.DestPassword;
    std::string& access = source ? c.SourceAccessKey : c.DestAccessKey;
    std::string& secret = source ? c.SourceSecretKey : c.DestSecretKey;
    std::string& region = source ? c.SourceRegion : c.DestRegion;
    std::string& endpoint = source ? c.SourceEndpoint : c.DestEndpoint;
    std::string& bucket = source ? c.SourceBucket : c.DestBucket;
    std::string& share = source ? c.SourceShare : c.DestShare;
    bool& passive = source ? c.SourcePassiveMode : c.DestPassiveMode;
    type = kind;
    const std::string wrong = bad_password ? "-wrong" : "";
    if (kind == "local") {
      std::filesystem::create_directories(dir_.path() / dir_name);
      return (dir_.path() / dir_name).string();
    }
    if (kind == "sftp") {
      const Peer& p = StartPeer("sftp");
      host = p.at("SFTP_HOST"), port = std::stoll(p.at("SFTP_PORT"));
      user = p.at("SFTP_USER"), pass = p.at("SFTP_PASS") + wrong;
      return dir_name;
    }
    if (kind == "ftp") {
      const Peer& p = StartPeer("ftp");
      host = p.at("FTP_HOST"), user = p.at("FTP_USER"), pass = p.at("FTP_PASS") + wrong;
      passive = true;
      return dir_name;
    }
    if (kind == "smb") {
      const Peer& p = StartPeer("smb");
      host = p.at("SMB_HOST"), user = p.at("SMB_USER"), pass = p.at("SMB_PASS") + wrong;
      share = p.at("SMB_SHARE");
      return share + "/" + dir_name;
    }
    // s3 and minio: one S3 server, the bucket first in the path.
    const Peer& p = StartPeer("s3");
    // The server does not check version 4 signatures, so a wrong secret key
    // would pass; a wrong key id does not.
    access = p.at("S3_ACCESS_KEY") + wrong, secret = p.at("S3_SECRET_KEY");
    bucket = source ? "srcbucket" : "dstbucket";
    if (kind == "s3") {
      region = p.at("S3_REGION"), endpoint = p.at("S3_VHOST_ENDPOINT");
    } else {
      endpoint = p.at("S3_ENDPOINT");
    }
    return bucket + "/" + dir_name;
  }

  // The real tool against the configuration's remote definitions.
  std::string Tool(std::vector<std::string> args, bool expect_ok = true) {
    args.insert(args.begin(), {"rclone", "--config", db::GetConfigRclonePath(config_)});
    base::ProcessResult r = base::RunCombined(args);
    if (expect_ok) {
      EXPECT_TRUE(r.ok()) << r.output;
    }
    return r.output;
  }

  std::vector<std::string> ListRecursive(const std::string& remote) {
    std::vector<std::string> files;
    std::istringstream in(Tool({"lsf", "-R", "--files-only", remote}));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) files.push_back(line);
    }
    return files;
  }

  // Stores config_ and its remote definitions, and a job.
  uint64_t Store() {
    EXPECT_TRUE(store_->CreateTransferConfig(config_));
    auto st = db::GenerateRcloneConfig(config_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    db::Job job = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
    sched_ = New(store_);
    return job.ID;
  }

  db::JobHistory RunJob(uint64_t job_id, std::string* log) {
    ::testing::internal::CaptureStdout();
    sched_->executeJob(job_id);
    *log = ::testing::internal::GetCapturedStdout();
    auto runs = Runs(*store_);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? db::JobHistory{} : runs.back();
  }

  ScopedEnv no_ca_bundle_{"AWS_CA_BUNDLE", std::nullopt};
  ScopedEnv real_tool_{"RCLONE_PATH", std::nullopt};
  TempWorkDir dir_;
  std::filesystem::path state_ = dir_.path() / "peers";
  std::shared_ptr<db::DB> store_;
  std::map<std::string, Peer> peers_;
  std::optional<ScopedEnv> proxy_;
  db::TransferConfig config_ = [] {
    db::TransferConfig c;
    c.Name = "transfer";
    c.CreatedBy = 1;
    return c;
  }();
  std::shared_ptr<Scheduler> sched_;
};

struct KindPair {
  std::string source;
  std::string dest;
};

void PrintTo(const KindPair& p, std::ostream* os) { *os << p.source << " to " << p.dest; }

std::string PairName(const ::testing::TestParamInfo<KindPair>& info) {
  return info.param.source + "_to_" + info.param.dest;
}

class TransferPairTest : public TransferTest, public ::testing::WithParamInterface<KindPair> {};

// Two matching files and one that the include filter leaves alone; renamed
// into a dated subdirectory at the destination, archived on the source.
TEST_P(TransferPairTest, MovesRenamesAndArchives) {
  const KindPair& pair = GetParam();
  if ((NeedsRoot(pair.source) || NeedsRoot(pair.dest)) && ::geteuid() != 0) {
    GTEST_SKIP() << "the ftp and smb test servers need root for their standard ports";
  }
  std::string src = UseSide(true, pair.source, "in");
  std::string dst = UseSide(false, pair.dest, "out");
  config_.SourcePath = src;
  config_.DestinationPath = dst;
  config_.FilePattern = "*.{txt,csv}";
  config_.OutputPattern = kPattern;
  config_.ArchiveEnabled = true;
  config_.ArchivePath = pair.source == "local" ? (dir_.path() / "archive").string()
                        : pair.source == "s3" || pair.source == "minio" ? "srcbucket/archive"
                        : pair.source == "smb"                          ? "share/archive"
                                                                        : "archive";
  // A subdirectory with a matching file stays where it is.
  const std::map<std::string, std::string> files = {{"a.txt", "alpha\n"},
                                                    {"b.csv", "bravo,1\n"},
                                                    {"skip.log", "left alone\n"},
                                                    {"sub/c.txt", "nested\n"}};
  uint64_t id = Store();

  // Seed the source through the tool itself (for local, that is the disk).
  for (const auto& [name, body] : files) {
    WriteFile(dir_.path() / "seed" / name, body);
    Tool({"copyto", (dir_.path() / "seed" / name).string(),
          fmt::format("source_{}:{}/{}", config_.ID, src, name)});
  }

  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << "\n" << log;
  EXPECT_EQ(run.FilesTransferred, 2);
  EXPECT_EQ(run.ErrorMessage, "");
  EXPECT_TRUE(run.EndTime.has_value());

  const std::string dest_remote = fmt::format("dest_{}:{}", config_.ID, dst);
  const std::string a_name = ProcessOutputPattern(kPattern, "a.txt");
  const std::string b_name = ProcessOutputPattern(kPattern, "b.csv");
  EXPECT_THAT(ListRecursive(dest_remote), UnorderedElementsAreArray({a_name, b_name}));
  EXPECT_EQ(Tool({"cat", dest_remote + "/" + a_name}), "alpha\n");
  EXPECT_EQ(Tool({"cat", dest_remote + "/" + b_name}), "bravo,1\n");

  const std::string source_remote = fmt::format("source_{}:{}", config_.ID, src);
  EXPECT_THAT(ListRecursive(source_remote), UnorderedElementsAreArray({"skip.log", "sub/c.txt"}));
  const std::string archive_remote = fmt::format("source_{}:{}", config_.ID, config_.ArchivePath);
  EXPECT_THAT(ListRecursive(archive_remote), UnorderedElementsAreArray({"a.txt", "b.csv"}));
  EXPECT_EQ(Tool({"cat", archive_remote + "/b.csv"}), "bravo,1\n");

  // Where the servers keep files on disk, the disk agrees.
  if (pair.dest == "local") {
    EXPECT_EQ(ReadFile(std::filesystem::path(dst) / a_name), "alpha\n");
  } else if (pair.dest == "sftp") {
    EXPECT_EQ(ReadFile(std::filesystem::path(peers_["sftp"]["SFTP_ROOT"]) / "out" / a_name),
              "alpha\n");
  } else if (pair.dest == "ftp") {
    EXPECT_EQ(ReadFile(std::filesystem::path(peers_["ftp"]["FTP_ROOT"]) / "out" / b_name),
              "bravo,1\n");
  } else if (pair.dest == "smb") {
    EXPECT_EQ(ReadFile(std::filesystem::path(peers_["smb"]["SMB_ROOT"]) / "out" / a_name),
              "alpha\n");
  }
  if (pair.source == "local") {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(src) / "a.txt"));
    EXPECT_EQ(ReadFile(dir_.path() / "archive" / "a.txt"), "alpha\n");
  }

  // The next run finds nothing left to move.
  ASSERT_TRUE(store_->ClearJobHistory());
  run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed") << log;
  EXPECT_EQ(run.FilesTransferred, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransferPairTest,
                         ::testing::Values(KindPair{"local", "local"}, KindPair{"local", "sftp"},
                                           KindPair{"local", "ftp"}, KindPair{"local", "s3"},
                                           KindPair{"local", "minio"}, KindPair{"local", "smb"},
                                           KindPair{"sftp", "local"}, KindPair{"s3", "local"},
                                           KindPair{"ftp", "minio"}, KindPair{"smb", "sftp"},
                                           KindPair{"minio", "s3"}),
                         PairName);

// A wrong password on the source: the size check fails and the row says why.
TEST_F(TransferTest, WrongSourcePasswordFailsTheRun) {
  config_.SourcePath = UseSide(true, "sftp", "in", /*bad_password=*/true);
  config_.DestinationPath = UseSide(false, "local", "out");
  config_.RcloneFlags = "--retries 1";
  uint64_t id = Store();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.FilesTransferred, 0);
  EXPECT_THAT(run.ErrorMessage, ::testing::StartsWith("Size Check Error: exit status 1\nOutput: "));
  EXPECT_THAT(run.ErrorMessage, HasSubstr("unable to authenticate"));
  EXPECT_TRUE(run.EndTime.has_value());
  EXPECT_THAT(log, HasSubstr("Error running rclone size: exit status 1\n"));
  // No secret of the remote definitions shows.
  for (const std::string& secret : db::SecretsOfRemoteFile(db::GetConfigRclonePath(config_))) {
    EXPECT_THAT(run.ErrorMessage, ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
  }
}

// A wrong key on the destination: every transfer fails, and every file
// stays in the source.
TEST_F(TransferTest, WrongDestinationPasswordKeepsFilesInTheSource) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "s3", "out", /*bad_password=*/true);
  config_.RcloneFlags = "--retries 1 --low-level-retries 1";
  config_.ArchiveEnabled = true;
  config_.ArchivePath = (dir_.path() / "archive").string();
  WriteFile(std::filesystem::path(config_.SourcePath) / "a.txt", "alpha\n");
  WriteFile(std::filesystem::path(config_.SourcePath) / "b.txt", "bravo\n");
  uint64_t id = Store();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed_with_archive_error") << log;
  EXPECT_EQ(run.FilesTransferred, 0);
  EXPECT_EQ(
      run.ErrorMessage,
      "Transfer completed with 2 errors:\nFile a.txt: exit status 1\nFile b.txt: exit status 1");
  EXPECT_THAT(log, HasSubstr("status code: 403"));
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "b.txt"), "bravo\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "archive"));
}

}  // namespace
}  // namespace ferrix::scheduler
