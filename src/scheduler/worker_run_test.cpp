// Runs of configurations pinned to a worker tag, against real worker hosts
// (the transfer tool's daemon with TLS, tests/peers/worker) and the real SFTP
// peer, with a small placement that hands out leases: the run's remotes made
// on the worker and gone after every run, moves, renames and archives there,
// a worker lost mid-run, a wrong password, refused flags and paths.

#include <signal.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "scheduler/live_runs.h"
#include "scheduler/placement.h"
#include "scheduler/run_test_util.h"
#include "scheduler/scheduler.h"
#include "transfer/rc_client.h"

namespace ferrix::scheduler {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace ::ferrix::scheduler::testing;
using Peer = std::map<std::string, std::string>;

// Drives scheduler runs end to end and reads the outcome back from the job history, the per-file
// rows, the disks and the worker's own list of remotes. StartWorker launches a host and adds it to
// the placement that SetUp installs for the whole process. A test then fills config_, Store saves
// it with a job and creates the scheduler on first use, and StartRun or RunToEnd starts the run.
// Workers must be added before the run that is meant to use them. The last test skips all of this
// and calls the path check directly.
struct FakeWorker {
  uint64_t id = 0;
  std::string name;
  std::string tag;
  transfer::RcEndpoint endpoint;
  std::vector<std::string> roots;
  // Cleared by ReportLost and not set again, so a lost worker gets no further leases in that test.
  bool up = true;
  // Leases out on this worker: raised in Acquire, lowered by the lease's release function, even
  // after the worker is marked down.
  int held = 0;
};

// Leases on the up worker with the tag holding the fewest runs.
class FakePlacement : public WorkerPlacement {
 public:
  void Add(FakeWorker w) {
    std::lock_guard lock(mu_);
    workers_.push_back(std::move(w));
  }

  // Tries at least once before looking at the deadline, so a deadline already past still yields a
  // lease when a worker is free to take one. With no match it polls until the deadline or until
  // stopped() is true.
  base::Result<std::unique_ptr<WorkerLease>> Acquire(
      const std::string& tag, std::chrono::steady_clock::time_point deadline,
      const std::function<bool()>& stopped) override {
    for (;;) {
      {
        // The lock covers one scan and ends before the sleep below; holding it longer would block
        // Add, ReportLost and the release of other leases while this call waits.
        std::lock_guard lock(mu_);
        FakeWorker* best = nullptr;
        for (FakeWorker& w : workers_) {
          // The strict comparison keeps the earliest added worker on a tie: with w1 and w2 both
          // holding 0 runs, w1 is chosen.
          if (w.up && w.tag == tag && (!best || w.held < best->held)) best = &w;
        }
        if (best) {
          ++best->held;
          auto lease = std::make_unique<WorkerLease>();
          lease->id = best->id;
          lease->name = best->name;
          lease->endpoint = best->endpoint;
          lease->local_roots = best->roots;
          // Captures the id and not the pointer, because a later Add may reallocate workers_ and
          // leave best dangling. It also captures this, so the placement must outlive its leases,
          // and it takes mu_, so it must not be called with that mutex held.
          lease->release = [this, id = best->id] {
            std::lock_guard held(mu_);
            for (FakeWorker& w : workers_) {
              if (w.id == id) --w.held;
            }
          };
          return lease;
        }
      }
      if (stopped() || std::chrono::steady_clock::now() >= deadline) {
        return base::Err("no worker with tag {} is available", tag);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Records every report, repeats included, so a test can check that a loss was reported exactly
  // once.
  void ReportLost(uint64_t worker_id, const std::string& reason) override {
    std::lock_guard lock(mu_);
    lost_.emplace_back(worker_id, reason);
    for (FakeWorker& w : workers_) {
      if (w.id == worker_id) w.up = false;
    }
  }

  std::vector<std::pair<uint64_t, std::string>> Lost() {
    // Returns a copy made under the lock, since a run's thread may still be adding reports.
    std::lock_guard lock(mu_);
    return lost_;
  }
  int Held() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const FakeWorker& w : workers_) n += w.held;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<FakeWorker> workers_;
  std::vector<std::pair<uint64_t, std::string>> lost_;
};

// Owns everything a run needs. config_ is a template that starts as a local to local transfer with
// tag dmz; each test changes the fields it cares about before calling Store.
class WorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path() / "ferrix.db");
    // A failure here skips the test body, but TearDown still runs, so TearDown has to cope with a
    // scheduler that was not created.
    ASSERT_TRUE(store_);
    AddOwner(*store_);
    std::filesystem::create_directories(state_);
    SetServerPlacement(placement_);
    config_.Name = "pinned";
    config_.CreatedBy = 1;
    config_.WorkerTag = "dmz";
    config_.SourceType = "local";
    config_.DestinationType = "local";
    config_.FilePattern = "*";
  }
  void TearDown() override {
    // The scheduler stops first, while the placement and the peers it may still be using exist. It
    // is null in a test that does not call Store.
    if (sched_) sched_->Stop();
    SetServerPlacement(nullptr);
    base::RunCombined({(PeersDir() / "stop").string(), state_.string()});
  }

