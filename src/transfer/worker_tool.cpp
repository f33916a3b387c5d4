/*
 * Runs a transfer through a daemon on a worker host that other runs may share. WorkerTool::Start
 * translates the flags, reads the remote definitions, checks that the worker answers, sweeps
 * leftovers and creates the run's remotes under names holding the run's id. WorkerSession then
 * carries the calls, mapping folders to those names, and deletes the remotes on Stop. It uses two
 * clients on one endpoint: one for the run's calls, which can be cancelled, and one for control
 * calls, which must still work afterwards. When a call gets no answer, a probe decides whether the
 * worker is lost.
 */
#include "transfer/worker_tool.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "db/rclone_config.h"

namespace ferrix::transfer {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Calls of the session itself: the probe, the remotes' making and removal.
constexpr milliseconds kControlCall{10'000};
constexpr milliseconds kProbeCall{5'000};
constexpr milliseconds kDeleteCall{5'000};

// How a flag's value reaches the daemon's options.
enum class Value { kInt, kFloat, kText, kDuration, kTrue, kNoEffect };

// One accepted command-line flag and the daemon option it sets. The key is empty for flags that
// are accepted but set nothing.
struct WorkerFlag {
  std::string_view flag;
  std::string_view key;  // in the daemon's options
  Value value;
};

// This is the full list of what a worker accepts besides the verbosity flags; WorkerCallConfig
// refuses any other name. Short and long spellings are separate rows with the same key.
constexpr WorkerFlag kWorkerFlags[] = {
    {"--transfers", "Transfers", Value::kInt},
    {"--checkers", "Checkers", Value::kInt},
    {"--retries", "", Value::kNoEffect},
    {"--retries-sleep", "", Value::kNoEffect},
    {"--low-level-retries", "LowLevelRetries", Value::kInt},
    {"--timeout", "Timeout", Value::kDuration},
    {"--contimeout", "ConnectTimeout", Value::kDuration},
    {"--expect-continue-timeout", "ExpectContinueTimeout", Value::kDuration},
    {"--buffer-size", "BufferSize", Value::kText},
    {"--multi-thread-streams", "MultiThreadStreams", Value::kInt},
    {"--multi-thread-cutoff", "MultiThreadCutoff", Value::kText},
    {"--tpslimit", "TPSLimit", Value::kFloat},
    {"--tpslimit-burst", "TPSLimitBurst", Value::kInt},
    {"--max-transfer", "MaxTransfer", Value::kText},
    {"--max-duration", "MaxDuration", Value::kDuration},
    {"--cutoff-mode", "CutoffMode", Value::kText},
    {"--modify-window", "ModifyWindow", Value::kDuration},
    {"--max-backlog", "MaxBacklog", Value::kInt},
    {"--checksum", "CheckSum", Value::kTrue},
    {"-c", "CheckSum", Value::kTrue},
    {"--size-only", "SizeOnly", Value::kTrue},
    {"--ignore-times", "IgnoreTimes", Value::kTrue},
    {"-I", "IgnoreTimes", Value::kTrue},
    {"--ignore-existing", "IgnoreExisting", Value::kTrue},
    {"--ignore-size", "IgnoreSize", Value::kTrue},
    {"--ignore-checksum", "IgnoreChecksum", Value::kTrue},
    {"--no-traverse", "NoTraverse", Value::kTrue},
    {"--no-check-dest", "NoCheckDest", Value::kTrue},
    {"--no-update-modtime", "NoUpdateModTime", Value::kTrue},
    {"--fast-list", "UseListR", Value::kTrue},
    {"--update", "UpdateOlder", Value::kTrue},
    {"-u", "UpdateOlder", Value::kTrue},
    {"--use-server-modtime", "UseServerModTime", Value::kTrue},
    {"--check-first", "CheckFirst", Value::kTrue},
};

// Log levels of the short and long verbosity flags.
std::optional<std::string_view> LogLevelOf(std::string_view flag) {
  if (flag == "-v" || flag == "--verbose") return "INFO";
  if (flag == "-vv" || flag == "-vvv") return "DEBUG";
  if (flag == "-q" || flag == "--quiet") return "ERROR";
  return std::nullopt;
}

// A flag without effect still takes a value: otherwise the "3" of "--retries 3" would be read as
// the next flag and refused.
bool TakesValue(Value v) { return v != Value::kTrue; }

// A duration in the tool's flag syntax ("1h30m", "2.5s", "300ms", "0") as
// nanoseconds, the daemon's unit for it.
std::optional<int64_t> ParseDurationNanos(std::string_view text) {
  // Zero is the one number allowed without a unit; the loop below demands a unit after each
  // number.
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9},
  };
  // Each round takes one number and its unit. "1h30m" adds 1 * 3600e9 and 30 * 60e9, giving
  // 5400000000000.
  double total = 0;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.'))
      ++n;
    if (n == 0) return std::nullopt;
    const std::string number(text.substr(0, n));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // The scan above accepts any mix of digits and dots, so "1.2.3" is caught here: strtod stops
    // before the second dot.
    if (end != number.c_str() + number.size()) return std::nullopt;
    text.remove_prefix(n);
    std::optional<double> unit;
    size_t unit_len = 0;
    for (const auto& [name, scale] : kUnits) {
      // The longest unit that fits ("ms" before "m").
      if (text.starts_with(name) && name.size() > unit_len) {
        unit = scale;
        unit_len = name.size();
      }
    }
    if (!unit) return std::nullopt;
    text.remove_prefix(unit_len);
    total += value * *unit;
  }
  // Keeps the sum within int64_t, whose maximum is about 9.22e18, before it is rounded and
  // converted.
  if (total > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::llround(total));
}

// Turns a flag's text into the JSON type the daemon's option needs. Text that does not fit is an
// error naming the flag, not a default.
base::Result<json> ValueOf(const WorkerFlag& f, std::string_view text) {
  auto bad = [&] { return base::Err("flag {}: \"{}\" is not a valid value", f.flag, text); };
  switch (f.value) {
    case Value::kInt: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be the number: "8x" parses as 8 but leaves `end` before the x and is
      // refused, as is an empty text.
      if (ec != std::errc() || end != text.data() + text.size()) return bad();
      return json(n);
    }
    case Value::kFloat: {
      const std::string s(text);
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // strtod also reads "inf" and "nan", which JSON cannot express as numbers.
      if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) return bad();
      return json(d);
    }
    case Value::kDuration: {
      auto ns = ParseDurationNanos(text);
      if (!ns) return bad();
      return json(*ns);
    }
    case Value::kText:
      return json(std::string(text));
    case Value::kTrue:
    case Value::kNoEffect:
      break;
  }
  // Reached by switches, for which true is the value, and by flags without effect, whose text is
  // not examined and whose result the caller drops.
  return json(true);
}

