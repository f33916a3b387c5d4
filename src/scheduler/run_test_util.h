#pragma once

// Helpers shared by the run, scheduler and transfer tests.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/db.h"
#include "db/records.h"
#include "scheduler/live_runs.h"
#include "scheduler/scheduler.h"
#include "scheduler/transfer_rules.h"

namespace ferrix::scheduler::testing {

namespace fs = std::filesystem;

inline fs::path SourceDir() {
  if (const char* src = std::getenv("FERRIX_SOURCE_DIR")) return src;
  return fs::path(__FILE__).parent_path() / "../..";
}

inline fs::path PeersDir() { return fs::canonical(SourceDir() / "tests/peers"); }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh temporary directory that is the working directory for the scope
// (the remote definitions live in "configs" below it).
class TempWorkDir {
 public:
  TempWorkDir() {
    old_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "ferrix-run-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
    fs::current_path(path_);
  }
  ~TempWorkDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path old_;
  fs::path path_;
};

// The fake transfer tool (tests/peers/fake-rclone) as RCLONE_PATH.
class FakeTool {
 public:
  explicit FakeTool(const fs::path& dir)
      : dir_(dir),
        tool_("RCLONE_PATH", (PeersDir() / "fake-rclone").string()),
        fake_dir_("FAKE_RCLONE_DIR", dir.string()) {
    fs::create_directories(dir_);
  }

  // GLOB<TAB>EXIT<TAB>OUTPUT lines; see the script.
  void Rules(const std::vector<std::string>& rules) {
    std::string text;
    for (const std::string& r : rules) text += r + "\n";
    WriteFile(dir_ / "rules", text);
  }

  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(dir_ / "calls"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      size_t start = 0;
      for (;;) {
        size_t sep = line.find('\x1f', start);
        args.push_back(line.substr(start, sep == std::string::npos ? sep : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

 private:
  fs::path dir_;
  ScopedEnv tool_;
  ScopedEnv fake_dir_;
};

// Rules that drive the tool by command lines, as the fake tool expects.
inline TransferRules ProcessRules() {
  TransferRules rules;
  rules.Engine = config::kEngineProcess;
  return rules;
}

inline std::shared_ptr<db::DB> OpenStore(const fs::path& path) {
  auto store = db::Initialize(path.string());
  if (!store) {
    ADD_FAILURE() << store.error().message;
    return nullptr;
  }
  return *store;
}

// The administrator that owns the test configurations (id 1 in a fresh store):
// runs check the owner's rights before the tool starts.
inline void AddOwner(db::DB& store, bool admin = true) {
  db::User u;
  u.Email = "owner@ferrix.test";
  u.PasswordHash = "x";
  u.IsAdmin = admin;
  auto st = store.CreateUser(u);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
}

// Stores a job on the configuration; enabled with the given schedule.
inline db::Job AddJob(db::DB& store, uint64_t config_id, const std::string& schedule,
                      bool enabled = true) {
  db::Job job;
  job.Name = "job";
  job.ConfigID = config_id;
  job.Schedule = schedule;
  job.Enabled = enabled;
  job.CreatedBy = 1;
  auto st = store.CreateJob(job);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  return job;
}

inline std::vector<db::JobHistory> Runs(db::DB& store) {
  auto rows = store.ListRecentJobHistories(1000, db::Preload::kNone);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  if (!rows) return {};
  std::vector<db::JobHistory> out = std::move(*rows);
  std::sort(out.begin(), out.end(),
            [](const db::JobHistory& a, const db::JobHistory& b) { return a.ID < b.ID; });
  return out;
}

// Waits up to `limit` for cond; true when it held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Starts a run on a thread of its own; the history id once its row exists.
inline uint64_t StartRunOf(Scheduler& sched, uint64_t job_id) {
  std::promise<uint64_t> row;
  auto got = row.get_future();
  EXPECT_TRUE(sched.RunJobNow(job_id, [&row](uint64_t id) { row.set_value(id); }));
  return got.get();
}

// The run's row once it is closed and the run has left the live table.
inline db::JobHistory WaitForRunEnd(db::DB& store, uint64_t history_id) {
  db::JobHistory run;
  EXPECT_TRUE(WaitFor(
      [&] {
        auto r = store.GetJobHistory(history_id);
        if (!r || r->Status == db::kStatusRunning) return false;
        run = *r;
        return true;
      },
      std::chrono::seconds(60)));
  // The run leaves the live table after its row is closed.
  EXPECT_TRUE(WaitFor([&] { return !ServerLiveRuns().Get(history_id).has_value(); }));
  return run;
}

}  // namespace ferrix::scheduler::testing