  // Runs a peer script to its end and parses the KEY=value lines it prints. A failed script is a
  // non-fatal failure here, so the map may lack keys and a later at() then throws.
  Peer StartPeer(std::vector<std::string> args) {
    // The state directory goes in after the script name: {"worker", "w1"} becomes
    // {"<peers>/worker", "<state>", "w1"}. args must therefore hold at least the script name.
    args.insert(args.begin() + 1, state_.string());
    args[0] = (PeersDir() / args[0]).string();
    base::ProcessResult r = base::RunCombined(args);
    EXPECT_TRUE(r.ok()) << r.output;
    Peer peer;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first '=', so a value may itself contain that character; lines without one
      // are ignored.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) peer[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return peer;
  }

  // A worker host with tag "dmz" whose roots are its own directory.
  Peer StartWorker(const std::string& name, std::vector<std::string> flags = {},
                   std::string password = {}) {
    std::vector<std::string> args = {"worker", name};
    args.insert(args.end(), flags.begin(), flags.end());
    Peer w = StartPeer(args);
    FakeWorker fw;
    // Ids start at 1 and follow the order in which the workers were started.
    fw.id = ++next_worker_;
    fw.name = name;
    fw.tag = "dmz";
    // A password argument changes just the lease's endpoint. The returned map keeps the real one,
    // so Remotes can still sign in to a worker whose lease is refused.
    fw.endpoint = {w["WORKER_URL"], w["WORKER_USER"],
                   password.empty() ? w["WORKER_PASS"] : password, ReadFile(w["WORKER_CA"])};
    fw.roots = {w["WORKER_ROOT"]};
    // From here on Acquire can hand this worker out, even to a run that is already waiting for
    // one.
    placement_->Add(fw);
    w["ID"] = std::to_string(fw.id);
    return w;
  }