// A file that cannot be opened gives the same empty string as an empty file; both callers treat
// that as having no key.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A key's text as the tool's key_pem option reads it: one line, taken as
// the inside of a quoted string (line ends written "\n").
std::string PemOption(std::string_view pem) {
  std::string out;
  for (char ch : pem) {
    // With the carriage return dropped, "\r\n" and "\n" line ends both become the same two
    // characters, a backslash and an n.
    if (ch == '\r') continue;
    if (ch == '\n') {
      out += "\\n";
    } else {
      // Backslashes and quotes get a backslash in front, so that they stay themselves when the
      // text is read as the inside of a quoted string.
      if (ch == '\\' || ch == '"') out += '\\';
      out += ch;
    }
  }
  return out;
}

// One run's session with a worker's daemon.
class WorkerSession final : public RcBackend {
 public:
  WorkerSession(const WorkerToolOptions& o, json call_config)
      : name_(o.worker_name),
        calls_(o.endpoint),
        control_(o.endpoint),
        run_id_(o.run_id),
        config_(std::move(call_config)),
        on_lost_(o.on_lost) {}
  // Covers every way out, such as a failed Start; after an earlier Stop there are no names left to
  // delete.
  ~WorkerSession() override { Stop(); }

  base::Result<json> Call(std::string_view method, const json& params,
                          milliseconds timeout) override {
    auto answer = calls_.Call(method, params, timeout);
    // Only a call without any answer raises doubt about the worker. An error the daemon itself
    // sent proves that it is there. The probe runs on the calling thread before the error is
    // returned, so Broken is up to date when the caller sees the failure.
    if (!answer && answer.error().Is(base::ErrorCode::kUnreachable) && !stopped_) {
      Probe(answer.error().message);
    }
    return answer;
  }

