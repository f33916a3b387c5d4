// Benchmarks of job runs and the scheduler (see bench/README.md).
//
//   bench_jobs overhead [FILES] [ROUNDS]  one run of FILES small local files through
//                                         executeJob against the same moveto commands
//                                         run by a shell loop
//   bench_jobs precision [FIRINGS]        lateness of a "* * * * * *" entry
//   bench_jobs idle [JOBS] [SECONDS]      cost of JOBS scheduled jobs that do not fire
//
// Run lines of executeJob go to standard output; send it to /dev/null.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "scheduler/cron.h"
#include "scheduler/scheduler.h"

namespace fs = std::filesystem;
using namespace ferrix;
using Clock = std::chrono::steady_clock;

namespace {

// Results go to standard error, so that run lines can be thrown away.
template <typename... Args>
void Report(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = fmt::format(f, std::forward<Args>(args)...);
  s.push_back('\n');
  std::fputs(s.c_str(), stderr);
}

// mkdtemp writes the generated name over the six X characters in place, so the template has to be
// a writable string.
fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ferrix-bench-XXXXXX").string();
  return fs::canonical(::mkdtemp(tmpl.data()));
}

void MakeFiles(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::string body(1024, 'x');
  for (int i = 0; i < count; ++i) {
    std::ofstream(dir / fmt::format("file_{:04}.dat", i)) << body;
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy, so sorting leaves the caller's per-round order alone. An even count averages the
// two middle values: 1, 2, 3 and 10 give 2.5. Needs at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank over the sorted copy, which needs at least one value.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index: for 500 values and p 0.99, 0.99 * 499
  // + 0.5 = 494.51, so index 494 is taken.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Six characters is the length of the label; stol skips the blanks after it and stops at the
    // unit. Without such a line the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuSeconds(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process and of its waited-for children.
double AllCpuSeconds() { return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN); }

// Times the same move of the same files twice per round, first through executeJob, then through a
// shell loop, and compares the medians. Setup failures return 1; a failing loop or a file left
// behind is only reported, and the rounds go on.
int Overhead(int files, int rounds) {
  fs::path dir = MakeTempDir();
  // The loop reads configs/config_1.conf relative to this directory, so the change has to come
  // before the remote definitions are generated.
  fs::current_path(dir);
  auto store = db::Initialize((dir / "ferrix.db").string());
  if (!store) {
    Report("store: {}", store.error());
    return 1;
  }
  db::TransferConfig config;
  config.Name = "bench";
  config.SourceType = "local";
  config.SourcePath = (dir / "src").string();
  config.DestinationType = "local";
  config.DestinationPath = (dir / "dst").string();
  config.CreatedBy = 1;
  // The loop names config_1, source_1 and dest_1 outright, which relies on this being the first
  // configuration of a fresh store, with ID 1.
  if (auto st = (*store)->CreateTransferConfig(config); !st) return 1;
  if (auto st = db::GenerateRcloneConfig(config); !st) {
    Report("remote definitions: {}", st.error());
    return 1;
  }
  db::Job job;
  job.Name = "bench";
  job.ConfigID = config.ID;
  // Seconds come first, so this is due only at midnight on 1 January; the measured runs come from
  // the direct executeJob calls below.
  job.Schedule = "0 0 0 1 1 *";
  job.Enabled = true;
  job.CreatedBy = 1;
  if (auto st = (*store)->CreateJob(job); !st) return 1;
  // The command lines of the process engine, one tool process per file.
  scheduler::TransferRules rules;
  rules.Engine = config::kEngineProcess;
  auto sched = scheduler::New(*store, rules);

  // The loop runs exactly the transfer command lines of a run.
  const std::string loop =
      "cd \"$1\" && for f in $(ls \"$2\"); do rclone --config configs/config_1.conf moveto "
      "--progress --stats-one-line --verbose --stats 1s --ignore-times \"source_1:$2/$f\" "
      "\"dest_1:$3/$f\"; "
      "done >/dev/null 2>&1";
  std::vector<double> ferrix_times, loop_times, ferrix_cpu, loop_cpu;
  for (int round = 0; round < rounds; ++round) {
    // A move empties the source, so both sides start from a rebuilt source and no destination. The
    // rebuilding stays outside the timed part.
    fs::remove_all(dir / "src");
    fs::remove_all(dir / "dst");
    MakeFiles(dir / "src", files);
    // Children are counted too, because both sides spend CPU in tool processes they start; this
    // process's own usage would miss that work.
    double c0 = AllCpuSeconds();
    auto t0 = Clock::now();
    sched->executeJob(job.ID);
    ferrix_times.push_back(Seconds(Clock::now() - t0));
    ferrix_cpu.push_back(AllCpuSeconds() - c0);
    // Looks at the first file only, as a cheap sign that the run moved something.
    if (fs::exists(dir / "src" / "file_0000.dat")) Report("run left files behind");

    fs::remove_all(dir / "src");
    fs::remove_all(dir / "dst");
    MakeFiles(dir / "src", files);
    c0 = AllCpuSeconds();
    t0 = Clock::now();
    // With bash -c the word after the script becomes $0, so "loop" fills that place and the three
    // directories arrive as $1, $2 and $3.
    base::ProcessResult r = base::RunCombined({"/bin/bash", "-c", loop, "loop", dir.string(),
                                               (dir / "src").string(), (dir / "dst").string()});
    loop_times.push_back(Seconds(Clock::now() - t0));
    loop_cpu.push_back(AllCpuSeconds() - c0);
    if (!r.ok()) Report("loop: {}", r.error->message);
    Report(
        "round {}: executeJob {:.3f} s ({:.3f} s CPU), shell loop {:.3f} s ({:.3f} s CPU), "
        "ratio {:.4f}",
        round + 1, ferrix_times.back(), ferrix_cpu.back(), loop_times.back(), loop_cpu.back(),
        ferrix_times.back() / loop_times.back());
  }
  // The wall ratio printed below divides these two medians; it is not the median of the per-round
  // ratios. The best ratio divides the two minima, which may come from different rounds.
  double f = Median(ferrix_times), l = Median(loop_times);
  double fmin = *std::min_element(ferrix_times.begin(), ferrix_times.end());
  double lmin = *std::min_element(loop_times.begin(), loop_times.end());
  Report(
      "files {}, rounds {}: executeJob median {:.3f} s ({:.2f} ms/file), shell loop median "
      "{:.3f} s ({:.2f} ms/file); wall ratio median {:.4f}, best {:.4f}; CPU ratio median "
      "{:.4f}",
      files, rounds, f, 1000 * f / files, l, 1000 * l / files, f / l, fmin / lmin,
      Median(ferrix_cpu) / Median(loop_cpu));
  sched->Stop();
  // Leaves the temporary tree before it is deleted, so the process does not keep a removed working
  // directory.
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}

// Lets an every-second entry fire on the real clock and collects how far into the second each
// callback starts. It takes about one second per firing, so the default of 500 needs over eight
// minutes.
int Precision(int firings) {
  scheduler::Cron cron;
  std::mutex mu;
  std::vector<double> lateness_ms;
  std::atomic<int> count{0};
  auto done = std::make_shared<std::atomic<bool>>(false);
  cron.Start();
  auto id = cron.AddFunc("* * * * * *", [&] {
    // The wall clock, not the steady Clock used elsewhere, because the entry is due on whole
    // calendar seconds.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // The remainder within the second, in milliseconds: a callback at 12:00:05.0023 gives
    // 2,300,000 ns, so 2.3.
    double late = static_cast<double>(ns % 1000000000) / 1e6;
    std::lock_guard lock(mu);
    // Firings beyond the requested number add no sample, so the vector ends with exactly that
    // many. The count is raised after the push, so once the waiting loop sees the target, all
    // samples are in.
    if (count.load() < firings) lateness_ms.push_back(late);
    count.fetch_add(1);
  });
  if (!id) {
    Report("cron: {}", id.error());
    return 1;
  }
  while (count.load() < firings) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cron.Stop();
  // The same mutex as in the callback, held while the vector is read for the figures.
  std::lock_guard lock(mu);
  Report("firings {}: lateness after the whole second p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms",
         lateness_ms.size(), Percentile(lateness_ms, 0.5), Percentile(lateness_ms, 0.99),
         *std::max_element(lateness_ms.begin(), lateness_ms.end()));
  return 0;
}

// Stores the jobs first and only then creates the scheduler, so New() has all of them to load and
// its time and memory growth can be measured. Afterwards it sleeps and charges the CPU used
// meanwhile to idling. Both arguments must be above zero, as the figures divide by them.
int Idle(int jobs, int seconds) {
  fs::path dir = MakeTempDir();
  fs::current_path(dir);
  auto store = db::Initialize((dir / "ferrix.db").string());
  if (!store) return 1;
  db::TransferConfig config;
  config.Name = "bench";
  config.SourceType = "local";
  // The paths need not exist, since no job is meant to run.
  config.SourcePath = "/nonexistent";
  config.DestinationType = "local";
  config.DestinationPath = "/nonexistent";
  config.CreatedBy = 1;
  if (!(*store)->CreateTransferConfig(config)) return 1;
  for (int i = 0; i < jobs; ++i) {
    // The index is spread over second, minute, hour and month: job 3725 gets "5 2 1 1 6 *", which
    // is 01:02:05 on 1 June.
    db::Job job;
    job.Name = "idle";
    job.ConfigID = config.ID;
    // Spread over the year, never within the measurement.
    job.Schedule =
        fmt::format("{} {} {} 1 {} *", i % 60, (i / 60) % 60, (i / 3600) % 24, 1 + i % 12);
    job.Enabled = true;
    job.CreatedBy = 1;
    if (!(*store)->CreateJob(job)) return 1;
  }
  // Read after the store is open and filled, so the growth reported covers New() and not the
  // inserts.
  long rss_before = RssKiB();
  auto t0 = Clock::now();
  auto sched = scheduler::New(*store);
  double load = Seconds(Clock::now() - t0);
  long rss_after = RssKiB();
  // Starts after New() so that loading is left out. RUSAGE_SELF covers all threads of the process,
  // the scheduler's included.
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds() - cpu0;
  // Growth of 2000 KiB over 10000 jobs prints as 205 B/job, and 0.03 s of CPU over 30 s as 0.100%
  // of one core.
  Report(
      "jobs {}: New() {:.3f} s, RSS {} KiB before, {} KiB after (+{} KiB, {:.0f} B/job); "
      "idle CPU over {} s: {:.4f} s ({:.3f}% of one core)",
      jobs, load, rss_before, rss_after, rss_after - rss_before,
      1024.0 * static_cast<double>(rss_after - rss_before) / jobs, seconds, cpu,
      100 * cpu / seconds);
  sched->Stop();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("AWS_CA_BUNDLE");
  std::string what = argc > 1 ? argv[1] : "";
  // A missing argument takes the default given at the call.
  auto arg = [&](int i, int def) { return argc > i ? std::atoi(argv[i]) : def; };
  if (what == "overhead") return Overhead(arg(2, 200), arg(3, 3));
  if (what == "precision") return Precision(arg(2, 500));
  if (what == "idle") return Idle(arg(2, 10000), arg(3, 30));
  std::fputs(
      "usage: bench_jobs overhead [FILES] [ROUNDS] | precision [FIRINGS] | idle [JOBS] "
      "[SECONDS]\n",
      stderr);
  // Status 2 marks a wrong command line, apart from the 1 of a failed setup.
  return 2;
}
