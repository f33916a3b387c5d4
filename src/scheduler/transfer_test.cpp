// Job runs through the real transfer tool against real servers on loopback
// (tests/peers), in both engines: remote definitions written by Ferrix, files
// moved, renamed, archived, a record of every file, and the history row
// closed; also the collision and equal-time cases, cancel, retries and the
// faults of the tool itself.

#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "config/config.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "scheduler/live_runs.h"
#include "scheduler/output_pattern.h"
#include "scheduler/run_test_util.h"
#include "scheduler/scheduler.h"

namespace ferrix::scheduler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace ::ferrix::scheduler::testing;

using Peer = std::map<std::string, std::string>;

// The pattern yields both a new folder and a new name: a.txt becomes a_moved.txt inside a folder
// named by the year. One run therefore covers creating directories at the destination as well as
// renaming.
constexpr char kPattern[] = "${date:2006}/${filename}_moved${ext}";

bool NeedsRoot(const std::string& kind) { return kind == "ftp" || kind == "smb"; }

// A test works in a fixed order. UseSide() fills one side of config_ and starts its server,
// Store() writes the configuration, its remote definitions and a job, and RunJob() or StartRun()
// runs it. Tool() and ListRecursive() then look at the remotes through the same definitions, so
// they work only after Store().
class TransferTest : public ::testing::Test {
 protected:
  // The engine of the runs; each test of the table sets it.
  std::string engine_ = config::kEngineDaemon;

  void SetUp() override {
    store_ = OpenStore(dir_.path() / "ferrix.db");
    ASSERT_TRUE(store_);
    AddOwner(*store_);
    std::filesystem::create_directories(state_);
  }
  void TearDown() override {
    // The scheduler stops before the servers do, so no run loses its peer during teardown. It is
    // null when a test is skipped before Store().
    if (sched_) sched_->Stop();
    base::RunCombined({(PeersDir() / "stop").string(), state_.string()});
  }

  // Starts a server at most once per test and keeps what it printed. Both sides of a transfer may
  // use the same kind and then share one server. The returned reference stays valid when other
  // kinds are added, because std::map does not move its elements.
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
      // Only the first equals sign splits the line, so a value may contain more of them: A=b=c
      // gives key A and value b=c. Lines without one are passed over.
      size_t eq = line.find('=');
      if (eq != std::string::npos) peer[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The proxy address is known only once the server has printed it. The setting is held in
    // proxy_ so that it lasts for the rest of the test and reaches the transfer tool through the
    // inherited environment.
    if (kind == "s3") proxy_.emplace("HTTP_PROXY", peer["S3_PROXY"]);
    return peers_[kind] = peer;
  }

  // Points one side of config_ at a peer of the kind; returns the path of the
  // side's directory as the remote sees it. `bad_password` breaks the sign-in.
  std::string UseSide(bool source, const std::string& kind, const std::string& dir_name,
                      bool bad_password = false) {
    // The references pick the source or destination fields once, so the branches below are written
    // for both sides. They point into config_, and every assignment through them changes it
    // directly.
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
    // The suffix is added to the credential that the server checks, which makes the sign-in fail
    // while host, port and path stay correct. Local directories have no sign-in, so the flag has
    // no effect on them.
    const std::string wrong = bad_password ? "-wrong" : "";
    if (kind == "local") {
      std::filesystem::create_directories(dir_.path() / dir_name);
      return (dir_.path() / dir_name).string();
    }
    if (kind == "sftp") {
      const Peer& p = StartPeer("sftp");
      // at() throws when the server did not print the key, so a failed start ends the test here
      // instead of running a job with an empty host.
      host = p.at("SFTP_HOST"), port = std::stoll(p.at("SFTP_PORT"));
      user = p.at("SFTP_USER"), pass = p.at("SFTP_PASS") + wrong;
      return dir_name;
    }
    if (kind == "ftp") {
      const Peer& p = StartPeer("ftp");
      // No port is set here or for smb: these two servers listen on their standard ports, which is
      // what NeedsRoot() guards.
      host = p.at("FTP_HOST"), user = p.at("FTP_USER"), pass = p.at("FTP_PASS") + wrong;
      passive = true;
      return dir_name;
    }
    if (kind == "smb") {
      const Peer& p = StartPeer("smb");
      host = p.at("SMB_HOST"), user = p.at("SMB_USER"), pass = p.at("SMB_PASS") + wrong;
      share = p.at("SMB_SHARE");
      // An smb remote is addressed with the share as the first part of the path, so the directory
      // in becomes share/in.
      return share + "/" + dir_name;
    }
    // s3 and minio: one S3 server, the bucket first in the path.
    const Peer& p = StartPeer("s3");
    // The server does not check version 4 signatures, so a wrong secret key
    // would pass; a wrong key id does not.
    access = p.at("S3_ACCESS_KEY") + wrong, secret = p.at("S3_SECRET_KEY");
    // These names must match the two buckets that StartPeer() asks the server to create. Source
    // and destination stay apart even when both sides use this one server.
    bucket = source ? "srcbucket" : "dstbucket";
    // The two kinds differ in how they address the server: s3 gets a region and the virtual-host
    // endpoint, minio only the plain endpoint.
    if (kind == "s3") {
      region = p.at("S3_REGION"), endpoint = p.at("S3_VHOST_ENDPOINT");
    } else {
      endpoint = p.at("S3_ENDPOINT");
    }
    return bucket + "/" + dir_name;
  }