  // Asks the worker directly with its real credentials, without a lease, so Held() is not affected
  // and it can be called during a run.
  std::vector<std::string> Remotes(const Peer& w) {
    transfer::RcClient client({w.at("WORKER_URL"), w.at("WORKER_USER"), w.at("WORKER_PASS"),
                               ReadFile(w.at("WORKER_CA"))});
    auto listed = client.Call("config/listremotes", nlohmann::json::object());
    // A failed call also returns an empty list, which a check for no remotes would accept; this
    // expectation is what fails the test then.
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message);
    std::vector<std::string> out;
    if (listed && listed->contains("remotes") && (*listed)["remotes"].is_array()) {
      for (const auto& r : (*listed)["remotes"]) out.push_back(r.get<std::string>());
    }
    return out;
  }

  // Saves config_ as a new configuration with its own job and returns the job's id. A second call
  // in one test needs config_.ID set back to 0 first, and it reuses the scheduler that the first
  // call made.
  uint64_t Store(int64_t time_limit = 0) {
    EXPECT_TRUE(store_->CreateTransferConfig(config_));
    auto st = db::GenerateRcloneConfig(config_);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    // The schedule names one moment a year, so the runs seen in a test are those it starts itself.
    db::Job job = AddJob(*store_, config_.ID, "0 0 0 1 1 *");
    if (time_limit > 0) {
      job.TimeLimitSeconds = time_limit;
      EXPECT_TRUE(store_->UpdateJob(job));
    }
    if (!sched_) sched_ = New(store_, TransferRules{});
    return job.ID;
  }

  uint64_t StartRun(uint64_t job_id) { return StartRunOf(*sched_, job_id); }
  db::JobHistory WaitForEnd(uint64_t history_id) { return WaitForRunEnd(*store_, history_id); }

  // Runs the job to its end with stdout captured into log_, which serves failure messages and the
  // check that no password was logged. GoogleTest allows one stdout capture at a time, so this
  // must not be called while another is open.
  db::JobHistory RunToEnd(uint64_t job_id) {
    ::testing::internal::CaptureStdout();
    db::JobHistory run = WaitForEnd(StartRun(job_id));
    log_ = ::testing::internal::GetCapturedStdout();
    return run;
  }

  // Keys the file rows by source name. Looking up a missing name with [] gives an empty row, so a
  // status comparison fails instead of crashing.
  std::map<std::string, db::JobRunFile> Files(uint64_t history_id) {
    std::map<std::string, db::JobRunFile> out;
    auto files = store_->ListJobRunFiles(history_id, 0, 1000);
    EXPECT_TRUE(files) << (files ? "" : files.error().message);
    if (files) {
      for (const auto& f : *files) out[f.SourceName] = f;
    }
    return out;
  }

  ScopedEnv no_ca_bundle_{"AWS_CA_BUNDLE", std::nullopt};
  // RCLONE_PATH overrides which tool Daemon::Start launches, so a value inherited from the
  // environment could swap the real one out.
  ScopedEnv real_tool_{"RCLONE_PATH", std::nullopt};
  TempWorkDir dir_;
  // Initialised from dir_, which must stay declared above it. Members are destroyed in reverse
  // order, so the scheduler and the store go before the directory that holds their files.
  std::filesystem::path state_ = dir_.path() / "peers";
  std::shared_ptr<db::DB> store_;
  std::shared_ptr<FakePlacement> placement_ = std::make_shared<FakePlacement>();
  std::shared_ptr<Scheduler> sched_;
  db::TransferConfig config_;
  uint64_t next_worker_ = 0;
  std::string log_;
};

