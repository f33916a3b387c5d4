// Runs through either engine against one tool command doing the same work
// (see bench/README.md). Every round runs each side once, in alternating
// order; figures are medians.
//
//   bench_engine local [FILES] [ROUNDS]      FILES 1 KiB files local to local: daemon engine,
//                                            process engine, one `rclone move`
//   bench_engine sftp [FILES] [ROUNDS]       FILES 1 KiB files local to SFTP (`rclone serve
//                                            sftp` on loopback): daemon engine, one `rclone move`
//   bench_engine big [MIB] [ROUNDS]          one MIB MiB file local to SFTP: daemon engine,
//                                            one `rclone moveto`
//
// BENCH_FLAGS sets the configuration's tool flags of the local case
// ("--transfers 16"). A run is timed from RunJobNow to the hook after its row is closed. Run
// lines go to standard output (send it to /dev/null), figures to standard error.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "db/remote_paths.h"
#include "scheduler/scheduler.h"

namespace fs = std::filesystem;
using namespace ferrix;
using Clock = std::chrono::steady_clock;

namespace {

template <typename... Args>
void Report(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = fmt::format(f, std::forward<Args>(args)...);
  s.push_back('\n');
  std::fputs(s.c_str(), stderr);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void MakeFiles(const fs::path& dir, int count, size_t size) {
  fs::create_directories(dir);
  const std::string body(size, 'x');
  for (int i = 0; i < count; ++i) std::ofstream(dir / fmt::format("file_{:04}.dat", i)) << body;
}

// One server with a store, a configuration and a job, and the run's end hook.
class Bench {
 public:
  explicit Bench(fs::path dir) : dir_(std::move(dir)) {
    fs::current_path(dir_);
    store_ = *db::Initialize((dir_ / "ferrix.db").string());
    db::User admin;
    admin.Email = "bench@ferrix.test";
    admin.PasswordHash = "x";
    admin.IsAdmin = true;
    (void)store_->CreateUser(admin);
  }

  // Stores the configuration (and its remote definitions) and a job on it.
  uint64_t AddJob(db::TransferConfig& config) {
    config.CreatedBy = 1;
    config.Name = fmt::format("bench {}", ++configs_);
    if (!store_->CreateTransferConfig(config)) std::exit(1);
    if (auto st = db::GenerateRcloneConfig(config); !st) {
      Report("remote definitions: {}", st.error());
      std::exit(1);
    }
    db::Job job;
    job.Name = config.Name;
    job.ConfigID = config.ID;
    job.Schedule = "0 0 0 1 1 *";
    job.Enabled = false;
    job.CreatedBy = 1;
    if (!store_->CreateJob(job)) std::exit(1);
    return job.ID;
  }

  // One run in the engine; seconds from the request to the closed row.
  double Run(uint64_t job_id, const std::string& engine) {
    scheduler::TransferRules rules;
    rules.Engine = engine;
    rules.ServerDirs = {(dir_ / "data").string()};
    auto sched = scheduler::New(store_, rules);
    sched->SetRunEndedHook([this](const db::JobHistory& run) {
      std::lock_guard lock(mu_);
      last_ = run;
      ended_ = true;
      cv_.notify_all();
    });
    {
      std::lock_guard lock(mu_);
      ended_ = false;
    }
    const auto t0 = Clock::now();
    if (!sched->RunJobNow(job_id)) std::exit(1);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    const double took = Seconds(Clock::now() - t0);
    if (last_.Status != db::kStatusCompleted) {
      // A figure of a run that did not do the work means nothing.
      Report("run ended {}: {}", last_.Status, last_.ErrorMessage);
      std::exit(1);
    }
    lock.unlock();
    sched->Stop();
    return took;
  }

  // One tool command; seconds.
  static double Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"rclone"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto t0 = Clock::now();
    base::ProcessResult r = base::RunCombined(argv);
    const double took = Seconds(Clock::now() - t0);
    if (!r.ok()) {
      Report("tool: {}: {}", r.error->message, r.output);
      std::exit(1);
    }
    return took;
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::shared_ptr<db::DB> store_;
  int configs_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  db::JobHistory last_;
};

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ferrix-bench-engine-XXXXXX").string();
  return fs::canonical(::mkdtemp(tmpl.data()));
}

std::map<std::string, std::string> StartSftp(const fs::path& state) {
  const fs::path peers = fs::path(FERRIX_SOURCE_DIR) / "tests/peers";
  base::ProcessResult r = base::RunCombined({(peers / "sftp").string(), state.string()});
  if (!r.ok()) {
    Report("sftp server: {}", r.output);
    std::exit(1);
  }
  std::map<std::string, std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

void StopPeers(const fs::path& state) {
  base::RunCombined({(fs::path(FERRIX_SOURCE_DIR) / "tests/peers/stop").string(), state.string()});
}

// Every file reached dst and none is left in src: what each local side must
// have done for its time to count.
void CheckMoved(const fs::path& src, const fs::path& dst, int files) {
  const auto count = [](const fs::path& d) {
    return fs::exists(d) ? std::distance(fs::directory_iterator(d), fs::directory_iterator()) : 0;
  };
  if (count(dst) != files || count(src) != 0) {
    Report("moved {} of {} files ({} left in the source)", count(dst), files, count(src));
    std::exit(1);
  }
}

struct Side {
  std::string name;
  std::function<double()> once;  // one round of it
  std::vector<double> times;
};

// Alternating rounds: odd rounds run the sides in order, even ones reversed.
void Rounds(std::vector<Side>& sides, int rounds, const std::function<void()>& reset) {
  for (int round = 0; round < rounds; ++round) {
    std::string line = fmt::format("round {}:", round + 1);
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[round % 2 ? sides.size() - 1 - k : k];
      reset();
      s.times.push_back(s.once());
      line += fmt::format(" {} {:.3f} s", s.name, s.times.back());
    }
    Report("{}", line);
  }
}

int Local(int files, int rounds) {
  Bench b(MakeTempDir());
  db::TransferConfig c;
  c.SourceType = c.DestinationType = "local";
  c.SourcePath = (b.dir() / "src").string();
  c.DestinationPath = (b.dir() / "dst").string();
  c.FilePattern = "*";
  if (const char* flags = std::getenv("BENCH_FLAGS")) c.RcloneFlags = flags;
  const uint64_t job = b.AddJob(c);
  const std::string conf = db::GetConfigRclonePath(c);
  const auto checked = [&](std::function<double()> once) {
    return [&, once] {
      const double took = once();
      CheckMoved(b.dir() / "src", b.dir() / "dst", files);
      return took;
    };
  };
  std::vector<Side> sides = {
      {"daemon", checked([&] { return b.Run(job, config::kEngineDaemon); }), {}},
      {"process", checked([&] { return b.Run(job, config::kEngineProcess); }), {}},
      {"rclone-move",
       checked([&] {
         return Bench::Tool(
             {"--config", conf, "move", db::SourceRemote(c), db::DestinationRemote(c)});
       }),
       {}},
  };
  Rounds(sides, rounds, [&] {
    fs::remove_all(b.dir() / "src");
    fs::remove_all(b.dir() / "dst");
    MakeFiles(b.dir() / "src", files, 1024);
  });
  const double floor = Median(sides[2].times);
  for (const Side& s : sides) {
    Report("local {} files, {} rounds: {} median {:.3f} s, {:.2f} x one rclone move", files, rounds,
           s.name, Median(s.times), Median(s.times) / floor);
  }
  return 0;
}

int Sftp(int files, int rounds, size_t size_mib) {
  Bench b(MakeTempDir());
  const fs::path state = b.dir() / "peers";
  auto sftp = StartSftp(state);
  db::TransferConfig c;
  c.SourceType = "local";
  c.SourcePath = (b.dir() / "src").string();
  c.DestinationType = "sftp";
  c.DestHost = sftp["SFTP_HOST"];
  c.DestPort = std::stoll(sftp["SFTP_PORT"]);
  c.DestUser = sftp["SFTP_USER"];
  c.DestPassword = sftp["SFTP_PASS"];
  c.DestinationPath = "out";
  c.FilePattern = "*";
  const uint64_t job = b.AddJob(c);
  const std::string conf = db::GetConfigRclonePath(c);
  const bool big = size_mib > 0;
  const size_t size = big ? size_mib << 20 : 1024;
  const fs::path served = fs::path(sftp["SFTP_ROOT"]) / "out";
  std::vector<Side> sides = {
      {"daemon", [&] { return b.Run(job, config::kEngineDaemon); }, {}},
      {big ? "rclone-moveto" : "rclone-move",
       [&] {
         if (big) {
           // Without the hash check the tool runs over SSH (it fails against
           // this server from the command line): the floor only gets faster.
           return Bench::Tool({"--config", conf, "moveto", "--sftp-disable-hashcheck",
                               db::RemoteFile(db::SourceRemote(c), "file_0000.dat"),
                               db::RemoteFile(db::DestinationRemote(c), "file_0000.dat")});
         }
         return Bench::Tool(
             {"--config", conf, "move", db::SourceRemote(c), db::DestinationRemote(c)});
       },
       {}},
  };
  if (!big) {
    sides.push_back({"process", [&] { return b.Run(job, config::kEngineProcess); }, {}});
  }
  Rounds(sides, rounds, [&] {
    fs::remove_all(b.dir() / "src");
    fs::remove_all(served);
    MakeFiles(b.dir() / "src", big ? 1 : files, size);
  });
  StopPeers(state);
  const double floor = Median(sides[1].times);
  for (const Side& s : sides) {
    const double m = Median(s.times);
    if (big) {
      Report(
          "sftp one {} MiB file, {} rounds: {} median {:.3f} s, {:.1f} MiB/s, {:.2f} x the "
          "throughput of one rclone moveto",
          size_mib, rounds, s.name, m, static_cast<double>(size_mib) / m, floor / m);
    } else {
      Report("sftp {} files, {} rounds: {} median {:.3f} s, {:.2f} x one rclone move", files,
             rounds, s.name, m, m / floor);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("AWS_CA_BUNDLE");
  const std::string what = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (what == "local") return Local(arg(2, 200), arg(3, 7));
  if (what == "sftp") return Sftp(arg(2, 50), arg(3, 7), 0);
  if (what == "big") return Sftp(1, arg(3, 5), static_cast<size_t>(arg(2, 200)));
  Report("usage: bench_engine local [FILES] [ROUNDS] | sftp [FILES] [ROUNDS] | big [MIB] [ROUNDS]");
  return 2;
}