  // The real tool against the configuration's remote definitions.
  std::string Tool(std::vector<std::string> args, bool expect_ok = true) {
    // The program and its configuration file go in front of the caller's arguments, so {"cat", x}
    // runs as rclone --config FILE cat x.
    args.insert(args.begin(), {"rclone", "--config", db::GetConfigRclonePath(config_)});
    base::ProcessResult r = base::RunCombined(args);
    if (expect_ok) {
      EXPECT_TRUE(r.ok()) << r.output;
    }
    return r.output;
  }

  // Paths come back relative to the given remote, so a nested file reads sub/c.txt. Directories
  // are left out, which means an empty folder remaining after a move does not disturb a
  // comparison.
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
    // The insert comes first because it fills in config_.ID. The job refers to that ID, and the
    // remotes are named after it, as in source_1: and dest_1:.
    EXPECT_TRUE(store_->CreateTransferConfig(config_));
    auto st = db::GenerateRcloneConfig(config_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    // The schedule is midnight on 1 January, so it stays out of the way while the tests start
    // their runs by hand.
    db::Job job = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
    TransferRules rules;
    rules.Engine = engine_;
    // The engine goes into the rules here, so engine_ has to be set before Store(). A test that
    // calls Store() again, once per pass of a loop, gets a new scheduler each time.
    sched_ = New(store_, rules);
    return job.ID;
  }

  // Runs the job on the calling thread and returns its history row once it is over, with the
  // captured standard output in log. Tests that must act during a run use StartRun() and
  // WaitForEnd() instead.
  db::JobHistory RunJob(uint64_t job_id, std::string* log) {
    ::testing::internal::CaptureStdout();
    sched_->executeJob(job_id);
    *log = ::testing::internal::GetCapturedStdout();
    // Exactly one row is expected, so a test that runs more than one job clears the history in
    // between. Without a row the caller gets an empty record, whose fields then fail its checks.
    auto runs = Runs(*store_);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? db::JobHistory{} : runs.back();
  }

  std::vector<db::JobRunFile> Files(uint64_t history_id) {
    auto files = store_->ListJobRunFiles(history_id, 0, 1000);
    EXPECT_TRUE(files) << (files ? "" : files.error().message);
    return files ? *files : std::vector<db::JobRunFile>{};
  }

  // Daemons of the tool that read this test's remote definitions.
  std::vector<pid_t> Daemons() {
    // A command line shows the path just as it was passed, so a daemon is looked for under both
    // the absolute and the relative form.
    const std::string conf = std::filesystem::absolute(db::GetConfigRclonePath(config_)).string();
    const std::string rel = db::GetConfigRclonePath(config_);
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the entries of /proc whose names are all digits are processes; the name is the
      // process ID.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile(entry.path() / "cmdline");
      std::vector<std::string> args;
      size_t start = 0;
      // The kernel ends each argument in cmdline with a zero byte, so the text is cut there and
      // not at spaces, which may be part of a path. Kernel threads have an empty command line,
      // give no arguments and drop out at the size check below.
      for (size_t i = 0; i < cmdline.size(); ++i) {
        if (cmdline[i] == '\0') {
          args.push_back(cmdline.substr(start, i - start));
          start = i + 1;
        }
      }
      // The first argument is the program and the second its subcommand. This keeps the
      // short-lived calls made by Tool() out of the result, although they name the same
      // configuration file.
      if (args.size() < 2 || args[1] != "rcd") continue;
      // A relative path names this test's file only from this test's directory.
      std::error_code ec;
      // If the process has ended or its link may not be read, the error code takes the failure and
      // the empty path does not equal dir_. The scan goes on instead of throwing.
      const bool here = std::filesystem::read_symlink(entry.path() / "cwd", ec) == dir_.path();
      // The bound leaves room for the value after the flag, so a --config in last place is not
      // read past the end.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--config" && (args[i + 1] == conf || (here && args[i + 1] == rel))) {
          pids.push_back(std::stoi(name));
        }
      }
    }
    return pids;
  }

  uint64_t StartRun(uint64_t job_id) { return StartRunOf(*sched_, job_id); }
  db::JobHistory WaitForEnd(uint64_t history_id) { return WaitForRunEnd(*store_, history_id); }

  // The two environment settings are declared first, so they are in force before the other members
  // are built and go away after those are destroyed.
  ScopedEnv no_ca_bundle_{"AWS_CA_BUNDLE", std::nullopt};
  ScopedEnv real_tool_{"RCLONE_PATH", std::nullopt};
  TempWorkDir dir_;
  // Built from dir_, so it has to be declared after it.
  std::filesystem::path state_ = dir_.path() / "peers";
  std::shared_ptr<db::DB> store_;
  std::map<std::string, Peer> peers_;
  std::optional<ScopedEnv> proxy_;
  // A test that resets config_ to an empty value loses these defaults and must set the name and
  // the owner again.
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

// GoogleTest finds this by argument type and uses it when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const KindPair& p, std::ostream* os) { *os << p.source << " to " << p.dest; }

// Builds names such as local_to_sftp_ followed by the engine. GoogleTest requires the names of a
// suite to be unique and made of letters, digits and underscores, so the engine has to be part of
// them: each pair appears once per engine.
std::string PairName(const ::testing::TestParamInfo<std::tuple<KindPair, std::string>>& info) {
  const KindPair& p = std::get<0>(info.param);
  return p.source + "_to_" + p.dest + "_" + std::get<1>(info.param);
}