  void Stop() override {
    // Set before the cancel, so that failures from here on neither start a probe nor let one under
    // way declare the worker lost.
    stopped_ = true;
    calls_.Cancel();
    // Goes through control_, because calls_ now refuses everything.
    DeleteRemotes();
  }

  std::optional<std::string> Broken() override {
    std::lock_guard lock(mu_);
    return lost_;
  }

  // In run 7 "source_1:/in" becomes "fxr7_source_1:/in" once Create has recorded that section. A
  // folder without a colon or with an unknown remote comes back unchanged, which is also the case
  // after Stop has emptied the map.
  std::string Folder(const std::string& folder) const override {
    const size_t colon = folder.find(':');
    if (colon == std::string::npos) return folder;
    std::lock_guard lock(mu_);
    auto it = names_.find(folder.substr(0, colon));
    if (it == names_.end()) return folder;
    return it->second + folder.substr(colon);
  }

  void AddOptions(json& params) const override {
    // Options under "_config" apply to this one call, so other runs on the same daemon keep
    // theirs.
    if (!config_.empty()) params["_config"] = config_;
  }

  // The run's id keeps this run's stats groups apart from those of other runs on the daemon.
  std::string GroupPrefix() const override { return fmt::format("fxr{}-", run_id_); }

  // Whether the worker answers; the error says why not.
  base::Status Reachable() {
    auto v = control_.Call("core/version", json::object(), kControlCall);
    if (v) return {};
    // The code is set again on the new error, since Start's callers can then still tell an
    // unreachable worker from one that refused.
    if (v.error().Is(base::ErrorCode::kUnreachable)) {
      return base::Err(base::ErrorCode::kUnreachable, "worker {} cannot be reached: {}", name_,
                       v.error().message);
    }
    return base::Err("worker {}: {}", name_, v.error().message);
  }

  // Removes remotes of this server's runs that are no longer under way.
  void Sweep(const std::function<bool(uint64_t)>& alive) {
    // Without a way to ask which runs are alive, nothing may be deleted. The sweep is best effort:
    // a failed listing or deletion does not keep the run from starting.
    if (!alive) return;
    auto listed = control_.Call("config/listremotes", json::object(), kControlCall);
    if (!listed) return;
    auto it = listed->find("remotes");
    if (it == listed->end() || !it->is_array()) return;
    for (const json& r : *it) {
      if (!r.is_string()) continue;
      const std::string name = r.get<std::string>();
      uint64_t id = 0;
      if (!name.starts_with("fxr")) continue;
      const char* first = name.data() + 3;
      auto [end, ec] = std::from_chars(first, name.data() + name.size(), id);
      // "fxr12_source_1" gives id 12 with `end` at the underscore; "fxr_x" has no digits and
      // "fxr12-a" no underscore, so both are left alone. Reading *end is valid even after the last
      // character, where the string has its terminating null. This run's own id is passed over as
      // well.
      if (ec != std::errc() || end == first || *end != '_' || id == run_id_) continue;
      if (alive(id)) continue;
      control_.Call("config/delete", {{"name", name}}, kDeleteCall);
    }
  }

  // Makes one remote of the run's definitions on the worker.
  base::Status Create(const db::RemoteSection& section) {
    // The type is a field of its own in the request, so it is taken out of the options and not
    // repeated among the parameters.
    std::string type;
    json parameters = json::object();
    for (const auto& [key, value] : section.options) {
      if (key == "type") {
        type = value;
      } else if (key == "key_file" && !value.empty()) {
        // The key file is on this server: its content goes in its place.
        std::string pem = ReadWhole(value);
        // Returning here, before the name is recorded, leaves nothing on the worker to remove for
        // this section.
        if (pem.empty()) return base::Err("the key file of {} cannot be read", section.name);
        parameters["key_pem"] = PemOption(pem);
      } else {
        parameters[key] = value;
      }
    }
    const std::string name = WorkerRemoteName(run_id_, section.name);
    {
      std::lock_guard lock(mu_);
      names_[section.name] = name;  // deleted at the end even when the making fails halfway
    }
    // The values are already in the tool's obscured form.
    auto made = control_.Call(
        "config/create",
        {{"name", name},
         {"type", type},
         {"parameters", parameters},
         {"opt", {{"nonInteractive", true}, {"obscure", false}, {"noObscure", true}}}},
        kControlCall);
    if (!made) return base::Err(made.error());
    return {};
  }