// From the worker's disk to the SFTP peer, renamed, archived on the worker,
// several at once; the row names the worker and nothing stays defined there.
TEST_F(WorkerRunTest, PinnedRunMovesRenamesAndArchivesOnTheWorker) {
  const Peer w = StartWorker("w1");
  const Peer sftp = StartPeer({"sftp"});
  const std::filesystem::path root = w.at("WORKER_ROOT");
  config_.SourcePath = (root / "in").string();
  config_.ArchiveEnabled = true;
  config_.ArchivePath = (root / "archive").string();
  config_.DestinationType = "sftp";
  config_.DestHost = sftp.at("SFTP_HOST");
  config_.DestPort = std::stoll(sftp.at("SFTP_PORT"));
  config_.DestUser = sftp.at("SFTP_USER");
  config_.DestPassword = sftp.at("SFTP_PASS");
  config_.DestinationPath = "out";
  // Matches the two .txt files and leaves keep.log alone, which is why exactly two file rows are
  // expected.
  config_.FilePattern = "*.txt";
  config_.OutputPattern = "${filename}_moved${ext}";
  config_.RcloneFlags = "--transfers 2 --checkers 4 --contimeout 10s --ignore-checksum";
  WriteFile(root / "in/a.txt", "alpha\n");
  WriteFile(root / "in/b.txt", "bravo\n");
  WriteFile(root / "in/keep.log", "stays\n");
  const uint64_t job = Store();

  db::JobHistory run = RunToEnd(job);
  EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << "\n" << log_;
  EXPECT_EQ(run.Worker, "w1");
  EXPECT_EQ(run.FilesTransferred, 2);
  // Two files of 6 bytes each, "alpha" and "bravo" with their newlines.
  EXPECT_EQ(run.BytesTransferred, 12);
  const std::filesystem::path out = std::filesystem::path(sftp.at("SFTP_ROOT")) / "out";
  EXPECT_EQ(ReadFile(out / "a_moved.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(out / "b_moved.txt"), "bravo\n");
  // The archive copy keeps the source name a.txt; the output pattern applies to the destination,
  // where the file is a_moved.txt.
  EXPECT_EQ(ReadFile(root / "archive/a.txt"), "alpha\n");
  EXPECT_EQ(ReadFile(root / "archive/b.txt"), "bravo\n");
  EXPECT_FALSE(std::filesystem::exists(root / "in/a.txt"));
  EXPECT_EQ(ReadFile(root / "in/keep.log"), "stays\n");
  auto files = Files(run.ID);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [name, f] : files) {
    EXPECT_EQ(f.Status, "moved") << name;
    EXPECT_TRUE(f.Archived) << name;
    EXPECT_EQ(f.BytesTransferred, 6) << name;
  }
  EXPECT_EQ(files["a.txt"].OutputName, "a_moved.txt");
  EXPECT_TRUE(Remotes(w).empty());
  EXPECT_EQ(placement_->Held(), 0);
  // The SFTP password reached the worker only inside the call: its own
  // definitions file keeps nothing of the run.
  EXPECT_THAT(ReadFile(w.at("WORKER_CONFIG")), Not(HasSubstr("fxr")));
}

// An SFTP key file lies on this server: its text reaches the worker inside
// the call, and the run signs in with it there.
TEST_F(WorkerRunTest, SftpKeyFileOfThisServerWorksOnTheWorker) {
  const Peer w = StartWorker("w1");
  const std::filesystem::path key = dir_.path() / "keys/id_ed25519";
  // ssh-keygen does not create missing parent directories.
  std::filesystem::create_directories(key.parent_path());
  base::ProcessResult made =
      base::RunCombined({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  ASSERT_TRUE(made.ok()) << made.output;
  // The server reads its keys when it starts.
  WriteFile(state_ / "sftp/authorized_keys", ReadFile(key.string() + ".pub"));
  const Peer sftp = StartPeer({"sftp"});
  WriteFile(std::filesystem::path(sftp.at("SFTP_ROOT")) / "in/k.txt", "kilo\n");
  const std::filesystem::path root = w.at("WORKER_ROOT");
  config_.SourceType = "sftp";
  config_.SourceHost = sftp.at("SFTP_HOST");
  config_.SourcePort = std::stoll(sftp.at("SFTP_PORT"));
  config_.SourceUser = sftp.at("SFTP_USER");
  config_.SourceKeyFile = key.string();
  config_.SourcePath = "in";
  // The destination type is still local from SetUp, so this path is on the worker's disk and has
  // to lie under its root.
  config_.DestinationPath = (root / "out").string();
  db::JobHistory run = RunToEnd(Store());
  EXPECT_EQ(run.Status, "completed") << run.ErrorMessage << "\n" << log_;
  EXPECT_EQ(ReadFile(root / "out/k.txt"), "kilo\n");
  EXPECT_TRUE(Remotes(w).empty());
  EXPECT_THAT(ReadFile(w.at("WORKER_CONFIG")), Not(HasSubstr("PRIVATE KEY")));
}

// The worker killed while a slow file moves: the run fails naming it, the
// file moved before is recorded, the placement hears of it, and the next run
// goes to the other worker and leaves nothing there either.
TEST_F(WorkerRunTest, LostWorkerFailsTheRunAndTheNextGoesElsewhere) {
  // At 256 KiB/s the 4 MiB file below needs about 16 seconds, which leaves time to kill the worker
  // in the middle of it.
  const Peer w1 = StartWorker("w1", {"--bwlimit", "256k"});
  const std::filesystem::path root1 = w1.at("WORKER_ROOT");
  config_.SourcePath = (root1 / "in").string();
  config_.DestinationPath = (root1 / "out").string();
  // One transfer at a time gives the three files distinct fates: a.txt is done, big.bin is under
  // way and c.txt has not begun when the worker dies.
  config_.RcloneFlags = "--transfers 1";
  WriteFile(root1 / "in/a.txt", "alpha\n");
  const std::string big(4 << 20, 'x');
  WriteFile(root1 / "in/big.bin", big);
  WriteFile(root1 / "in/c.txt", "charlie\n");
  const uint64_t job = Store();

  ::testing::internal::CaptureStdout();
  const uint64_t run_id = StartRun(job);
  // Waits for the exact point the later checks depend on: a.txt finished and big.bin current.
  // Killing earlier could leave a.txt unmoved.
  ASSERT_TRUE(WaitFor([&] {
    auto p = ServerLiveRuns().Get(run_id);
    return p && p->CurrentFile == "big.bin" && p->FilesDone == 1;
  }));
  // The worker's name is already in the history row while the run is still going.
  EXPECT_EQ(store_->GetJobHistory(run_id)->Worker, "w1");
  // The second worker comes up only now, so the first run could not go there.
  const Peer w2 = StartWorker("w2");
  // SIGKILL cannot be caught, so the worker gets no chance to finish the file or answer the run.
  ASSERT_EQ(::kill(std::stoi(w1.at("WORKER_PID")), SIGKILL), 0);
  db::JobHistory run = WaitForEnd(run_id);
  log_ = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.Status, "failed") << log_;
  EXPECT_THAT(run.ErrorMessage, StartsWith("worker w1 was lost"));
  EXPECT_EQ(run.FilesTransferred, 1);
  auto files = Files(run_id);
  EXPECT_EQ(files["a.txt"].Status, "moved");
  EXPECT_EQ(files["big.bin"].Status, "failed");
  EXPECT_THAT(files["big.bin"].Error, StartsWith("worker w1 was lost"));
  EXPECT_EQ(files["c.txt"].Status, "skipped");
  EXPECT_EQ(ReadFile(root1 / "out/a.txt"), "alpha\n");
  // A move removes its source after the copy is complete, so the interrupted file must still be
  // whole at the source.
  EXPECT_EQ(ReadFile(root1 / "in/big.bin"), big);
  auto lost = placement_->Lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, std::stoull(w1.at("ID")));
  // The lease is given back even though its worker is gone.
  EXPECT_EQ(placement_->Held(), 0);

  // The next run of the job goes to w2 (its paths on that worker's disk).
  const std::filesystem::path root2 = w2.at("WORKER_ROOT");
  WriteFile(root2 / "in/d.txt", "delta\n");
  config_.SourcePath = (root2 / "in").string();
  config_.DestinationPath = (root2 / "out").string();
  // The same configuration and job are reused, so the row is updated and the generated file
  // rewritten to carry the new paths.
  ASSERT_TRUE(store_->SaveTransferConfig(config_));
  ASSERT_TRUE(db::GenerateRcloneConfig(config_));
  // ReportLost marked w1 as down, so Acquire can choose just w2, although w1 comes first in the
  // list.
  db::JobHistory next = RunToEnd(job);
  EXPECT_EQ(next.Status, "completed") << next.ErrorMessage << "\n" << log_;
  EXPECT_EQ(next.Worker, "w2");
  EXPECT_EQ(ReadFile(root2 / "out/d.txt"), "delta\n");
  EXPECT_TRUE(Remotes(w2).empty());
}

// A lease whose password the worker refuses: a clear error, nothing moved,
// nothing made on the worker.
TEST_F(WorkerRunTest, WrongPasswordGivesAClearErrorAndMovesNothing) {
  // The third argument puts a wrong password in the lease, while w still holds the one the host
  // accepts.
  const Peer w = StartWorker("w1", {}, "not-the-password");
  const std::filesystem::path root = w.at("WORKER_ROOT");
  config_.SourcePath = (root / "in").string();
  config_.DestinationPath = (root / "out").string();
  WriteFile(root / "in/a.txt", "alpha\n");
  db::JobHistory run = RunToEnd(Store());
  EXPECT_EQ(run.Status, "failed");
  // The row names the worker although the sign-in failed, because the lease was granted before the
  // refusal.
  EXPECT_EQ(run.Worker, "w1");
  EXPECT_THAT(run.ErrorMessage, HasSubstr("worker w1"));
  EXPECT_THAT(run.ErrorMessage, HasSubstr("refused the user name or password"));
  // The rejected password must not appear in the stored error, nor in the captured log checked
  // next.
  EXPECT_THAT(run.ErrorMessage, Not(HasSubstr("not-the-password")));
  EXPECT_THAT(log_, Not(HasSubstr("not-the-password")));
  EXPECT_EQ(ReadFile(root / "in/a.txt"), "alpha\n");
  EXPECT_FALSE(std::filesystem::exists(root / "out"));
  EXPECT_TRUE(Remotes(w).empty());
}

// Cancel and the time limit end a slow run on the worker; its remotes go too.
TEST_F(WorkerRunTest, CancelAndTimeLimitLeaveNothingOnTheWorker) {
  const Peer w = StartWorker("w1", {"--bwlimit", "256k"});
  const std::filesystem::path root = w.at("WORKER_ROOT");
  config_.SourcePath = (root / "in").string();
  config_.DestinationPath = (root / "out").string();
  const std::string big(4 << 20, 'x');
  WriteFile(root / "in/big.bin", big);

  const uint64_t job = Store();
  ::testing::internal::CaptureStdout();
  const uint64_t run_id = StartRun(job);
  // Bytes must have moved before the cancel, so that it hits a transfer in progress and not one
  // still being set up.
  const bool moving = WaitFor([&] {
    auto p = ServerLiveRuns().Get(run_id);
    return p && p->CurrentFile == "big.bin" && p->BytesDone > 0;
  });
  // The capture has to end before the assertion, which returns from the test on failure and would
  // leave stdout captured; it also fills log_ for the message.
  if (!moving) log_ = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(moving) << log_;
  // With a source, a destination and no archive, two remotes exist during the run. This shows that
  // the empty list later comes from cleaning up.
  EXPECT_EQ(Remotes(w).size(), 2u);
  ASSERT_TRUE(sched_->CancelRun(run_id, "alice"));
  db::JobHistory run = WaitForEnd(run_id);
  log_ = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.Status, "failed") << log_;
  EXPECT_EQ(run.ErrorMessage, "cancelled by alice");
  EXPECT_EQ(ReadFile(root / "in/big.bin"), big);
  EXPECT_TRUE(Remotes(w).empty());

  // A zero id makes Store add a second configuration instead of colliding with the first one.
  config_.ID = 0;
  // At 256 KiB/s about 512 KiB of the 4 MiB can pass in 2 seconds, so the limit ends the run well
  // before the file is done.
  const uint64_t limited = Store(/*time_limit=*/2);
  run = RunToEnd(limited);
  EXPECT_EQ(run.Status, "failed") << log_;
  EXPECT_THAT(run.ErrorMessage, StartsWith("timed out after 2s"));
  EXPECT_EQ(ReadFile(root / "in/big.bin"), big);
  EXPECT_TRUE(Remotes(w).empty());
  EXPECT_EQ(placement_->Held(), 0);
}