// Both parameterised suites take their engines from here, so an engine added to the list runs
// through the whole table of pairs and all the engine tests.
const auto kEngines =
    ::testing::Values(std::string(config::kEngineDaemon), std::string(config::kEngineProcess));

class TransferPairTest : public TransferTest,
                         public ::testing::WithParamInterface<std::tuple<KindPair, std::string>> {
 protected:
  // The base class sets up first and the engine follows, still ahead of Store(), which copies it
  // into the scheduler's rules.
  void SetUp() override {
    TransferTest::SetUp();
    engine_ = std::get<1>(GetParam());
  }
};

// Two matching files and one that the include filter leaves alone; renamed
// into a dated subdirectory at the destination, archived on the source.
TEST_P(TransferPairTest, MovesRenamesAndArchives) {
  const KindPair& pair = std::get<0>(GetParam());
  // The check stands before UseSide(), so a skipped test starts no server. The scheduler does not
  // exist yet either, which TearDown() allows for.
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
  // The archive lies on the source remote but beside the in directory, not inside it, so archived
  // files are not picked up by the next run. On s3, minio and smb the path must start with the
  // bucket or share, like the source path itself.
  config_.ArchivePath = pair.source == "local" ? (dir_.path() / "archive").string()
                        : pair.source == "s3" || pair.source == "minio" ? "srcbucket/archive"
                        : pair.source == "smb"                          ? "share/archive"
                                                                        : "archive";
  // A subdirectory with a matching file stays where it is.
  const std::map<std::string, std::string> files = {{"a.txt", "alpha\n"},
                                                    {"b.csv", "bravo,1\n"},
                                                    {"skip.log", "left alone\n"},
                                                    {"sub/c.txt", "nested\n"}};
  // Seeding needs the remote definitions and the ID in their names, so the configuration is stored
  // before any file is put in the source.
  uint64_t id = Store();

  // Seed the source through the tool itself (for local, that is the disk).
  for (const auto& [name, body] : files) {
    WriteFile(dir_.path() / "seed" / name, body);
    // copyto takes the full name of the target file, where copy would treat it as a directory.
    // With ID 1 on sftp, seed/sub/c.txt goes to source_1:in/sub/c.txt.
    Tool({"copyto", (dir_.path() / "seed" / name).string(),
          fmt::format("source_{}:{}/{}", config_.ID, src, name)});
  }

  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << "\n" << log;
  EXPECT_EQ(run.FilesTransferred, 2);
  EXPECT_EQ(run.ErrorMessage, "");
  EXPECT_TRUE(run.EndTime.has_value());
  // Bytes are the files' own: 6 + 8.
  EXPECT_EQ(run.BytesTransferred, 14);
  std::vector<db::JobRunFile> records = Files(run.ID);
  // Four files were seeded and two records are expected: skip.log does not match the pattern, and
  // sub/c.txt lies below the source directory. Neither leaves a record.
  ASSERT_EQ(records.size(), 2u);
  for (const db::JobRunFile& f : records) {
    EXPECT_EQ(f.Status, "moved") << f.SourceName;
    EXPECT_EQ(f.Error, "");
    EXPECT_TRUE(f.Archived);
    EXPECT_EQ(f.Attempts, 1);
    // The expected name comes from the function that expands the pattern, so the test does not
    // depend on the current year.
    EXPECT_EQ(f.OutputName, ProcessOutputPattern(kPattern, f.SourceName));
    EXPECT_EQ(f.BytesTransferred, f.Size);
    EXPECT_TRUE(f.StartedAt && f.EndedAt);
  }
  EXPECT_TRUE(Daemons().empty());

  const std::string dest_remote = fmt::format("dest_{}:{}", config_.ID, dst);
  const std::string a_name = ProcessOutputPattern(kPattern, "a.txt");
  const std::string b_name = ProcessOutputPattern(kPattern, "b.csv");
  // The full recursive list is compared, so a stray file at the destination fails the test as much
  // as a missing one.
  EXPECT_THAT(ListRecursive(dest_remote), UnorderedElementsAreArray({a_name, b_name}));
  EXPECT_EQ(Tool({"cat", dest_remote + "/" + a_name}), "alpha\n");
  EXPECT_EQ(Tool({"cat", dest_remote + "/" + b_name}), "bravo,1\n");

  const std::string source_remote = fmt::format("source_{}:{}", config_.ID, src);
  EXPECT_THAT(ListRecursive(source_remote), UnorderedElementsAreArray({"skip.log", "sub/c.txt"}));
  const std::string archive_remote = fmt::format("source_{}:{}", config_.ID, config_.ArchivePath);
  // The archive keeps the source names a.txt and b.csv; the output pattern applies to the
  // destination alone.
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
  // The run completes with no files although skip.log and sub/c.txt are still in the source: an
  // empty selection is not an error.
  run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed") << log;
  EXPECT_EQ(run.FilesTransferred, 0);
}