  // Key contents, to be taken out of errors with the other secrets.
  std::vector<std::string> KeySecrets(const std::vector<db::RemoteSection>& sections) const {
    // Both spellings are collected, because an error could quote the file's text or the escaped
    // form that Create sends.
    std::vector<std::string> out;
    for (const auto& s : sections) {
      for (const auto& [key, value] : s.options) {
        if (key != "key_file" || value.empty()) continue;
        std::string pem = ReadWhole(value);
        if (pem.empty()) continue;
        // The escaped copy has to be made first, as the next line moves the text away.
        out.push_back(PemOption(pem));
        out.push_back(std::move(pem));
      }
    }
    return out;
  }

 private:
  // A call got no answer: the worker is lost when core/version gets none either.
  void Probe(const std::string& failure) {
    // Several calls tend to fail together. They queue here, so that one probe runs at a time, and
    // those waiting find lost_ set and leave, which also means on_lost_ runs at most once from
    // here.
    std::lock_guard probe(probe_mu_);
    {
      std::lock_guard lock(mu_);
      if (lost_) return;
    }
    // mu_ is not held during this exchange, so Broken and Folder do not wait for the network.
    auto v = control_.Call("core/version", json::object(), kProbeCall);
    if (v || stopped_) return;  // still there: that call failed alone
    const std::string reason = v.error().message;
    {
      // Recorded before the cancel below, so that calls ended by it already find the reason in
      // Broken.
      std::lock_guard lock(mu_);
      lost_ = fmt::format("worker {} was lost ({})", name_, failure);
    }
    calls_.Cancel();
    // Called with mu_ released, so the callback may ask Broken without a deadlock.
    if (on_lost_) on_lost_(reason);
  }

  void DeleteRemotes() {
    std::map<std::string, std::string> names;
    {
      std::lock_guard lock(mu_);
      // Taking the whole map at once means two threads in Stop cannot delete the same remote
      // twice, and leaves the lock free during the slow calls.
      names.swap(names_);
    }
    for (const auto& [section, name] : names) {
      auto gone = control_.Call("config/delete", {{"name", name}}, kDeleteCall);
      // A worker that does not answer takes them along when its daemon ends
      // (or the next run there sweeps them).
      if (!gone && gone.error().Is(base::ErrorCode::kUnreachable)) break;
    }
  }

  const std::string name_;
  RcClient calls_;    // the run's calls; cancelled by Stop
  RcClient control_;  // the session's own calls, after Stop too
  const uint64_t run_id_;
  const json config_;
  const std::function<void(const std::string&)> on_lost_;
  std::atomic<bool> stopped_{false};
  // Held for a whole probe and taken before mu_; never take it while holding mu_.
  std::mutex probe_mu_;
  // Guards lost_ and names_. It is mutable because the const Folder locks it.
  mutable std::mutex mu_;
  std::optional<std::string> lost_;
  std::map<std::string, std::string> names_;  // section -> name on the worker
};

}  // namespace

// Sweep takes these names apart again: the prefix, the digits and the underscore that ends them
// must match what it looks for.
std::string WorkerRemoteName(uint64_t run_id, const std::string& section) {
  return fmt::format("fxr{}_{}", run_id, section);
}