// Refused before anything moves or is made on the worker: a flag a worker
// cannot take, local paths outside the worker's roots (or with no roots), and
// no worker with the tag at all.
TEST_F(WorkerRunTest, RefusedRunsMoveNothing) {
  const Peer w = StartWorker("w1");
  const std::filesystem::path root = w.at("WORKER_ROOT");
  WriteFile(root / "in/a.txt", "alpha\n");
  const std::string outside = (dir_.path() / "elsewhere").string();
  // The file really exists outside the root, so the refusal comes from the path and not from a
  // missing source.
  WriteFile(dir_.path() / "elsewhere/a.txt", "alpha\n");
  struct Case {
    std::string source, dest, flags, tag, error;
  };
  // Each row breaks one rule and keeps the rest valid, so the expected message can come from that
  // rule alone. The message is matched as a prefix.
  const std::vector<Case> cases = {
      {(root / "in").string(), (root / "out").string(), "--bwlimit 1M", "dmz",
       "Transfer tool failed to start: flag --bwlimit is not supported on a worker"},
      {(root / "in").string(), (root / "out").string(), "--max-age 1h", "dmz",
       "Transfer tool failed to start: flag --max-age is not supported on a worker"},
      {outside, (root / "out").string(), "", "dmz",
       "Configuration refused: source path \"" + outside + "\" is outside the roots of worker w1"},
      {(root / "in").string(), root.string() + "/../out", "", "dmz",
       "Configuration refused: destination path \"" + root.string() +
           "/../out\": on a worker a local path must be absolute and free of \"..\""},
      {(root / "in").string(), (root / "out").string(), "", "none",
       "no worker with tag none is available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each pass stores a fresh configuration and job; the worker and the scheduler are shared by
    // all passes.
    config_.ID = 0;
    config_.SourcePath = c.source;
    config_.DestinationPath = c.dest;
    config_.RcloneFlags = c.flags;
    config_.WorkerTag = c.tag;
    // In the last row no worker carries the tag, so Acquire keeps polling until its deadline or a
    // stop; the other rows get a lease from w1 at once.
    db::JobHistory run = RunToEnd(Store(/*time_limit=*/1));
    EXPECT_EQ(run.Status, "failed");
    EXPECT_THAT(run.ErrorMessage, StartsWith(c.error));
    EXPECT_EQ(ReadFile(root / "in/a.txt"), "alpha\n");
    // The out directory is shared by the passes, so this also shows that no earlier pass created
    // it.
    EXPECT_FALSE(std::filesystem::exists(root / "out"));
    EXPECT_TRUE(Remotes(w).empty());
  }
  EXPECT_EQ(ReadFile(dir_.path() / "elsewhere/a.txt"), "alpha\n");
}

// A worker that lists no roots takes no local paths, for administrators too.
TEST_F(WorkerRunTest, WorkerWithoutRootsRefusesLocalPaths) {
  std::vector<std::string> roots;
  // The destination is SFTP here, so the source is the one local path that can be refused.
  auto st = CheckWorkerLocalPaths(
      [] {
        db::TransferConfig c;
        c.SourceType = "local";
        c.SourcePath = "/srv/in";
        c.DestinationType = "sftp";
        return c;
      }(),
      roots, "w9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "source path \"/srv/in\": worker w9 lists no roots for local paths");
  // The trailing slash is deliberate input: the checks below expect it to act as the root /srv.
  roots = {"/srv/"};
  db::TransferConfig c;
  c.SourceType = "local";
  c.DestinationType = "local";
  // Cleans up to /srv/in/x, inside the root. The error expected below names the destination, so
  // this source must have been accepted.
  c.SourcePath = "/srv//in/./x";
  // Shares the characters /srv with the root but is a different directory, so a plain string
  // prefix test would wrongly accept it.
  c.DestinationPath = "/srvx/out";
  st = CheckWorkerLocalPaths(c, roots, "w9");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("destination path \"/srvx/out\" is outside"));
  // The root itself counts as inside, even though it is written here without the slash the root
  // entry has.
  c.DestinationPath = "/srv";
  EXPECT_TRUE(CheckWorkerLocalPaths(c, roots, "w9"));
  // A relative path has no fixed place on the worker's disk and is refused whatever the roots are.
  c.DestinationPath = "relative/out";
  EXPECT_FALSE(CheckWorkerLocalPaths(c, roots, "w9"));
}

}  // namespace
}  // namespace ferrix::scheduler