// Eleven pairs with two engines give 22 tests. Each of the six kinds appears at least once as a
// source and once as a destination, without testing all 36 combinations. The minio to s3 pair
// moves between two buckets of one server.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TransferPairTest,
    ::testing::Combine(::testing::Values(KindPair{"local", "local"}, KindPair{"local", "sftp"},
                                         KindPair{"local", "ftp"}, KindPair{"local", "s3"},
                                         KindPair{"local", "minio"}, KindPair{"local", "smb"},
                                         KindPair{"sftp", "local"}, KindPair{"s3", "local"},
                                         KindPair{"ftp", "minio"}, KindPair{"smb", "sftp"},
                                         KindPair{"minio", "s3"}),
                       kEngines),
    PairName);

// The cases below run once per engine.
class EngineTest : public TransferTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    engine_ = GetParam();
  }
};

// A wrong password on the source: the size check fails and the row says why.
TEST_P(EngineTest, WrongSourcePasswordFailsTheRun) {
  config_.SourcePath = UseSide(true, "sftp", "in", /*bad_password=*/true);
  config_.DestinationPath = UseSide(false, "local", "out");
  // One attempt is enough here; rclone would otherwise repeat a failing operation and only make
  // the test slower.
  config_.RcloneFlags = "--retries 1";
  uint64_t id = Store();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.FilesTransferred, 0);
  // The tool's own reason, not its exit status.
  EXPECT_THAT(run.ErrorMessage, ::testing::StartsWith("Size Check Error: "));
  EXPECT_THAT(run.ErrorMessage, HasSubstr("ssh: unable to authenticate"));
  EXPECT_THAT(run.ErrorMessage, Not(HasSubstr("exit status")));
  EXPECT_TRUE(run.EndTime.has_value());
  // The run ends at the size check, before any file is taken up, so there is nothing to record.
  EXPECT_TRUE(Files(run.ID).empty());
  EXPECT_TRUE(Daemons().empty());
  // No secret of the remote definitions shows.
  for (const std::string& secret : db::SecretsOfRemoteFile(db::GetConfigRclonePath(config_))) {
    // The secrets are read back from the written definitions, so they are looked for in the form
    // the tool gets them. Both the message and the log are checked, since the tool's own error
    // text can end up in either.
    EXPECT_THAT(run.ErrorMessage, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// A wrong key on the destination: every transfer fails, and every file
// stays in the source.
TEST_P(EngineTest, WrongDestinationPasswordKeepsFilesInTheSource) {
  config_.SourcePath = UseSide(true, "local", "in");
  // The source is local, so the size check passes and the sign-in first matters when a file is
  // sent. The error therefore belongs to each file and not to the run as a whole.
  config_.DestinationPath = UseSide(false, "s3", "out", /*bad_password=*/true);
  config_.RcloneFlags = "--retries 1 --low-level-retries 1";
  // Archiving is on to show that a file that failed to move is not archived either: the archive
  // directory must not even exist at the end.
  config_.ArchiveEnabled = true;
  config_.ArchivePath = (dir_.path() / "archive").string();
  WriteFile(std::filesystem::path(config_.SourcePath) / "a.txt", "alpha\n");
  WriteFile(std::filesystem::path(config_.SourcePath) / "b.txt", "bravo\n");
  uint64_t id = Store();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  // With archiving on, failed files lead to this status. The tests that leave archiving off expect
  // completed_with_errors for failed transfers.
  EXPECT_EQ(run.Status, "completed_with_archive_error") << log;
  EXPECT_EQ(run.FilesTransferred, 0);
  EXPECT_THAT(run.ErrorMessage,
              ::testing::MatchesRegex("Transfer completed with 2 errors:\n"
                                      "File a\\.txt: [^\n]*Forbidden[^\n]*status code: 403[^\n]*\n"
                                      "File b\\.txt: [^\n]*Forbidden[^\n]*status code: 403.*"));
  std::vector<db::JobRunFile> records = Files(run.ID);
  ASSERT_EQ(records.size(), 2u);
  for (const db::JobRunFile& f : records) {
    EXPECT_EQ(f.Status, "failed");
    EXPECT_THAT(f.Error, HasSubstr("403"));
    EXPECT_EQ(f.BytesTransferred, 0);
    EXPECT_FALSE(f.Archived);
  }
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "b.txt"), "bravo\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "archive"));
}

// A loopback port nobody listens on.
int64_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialiser, which asks the kernel to choose a free one;
  // getsockname() then tells which. The socket never listens, and once it is closed a connection
  // to that port is refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order, so it is converted before it goes into the
  // configuration.
  return ntohs(addr.sin_port);
}

