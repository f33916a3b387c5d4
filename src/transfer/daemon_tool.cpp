/*
 * Carries out a run's file operations (listing, emptiness check, move, copy, progress) as
 * remote-control calls on a backend. Start launches a daemon for this run alone and wraps it in a
 * LocalDaemon, the backend defined here; the constructor takes any other. Operations pass through
 * DaemonTool::Call, which bounds them by the run's deadline and redacts secrets from errors.
 * Transfer figures are read from the backend directly with a short limit of their own, and failing
 * to get them is not an error.
 */
#include "transfer/daemon_tool.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "db/rclone_config.h"

namespace ferrix::transfer {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultTransfers = 4;
constexpr int kMaxTransfers = 64;
// Calls that only read figures.
constexpr std::chrono::milliseconds kShortCall{10'000};

// The whole text must be a number: "8" gives 8, while "8x", an empty text or a value too large for
// int gives nullopt. A negative number is accepted here and clamped by TransfersOf.
std::optional<int> ParseCount(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// An empty pattern adds no filter at all, so the call then covers everything in the folder.
json WithFilter(json params, const std::string& include) {
  if (!include.empty()) params["_filter"] = {{"IncludeRule", json::array({include})}};
  return params;
}

// A missing key and a value that is not a number both read as 0, so a caller that must tell
// "absent" from zero has to check the key first, as Empty does.
int64_t IntOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace

// The last occurrence decides, even when it does not parse: "--transfers 8 --transfers=x" falls
// back to 4. A bare "--transfers" at the end has no value and is ignored. Results are held within
// 1 to 64, so 0 gives 1 and 100 gives 64.
int TransfersOf(const std::vector<std::string>& flags) {
  std::optional<int> n;
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string_view f = flags[i];
    if (f == "--transfers" && i + 1 < flags.size()) {
      n = ParseCount(flags[i + 1]);
    } else if (f.starts_with("--transfers=")) {
      n = ParseCount(f.substr(12));
    }
  }
  return std::clamp(n.value_or(kDefaultTransfers), 1, kMaxTransfers);
}

namespace {

// The daemon started for this run alone.
class LocalDaemon final : public RcBackend {
 public:
  explicit LocalDaemon(std::unique_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  base::Result<json> Call(std::string_view method, const json& params,
                          std::chrono::milliseconds timeout) override {
    auto answer = daemon_->Call(method, params, timeout);
    // A connection that broke may mean the daemon died: give its end a moment
    // to show, so that Broken() tells that apart from a failure of this call.
    if (!answer && answer.error().message.starts_with("calling ")) {
      // Waits half a second at most (50 rounds of 10 ms). Stopped is tested as well because
      // EndReason stays empty after a stop, which would otherwise use up the full wait.
      for (int i = 0; i < 50 && !daemon_->Stopped() && !daemon_->EndReason(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return answer;
  }
  void Stop() override { daemon_->Stop(); }
  std::optional<std::string> Broken() override {
    auto reason = daemon_->EndReason();
    if (!reason) return std::nullopt;
    return fmt::format("rclone rcd ended: {}", *reason);
  }
  pid_t pid() const { return daemon_->pid(); }

 private:
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace

DaemonTool::DaemonTool(std::unique_ptr<RcBackend> backend, std::vector<std::string> secrets,
                       std::chrono::steady_clock::time_point deadline, int parallel)
    : backend_(std::move(backend)),
      secrets_(std::move(secrets)),
      deadline_(deadline),
      parallel_(std::clamp(parallel, 1, kMaxTransfers)) {}

base::Result<std::unique_ptr<DaemonTool>> DaemonTool::Start(const DaemonToolOptions& options) {
  DaemonOptions d;
  d.tool = options.tool;
  d.config_path = options.config_path;
  for (const std::string& f : options.flags) {
    if (!f.empty()) d.flags.push_back(f);
  }
  // Every move copies (see MoveArgs): equal size and time prove nothing.
  d.flags.push_back("--ignore-times");
  d.start_timeout = options.start_timeout;
  d.stop_grace = std::chrono::milliseconds(2000);
  auto daemon = Daemon::Start(d);
  // The message includes what the tool printed, which may repeat secret values from its settings.
  if (!daemon) return base::Err("{}", db::RedactSecrets(daemon.error().message, options.secrets));
  auto backend = std::make_unique<LocalDaemon>(std::move(*daemon));
  // Read before the backend is moved into the tool, which leaves this pointer null.
  const pid_t pid = backend->pid();
  auto tool = std::make_unique<DaemonTool>(std::move(backend), options.secrets, options.deadline,
                                           TransfersOf(options.flags));
  tool->pid_ = pid;
  return tool;
}

base::Result<json> DaemonTool::Call(std::string_view method, json params) {
  // Rounding up turns a remainder of 0.4 ms into 1 ms. Rounded down it would be 0, which
  // Daemon::Call takes as no limit at all.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) return base::Err("calling {}: the run's time is up", method);
  backend_->AddOptions(params);
  auto answer = backend_->Call(method, params, left);
  if (!answer) {
    // The error is copied and only its message replaced, so its other contents reach the caller
    // unchanged.
    base::Error e = answer.error();
    e.message = db::RedactSecrets(e.message, secrets_);
    return base::Err(std::move(e));
  }
  return answer;
}

base::Result<std::optional<bool>> DaemonTool::Empty(const std::string& folder,
                                                    const std::string& include) {
  auto size = Call("operations/size", WithFilter({{"fs", backend_->Folder(folder)}}, include));
  if (!size) return std::unexpected(size.error());
  // An answer without a count gives an empty optional, meaning unknown; reading it as 0 would
  // report a folder as empty without proof.
  if (!size->contains("count")) return std::optional<bool>();
  return std::optional<bool>(IntOf(*size, "count") == 0);
}

base::Result<std::vector<ListedEntry>> DaemonTool::List(const std::string& folder,
                                                        const std::string& include) {
  auto listing = Call("operations/list",
                      WithFilter({{"fs", backend_->Folder(folder)}, {"remote", ""}}, include));
  if (!listing) return std::unexpected(listing.error());
  std::vector<ListedEntry> out;
  auto it = listing->find("list");
  if (it == listing->end() || !it->is_array()) return out;
  for (const json& item : *it) {
    if (!item.is_object()) continue;
    ListedEntry e;
    // The path is preferred and the bare name is the fallback; an entry with neither is dropped
    // below.
    e.name = item.value("Path", item.value("Name", std::string()));
    e.size = IntOf(item, "Size");
    e.is_dir = item.value("IsDir", false);
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

base::Result<int64_t> DaemonTool::FileOp(std::string_view method, const FileCall& call) {
  // The counter gives each operation a group of its own, so the figures read afterwards cover this
  // file alone. With an empty prefix and the counter at 3 the group is "file-3".
  const std::string group = fmt::format("{}file-{}", backend_->GroupPrefix(), next_group_++);
  auto done = Call(method, {{"srcFs", backend_->Folder(call.src_folder)},
                            {"srcRemote", call.src_name},
                            {"dstFs", backend_->Folder(call.dst_folder)},
                            {"dstRemote", call.dst_name},
                            {"_group", group}});
  if (!done) return std::unexpected(done.error());
  // The tool keeps the figures of its latest groups (1000 by default) and
  // drops older ones itself.
  int64_t bytes = 0;
  // This bypasses the run's deadline, so a transfer that finished just in time can still be
  // counted. If the call fails, the operation still succeeds and reports 0 bytes.
  if (auto stats = backend_->Call("core/stats", {{"group", group}}, kShortCall)) {
    bytes = IntOf(*stats, "bytes");
  }
  return bytes;
}

base::Result<int64_t> DaemonTool::MoveFile(const FileCall& call) {
  return FileOp("operations/movefile", call);
}

base::Result<int64_t> DaemonTool::CopyFile(const FileCall& call) {
  return FileOp("operations/copyfile", call);
}

ToolStats DaemonTool::Stats() {
  ToolStats out;
  auto stats = backend_->Call("core/stats", json::object(), kShortCall);
  if (!stats) return out;
  // A daemon shared with other runs: only this run's groups count, and the
  // speed is theirs.
  const std::string prefix = backend_->GroupPrefix();
  // An empty prefix means the daemon serves this run only, so its overall speed can be used as it
  // is. Otherwise the speeds of matching items are summed below: 100 and 50 in this run's groups
  // and 300 in another's give 150.
  if (auto s = stats->find("speed"); prefix.empty() && s != stats->end() && s->is_number())
    out.speed = s->get<double>();
  if (auto t = stats->find("transferring"); t != stats->end() && t->is_array()) {
    for (const json& item : *t) {
      if (!item.is_object()) continue;
      if (!prefix.empty() && !item.value("group", std::string()).starts_with(prefix)) continue;
      out.bytes += IntOf(item, "bytes");
      if (!prefix.empty()) {
        if (auto s = item.find("speed"); s != item.end() && s->is_number())
          out.speed += s->get<double>();
      }
      out.transferring.push_back(item.value("name", std::string()));
    }
  }
  return out;
}

}  // namespace ferrix::transfer