// Builds the options sent with each call. The flags "--transfers", "8", "--timeout=1m", "-v" give
// IgnoreTimes true, Transfers 8, Timeout 60000000000 and LogLevel "INFO". The first flag that is
// unknown or has a bad value ends it with an error, so no flag is dropped silently.
base::Result<json> WorkerCallConfig(const std::vector<std::string>& flags) {
  // Every move copies: equal size and time prove nothing (as on this host).
  json out = {{"IgnoreTimes", true}};
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& tok = flags[i];
    if (tok.empty()) continue;
    if (auto level = LogLevelOf(tok)) {
      out["LogLevel"] = *level;
      continue;
    }
    const size_t eq = tok.find('=');
    // Without an equals sign `eq` is npos and the name is the whole token; "--transfers=2" splits
    // into "--transfers" and "2".
    const std::string_view name = std::string_view(tok).substr(0, eq);
    const WorkerFlag* spec = nullptr;
    for (const WorkerFlag& f : kWorkerFlags) {
      if (f.flag == name) spec = &f;
    }
    if (spec == nullptr) {
      // The daemon's bandwidth limit is one for all its transfers.
      if (name == "--bwlimit") {
        return base::Err(
            "flag --bwlimit is not supported on a worker (it limits the whole worker: give it "
            "on the worker's own command line)");
      }
      return base::Err("flag {} is not supported on a worker", name);
    }
    std::string_view value;
    if (eq != std::string::npos) {
      value = std::string_view(tok).substr(eq + 1);
    } else if (TakesValue(spec->value)) {
      if (i + 1 == flags.size()) return base::Err("flag {} needs a value", name);
      // Moves the index past the value, so that the loop does not take it for a flag.
      value = flags[++i];
    }
    // A switch may be turned off as "--checksum=false"; any other text after the equals sign means
    // true. A bare switch goes through ValueOf, which gives true.
    auto v = spec->value == Value::kTrue && eq != std::string::npos
                 ? base::Result<json>(json(value != "false"))
                 : ValueOf(*spec, value);
    if (!v) return std::unexpected(v.error());
    // A repeated flag replaces the earlier value, so the last one counts.
    if (spec->value != Value::kNoEffect) out[std::string(spec->key)] = *v;
  }
  return out;
}

WorkerTool::~WorkerTool() { Stop(); }

// The order matters: flags and definitions are checked locally, the secrets are complete before
// the first call can fail, and leftovers are swept before the new remotes are made.
base::Result<std::unique_ptr<WorkerTool>> WorkerTool::Start(const WorkerToolOptions& o) {
  // Refused before anything reaches the worker.
  auto call_config = WorkerCallConfig(o.flags);
  if (!call_config) return std::unexpected(call_config.error());
  const std::vector<db::RemoteSection> sections = db::ReadRemoteFile(o.config_path);
  if (sections.empty()) return base::Err("the run's remote definitions cannot be read");

  auto session = std::make_unique<WorkerSession>(o, *call_config);
  std::vector<std::string> secrets = o.secrets;
  for (std::string& pem : session->KeySecrets(sections)) secrets.push_back(std::move(pem));
  // Every failure after the session exists goes through here: the message loses its secrets, and
  // Stop removes the remotes made so far. The error's code is kept.
  auto fail = [&](base::Error e) {
    e.message = db::RedactSecrets(e.message, secrets);
    session->Stop();
    return std::unexpected(std::move(e));
  };
  if (auto up = session->Reachable(); !up) {
    // Control calls do not go through the session's Call and so start no probe; a worker found
    // unreachable during the start has to be reported here and in the loop below.
    if (o.on_lost) o.on_lost(up.error().message);
    return fail(up.error());
  }
  session->Sweep(o.run_alive);
  for (const db::RemoteSection& section : sections) {
    if (auto made = session->Create(section); !made) {
      if (made.error().Is(base::ErrorCode::kUnreachable) && o.on_lost) {
        o.on_lost(made.error().message);
      }
      return fail(base::Error{fmt::format("worker {}: creating the remote {}: {}", o.worker_name,
                                          section.name, made.error().message),
                              made.error().code});
    }
  }
  // The daemon gets the same count as its Transfers option, so the run's parallel calls and the
  // worker's setting come from one flag.
  const int parallel = TransfersOf(o.flags);
  return std::unique_ptr<WorkerTool>(
      new WorkerTool(std::move(session), std::move(secrets), o.deadline, parallel));
}

}  // namespace ferrix::transfer