// Nobody listens: on the source the size check fails, on the destination
// each file fails and stays; both say "connection refused".
TEST_P(EngineTest, UnreachableRemoteReadsConnectionRefused) {
  for (bool source_side : {true, false}) {
    SCOPED_TRACE(source_side ? "source" : "destination");
    store_->ClearJobHistory();
    // Clears the ID and all fields of the previous pass, which had the sftp side on the other end.
    // The defaults from the fixture are lost with it and are set again below.
    config_ = {};
    config_.Name = source_side ? "src-closed" : "dst-closed";
    config_.CreatedBy = 1;
    config_.FilePattern = "*";
    config_.RcloneFlags = "--retries 1 --low-level-retries 1 --contimeout 2s";
    // Bound after the reset, these refer to members of config_ and so write the two paths straight
    // into it, whichever side is the closed one.
    std::string& remote_path = source_side ? config_.SourcePath : config_.DestinationPath;
    std::string& local_path = source_side ? config_.DestinationPath : config_.SourcePath;
    // UseSide() prepares the side that works. The sftp side is filled in by hand below, since
    // starting a server would defeat the purpose.
    local_path = UseSide(!source_side, "local", source_side ? "out-closed" : "in-closed");
    (source_side ? config_.SourceType : config_.DestinationType) = "sftp";
    (source_side ? config_.SourceHost : config_.DestHost) = "127.0.0.1";
    (source_side ? config_.SourcePort : config_.DestPort) = ClosedPort();
    (source_side ? config_.SourceUser : config_.DestUser) = "nobody";
    (source_side ? config_.SourcePassword : config_.DestPassword) = "secret-password";
    remote_path = "in";
    // A refused destination shows only when a file is sent, so that pass needs one. With the
    // source closed the run ends at the size check and no file is required.
    if (!source_side) WriteFile(std::filesystem::path(local_path) / "a.txt", "alpha\n");
    uint64_t id = Store();
    std::string log;
    db::JobHistory run = RunJob(id, &log);
    EXPECT_THAT(run.ErrorMessage, HasSubstr("connection refused")) << log;
    EXPECT_THAT(run.ErrorMessage, Not(HasSubstr("exit status")));
    if (source_side) {
      EXPECT_EQ(run.Status, "failed");
      EXPECT_THAT(run.ErrorMessage, ::testing::StartsWith("Size Check Error: "));
    } else {
      EXPECT_EQ(run.Status, "completed_with_errors");
      EXPECT_THAT(run.ErrorMessage,
                  ::testing::StartsWith("Transfer completed with 1 errors:\nFile a.txt: "));
      std::vector<db::JobRunFile> records = Files(run.ID);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].Status, "failed");
      EXPECT_THAT(records[0].Error, HasSubstr("connection refused"));
      EXPECT_EQ(ReadFile(std::filesystem::path(local_path) / "a.txt"), "alpha\n");
    }
    EXPECT_TRUE(Daemons().empty());
  }
}

// Two files take one output name: the first moves, the second stays in the
// source and says which file took the name. The next run finds a file of
// equal size and time at the destination and still copies: no source is
// deleted whose content the destination does not hold.
TEST_P(EngineTest, CollisionsAndEqualTimesKeepEveryByte) {
  for (const std::string dest_kind : {"local", "sftp"}) {
    SCOPED_TRACE(dest_kind);
    store_->ClearJobHistory();
    config_.Name = "daily-" + dest_kind;
    config_.SourcePath = UseSide(true, "local", "in-" + dest_kind);
    config_.DestinationPath = UseSide(false, dest_kind, "out-" + dest_kind);
    config_.FilePattern = "*.csv";
    config_.OutputPattern = "daily${ext}";
    // The first pass left its ID here. Zero lets the second pass be stored as a new configuration
    // with remotes of its own.
    config_.ID = 0;
    const std::filesystem::path src = config_.SourcePath;
    WriteFile(src / "a.csv", "AAAA");
    WriteFile(src / "b.csv", "BBBB");
    // The files now agree in size, 4 bytes, and in time but not in content. By default rclone
    // takes such a pair as equal, and a move would then delete the source without copying it.
    std::filesystem::last_write_time(src / "b.csv",
                                     std::filesystem::last_write_time(src / "a.csv"));
    uint64_t id = Store();
    // Built after Store(), which supplies the ID that is part of the remote's name.
    const std::string daily =
        fmt::format("dest_{}:{}/daily.csv", config_.ID, config_.DestinationPath);

    std::string log;
    db::JobHistory run = RunJob(id, &log);
    EXPECT_EQ(run.Status, "completed_with_errors") << log;
    EXPECT_EQ(run.FilesTransferred, 1);
    EXPECT_EQ(run.BytesTransferred, 4);
    EXPECT_EQ(run.ErrorMessage,
              "Transfer completed with 1 errors:\n"
              "File b.csv: output name daily.csv is already taken by a.csv in this run");
    // The content shows that the second file did not overwrite the first: AAAA is still there
    // after b.csv was turned away.
    EXPECT_EQ(Tool({"cat", daily}), "AAAA");
    EXPECT_FALSE(std::filesystem::exists(src / "a.csv"));
    EXPECT_EQ(ReadFile(src / "b.csv"), "BBBB");
    std::vector<db::JobRunFile> records = Files(run.ID);
    ASSERT_EQ(records.size(), 2u);
    // Looked up by source name, so the checks do not depend on the order of the records. A missing
    // name gives an empty record, which fails the comparison instead of crashing.
    std::map<std::string, db::JobRunFile> by_name;
    for (const auto& r : records) by_name[r.SourceName] = r;
    EXPECT_EQ(by_name["a.csv"].Status, "moved");
    EXPECT_EQ(by_name["a.csv"].BytesTransferred, 4);
    EXPECT_EQ(by_name["b.csv"].Status, "failed");
    EXPECT_EQ(by_name["b.csv"].OutputName, "daily.csv");
    EXPECT_THAT(by_name["b.csv"].Error, HasSubstr("taken by a.csv"));

    // daily.csv now has b.csv's size and time; b.csv must still be copied.
    ASSERT_TRUE(store_->ClearJobHistory());
    // A name is taken only within one run, so b.csv may now use daily.csv. The content BBBB read
    // below proves a real copy; had the tool trusted size and time, the file would still hold
    // AAAA.
    run = RunJob(id, &log);
    EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << log;
    EXPECT_EQ(run.FilesTransferred, 1);
    EXPECT_EQ(Tool({"cat", daily}), "BBBB");
    EXPECT_FALSE(std::filesystem::exists(src / "b.csv"));
  }
}

// Cancel while a slow file moves: the file moved before stays moved and
// recorded, the one under way stays in the source, the run fails with who
// cancelled, and no daemon is left.
TEST_P(EngineTest, CancelStopsTheToolAndKeepsWhatMoved) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  config_.FilePattern = "*";
  // At 256 KiB per second the 4 MiB file needs about 16 seconds, which leaves time to see the run
  // under way and cancel it.
  config_.RcloneFlags = "--bwlimit 256k";
  const std::filesystem::path src = config_.SourcePath;
  WriteFile(src / "a.txt", "alpha\n");
  const std::string big(4 << 20, 'x');
  WriteFile(src / "big.bin", big);
  // The process engine moves in listing order; the daemon moves both at once.
  uint64_t id = Store();
  ::testing::internal::CaptureStdout();
  const uint64_t run_id = StartRun(id);
  ASSERT_NE(run_id, 0u);
  // Waits until a.txt is done and big.bin is the current file, so that the results below are
  // definite. The progress entry may not exist at first, hence the null check. The text after the
  // macro is evaluated only on failure, so otherwise the capture stays open for the log read
  // later.
  ASSERT_TRUE(WaitFor([&] {
    auto p = ServerLiveRuns().Get(run_id);
    return p && p->FilesDone >= 1 && p->CurrentFile == "big.bin";
  })) << ::testing::internal::GetCapturedStdout();
  auto live = ServerLiveRuns().Get(run_id);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->JobID, id);
  EXPECT_EQ(live->FilesTotal, 2);
  // The total covers both files from the start, finished or not: 4194304 + 6 = 4194310 bytes.
  EXPECT_EQ(live->BytesTotal, static_cast<int64_t>(big.size() + 6));
  EXPECT_FALSE(live->StartedAt.IsZero());
  ASSERT_TRUE(sched_->CancelRun(run_id, "alice"));
  // The outcome is read from the history row once the run has ended, not from the result of
  // CancelRun(), which only says that the request was accepted.
  db::JobHistory run = WaitForEnd(run_id);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.Status, "failed") << log;
  EXPECT_EQ(run.ErrorMessage, "cancelled by alice");
  // A cancelled run still counts what it moved before, so the row agrees with the file records.
  EXPECT_EQ(run.FilesTransferred, 1);
  std::map<std::string, db::JobRunFile> by_name;
  for (const auto& r : Files(run_id)) by_name[r.SourceName] = r;
  EXPECT_EQ(by_name["a.txt"].Status, "moved");
  EXPECT_EQ(by_name["big.bin"].Status, "failed");
  EXPECT_EQ(by_name["big.bin"].Error, "cancelled by alice");
  EXPECT_EQ(ReadFile(config_.DestinationPath + "/a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(src / "big.bin"), big);
  EXPECT_TRUE(Daemons().empty());
  // Nothing under way any more.
  auto again = sched_->CancelRun(run_id, "alice");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::ErrorCode::kNotFound));
}

// A destination folder that refuses the first attempt (read-only) and
// accepts the next: only the failed file is tried again, in the same run.
TEST_P(EngineTest, RetriesMoveOnlyTheFailedFiles) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  config_.FilePattern = "*.csv";
  // Each file gets a folder of its own, a/a.csv and b/b.csv, so one can be made to fail without
  // touching the other.
  config_.OutputPattern = "${filename}/${filename}${ext}";
  const std::filesystem::path src = config_.SourcePath, dst = config_.DestinationPath;
  WriteFile(src / "a.csv", "AAAA");
  WriteFile(src / "b.csv", "BBBB");
  std::filesystem::create_directories(dst / "b");
  const bool mounted = ::geteuid() == 0;
  if (mounted) {
    // Modes do not stop root: a read-only bind mount does.
    ASSERT_EQ(::mount((dst / "b").c_str(), (dst / "b").c_str(), nullptr, MS_BIND, nullptr), 0);
    // The kernel ignores the read-only flag on the call that creates a bind mount, so a second
    // call remounts it with the flag.
    ASSERT_EQ(
        ::mount(nullptr, (dst / "b").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
        0);
  } else {
    std::filesystem::permissions(
        dst / "b", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  // Undoes whichever block was set up. It is called twice, by the thread and at the end of the
  // run, and ignores the result of the unmount because the second call finds nothing left to
  // release.
  const auto writable = [&] {
    if (mounted) {
      ::umount2((dst / "b").c_str(), MNT_DETACH);
    } else {
      std::filesystem::permissions(dst / "b", std::filesystem::perms::owner_all);
    }
  };
  uint64_t id = Store();
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  // Three retries are allowed but one must be enough. The delay of one second gives the other
  // thread time to open the folder before the next attempt.
  job->Retries = 3;
  job->RetryDelaySeconds = 1;
  ASSERT_TRUE(store_->UpdateJob(*job));

  // Writable once the first attempt has failed.
  std::atomic<bool> done{false};
  // RunJob() holds the test's own thread until the run is over, so the folder is opened from a
  // second one. Between here and join() only EXPECT may be used: an ASSERT would return with the
  // thread still joinable, and that terminates the process.
  std::thread opener([&] {
    WaitFor([&] {
      // Ends the wait when the run finished without the failure being seen, so join() does not
      // have to sit out the rest of it.
      if (done) return true;
      auto runs = store_->ListRecentJobHistories(1, db::Preload::kNone);
      if (!runs || runs->empty()) return false;
      auto files = store_->ListJobRunFiles(runs->front().ID, 0, 10);
      if (!files) return false;
      for (const auto& f : *files) {
        // The record of b.csv is marked failed while the run is still open and waiting to retry,
        // which makes it a usable signal that the first attempt is over.
        if (f.SourceName == "b.csv" && f.Status == "failed") return true;
      }
      return false;
    });
    writable();
  });
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  // The order matters: the flag releases the thread, join() waits for it, and only then does this
  // thread make the folder writable itself, so the two do not do it at the same time.
  done = true;
  opener.join();
  writable();
  EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << "\n" << log;
  EXPECT_EQ(run.FilesTransferred, 2);
  // Totals are taken over both attempts: 4 bytes of a.csv from the first and 4 of b.csv from the
  // second.
  EXPECT_EQ(run.BytesTransferred, 8);
  std::map<std::string, db::JobRunFile> by_name;
  for (const auto& r : Files(run.ID)) by_name[r.SourceName] = r;
  EXPECT_EQ(by_name["a.csv"].Attempts, 1);
  EXPECT_EQ(by_name["b.csv"].Attempts, 2);
  EXPECT_EQ(by_name["b.csv"].Status, "moved");
  // The reason of the first attempt is gone from the record once the file has moved.
  EXPECT_EQ(by_name["b.csv"].Error, "");
  EXPECT_EQ(ReadFile(dst / "a" / "a.csv"), "AAAA");
  EXPECT_EQ(ReadFile(dst / "b" / "b.csv"), "BBBB");
  // a.csv was moved once: one attempt in the log.
  size_t count = 0;
  // Each search starts one character after the last hit, so every occurrence is counted once and
  // the loop ends when none is left.
  for (size_t at = log.find("Processing file: a.csv"); at != std::string::npos;
       at = log.find("Processing file: a.csv", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_THAT(log, HasSubstr("Retrying 1 failed files of job"));
}

// The time limit ends the wait for a retry.
TEST_P(EngineTest, TheTimeLimitStopsRetries) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  config_.FilePattern = "*.csv";
  config_.OutputPattern = "${filename}/${filename}${ext}";
  WriteFile(std::filesystem::path(config_.SourcePath) / "b.csv", "BBBB");
  // A file where the folder must be: the move fails every time.
  WriteFile(std::filesystem::path(config_.DestinationPath) / "b", "in the way");
  uint64_t id = Store();
  auto job = store_->GetJob(id);
  ASSERT_TRUE(job);
  // The limit of 2 seconds falls inside the first delay of 60, so the run must be ended while it
  // waits and not during an attempt.
  job->Retries = 5;
  job->RetryDelaySeconds = 60;
  job->TimeLimitSeconds = 2;
  ASSERT_TRUE(store_->UpdateJob(*job));
  const auto start = std::chrono::steady_clock::now();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  // The bound is well above the limit and well below a single delay, so it fails if the wait is
  // not cut short but tolerates a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(run.Status, "failed");
  // The message names the timeout first and then why the file had failed, so the cause is not
  // hidden by the time limit.
  EXPECT_THAT(run.ErrorMessage, ::testing::StartsWith("timed out after 2s\nFile b.csv: "));
  auto files = Files(run.ID);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Attempts, 1);
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "b.csv"), "BBBB");
}

// A destination that fills up: the file that does not fit fails with the
// tool's reason and stays in the source; the one that fits moves.
TEST_P(EngineTest, FullDestinationKeepsTheFileThatDidNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root to mount";
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "small");
  config_.FilePattern = "*";
  config_.RcloneFlags = "--retries 1 --low-level-retries 1";
  const std::filesystem::path src = config_.SourcePath;
  // UseSide() has just created the directory, and the small file system is mounted over it. With
  // 64 KiB of room the 6 bytes of a.txt fit and the 512 KiB of big.bin cannot.
  ASSERT_EQ(::mount("tmpfs", config_.DestinationPath.c_str(), "tmpfs", 0, "size=64k"), 0);
  // A local guard unmounts on every way out, including a failed ASSERT. It is destroyed before the
  // fixture, so the mount is gone when the temporary directory is cleaned up.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{config_.DestinationPath};
  WriteFile(src / "a.txt", "alpha\n");
  const std::string big(512 * 1024, 'x');
  WriteFile(src / "big.bin", big);
  uint64_t id = Store();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "completed_with_errors") << log;
  EXPECT_EQ(run.FilesTransferred, 1);
  // The tool says it one way or the other, depending on when it notices.
  const auto full = ::testing::AnyOf(HasSubstr("no space left on device"),
                                     HasSubstr("file too big for remaining disk space"));
  EXPECT_THAT(run.ErrorMessage, full);
  std::map<std::string, db::JobRunFile> by_name;
  for (const auto& r : Files(run.ID)) by_name[r.SourceName] = r;
  EXPECT_EQ(by_name["big.bin"].Status, "failed");
  EXPECT_THAT(by_name["big.bin"].Error, full);
  EXPECT_EQ(ReadFile(src / "big.bin"), big);
  EXPECT_EQ(ReadFile(config_.DestinationPath + "/a.txt"), "alpha\n");
  EXPECT_TRUE(Daemons().empty());
}

// A tool that cannot be found fails the run with its own text.
TEST_P(EngineTest, MissingToolFailsTheRun) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  WriteFile(std::filesystem::path(config_.SourcePath) / "a.txt", "alpha\n");
  uint64_t id = Store();
  // Points the tool at a path that does not exist, for the run alone; the setting is held until
  // the end of the test.
  ScopedEnv tool("RCLONE_PATH", (dir_.path() / "no-such-tool").string());
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_THAT(run.ErrorMessage, HasSubstr("no-such-tool"));
  EXPECT_THAT(run.ErrorMessage, HasSubstr("no such file or directory"));
  // The engines notice at different steps. The daemon engine has to start its daemon before
  // anything else, while the process engine first calls the tool for the size check.
  EXPECT_THAT(run.ErrorMessage, ::testing::StartsWith(engine_ == config::kEngineDaemon
                                                          ? "Transfer tool failed to start: "
                                                          : "Size Check Error: "));
  EXPECT_TRUE(run.EndTime.has_value());
  EXPECT_EQ(ReadFile(std::filesystem::path(config_.SourcePath) / "a.txt"), "alpha\n");
}

// The engine's string serves directly as the test name, so it must stay within what GoogleTest
// allows there.
INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, kEngines,
                         [](const ::testing::TestParamInfo<std::string>& engine) {
                           return engine.param;
                         });

// A daemon that never answers: the start times out after 10 s and nothing
// of it is left.
TEST_F(TransferTest, DaemonThatNeverAnswersFailsTheRunAfterTenSeconds) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  // This test and the next are plain fixture tests, so engine_ keeps its default and the run uses
  // the daemon.
  uint64_t id = Store();
  const auto mute = dir_.path() / "mute-tool";
  const auto pid_file = dir_.path() / "mute.pid";
  // The shell writes its process ID and then replaces itself with sleep, which keeps that ID, so
  // the file names the very process the scheduler started. The sleep of 120 seconds outlasts the
  // test's limit of 30, so it cannot have ended by itself when the check comes.
  WriteFile(mute, "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 120\n");
  std::filesystem::permissions(mute, std::filesystem::perms::owner_all);
  ScopedEnv tool("RCLONE_PATH", mute.string());
  const auto start = std::chrono::steady_clock::now();
  std::string log;
  db::JobHistory run = RunJob(id, &log);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(run.Status, "failed");
  // The script writes only to its file and nothing to its output, which is why the message ends in
  // "no output".
  EXPECT_EQ(run.ErrorMessage,
            "Transfer tool failed to start: rclone rcd did not answer within 10s: no output");
  const pid_t pid = std::stoi(ReadFile(pid_file));
  // A killed process keeps its entry in /proc until its parent has waited for it, so a missing
  // entry shows that it was reaped as well as stopped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
}

// The daemon killed under a run: the run fails saying so, with what was done
// recorded, and no row stays "running".
TEST_F(TransferTest, DaemonKilledMidRunFailsTheRun) {
  config_.SourcePath = UseSide(true, "local", "in");
  config_.DestinationPath = UseSide(false, "local", "out");
  config_.FilePattern = "*";
  // With one transfer at a time the three files are in three different states when the daemon
  // dies: a.txt done, big.bin under way and c.txt not begun.
  config_.RcloneFlags = "--bwlimit 256k --transfers 1";
  const std::filesystem::path src = config_.SourcePath;
  WriteFile(src / "a.txt", "alpha\n");
  const std::string big(4 << 20, 'x');
  WriteFile(src / "big.bin", big);
  WriteFile(src / "c.txt", "charlie\n");
  uint64_t id = Store();
  ::testing::internal::CaptureStdout();
  const uint64_t run_id = StartRun(id);
  ASSERT_TRUE(WaitFor([&] {
    auto p = ServerLiveRuns().Get(run_id);
    return p && p->CurrentFile == "big.bin" && p->FilesDone == 1;
  }));
  std::vector<pid_t> daemons = Daemons();
  // Exactly one daemon must match before the kill, so the signal goes to the one serving this run.
  ASSERT_EQ(daemons.size(), 1u);
  // SIGKILL cannot be caught, so the daemon gets no chance to finish the file or report an error.
  // The scheduler has to learn of it from the end of the process.
  ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
  db::JobHistory run = WaitForEnd(run_id);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.Status, "failed") << log;
  EXPECT_EQ(run.ErrorMessage, "Transfer tool failed: rclone rcd ended: signal: killed");
  EXPECT_EQ(run.FilesTransferred, 1);
  std::map<std::string, db::JobRunFile> by_name;
  for (const auto& r : Files(run_id)) by_name[r.SourceName] = r;
  EXPECT_EQ(by_name["a.txt"].Status, "moved");
  EXPECT_EQ(by_name["big.bin"].Status, "failed");
  EXPECT_EQ(by_name["big.bin"].Error, "Transfer tool failed: rclone rcd ended: signal: killed");
  // A file that was never begun is skipped, not failed, and the record tells the two apart. Both
  // are still whole in the source.
  EXPECT_EQ(by_name["c.txt"].Status, "skipped");
  EXPECT_EQ(ReadFile(src / "big.bin"), big);
  EXPECT_EQ(ReadFile(src / "c.txt"), "charlie\n");
  EXPECT_TRUE(Daemons().empty());
}

}  // namespace
}  // namespace ferrix::scheduler
