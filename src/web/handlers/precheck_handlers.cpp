// Checks before the first run: connection tests of either side, the folder
// browser and the preview of what a configuration would move, all through
// the real tool on remote definitions written for the one request (the
// form's values; a saved configuration's secrets where a field is empty).
// Nothing here changes a stored record or a file the tool would move.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "components/schedule_help.h"
#include "db/config_fields.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "db/remote_paths.h"
#include "scheduler/cron_words.h"
#include "scheduler/output_pattern.h"
#include "scheduler/transfer_rules.h"
#include "web/handlers/config_codec.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using db::FieldSide;
using db::TransferConfig;

// Applies to each tool call on its own, so a preview, which makes two, can take about twice as
// long.
constexpr auto kToolLimit = std::chrono::seconds(15);
// Limits the files listed in the answer, not the ones counted: the total and the collisions still
// cover the whole source.
constexpr size_t kPreviewFiles = 200;
// In bytes. A longer text is cut here and ends in "...".
constexpr size_t kMaxReason = 2000;

// A refusal before the tool runs: the status, the message and the field.
struct Refusal {
  // Needed because the constructor below removes the implicit one, and the handlers declare an
  // empty Refusal for LoadProbe to fill.
  Refusal() = default;
  // Allows the short form {404, "Config not found"} both in assignments and as an argument of
  // AnswerRefusal.
  Refusal(int code, std::string text, std::string key = {})
      : status(code), message(std::move(text)), field(std::move(key)) {}
  int status = 400;
  std::string message;
  // The form field to mark. Empty when no single field is to blame, and then the answer has no
  // "field" key.
  std::string field;
};

// The configuration a check works on: a saved one (config_id, the caller's or
// an administrator's) with the posted fields over it, or the posted fields.
struct Probe {
  TransferConfig config;
  // What an empty secret field means: empty for a new configuration, "keep the saved one" when
  // config_id named a stored configuration.
  db::EmptySecrets empty = db::EmptySecrets::kEmpty;
  // The rights of the configuration's owner, not of the caller: an administrator who tests another
  // user's configuration gets the limits that its runs would have.
  bool owner_is_admin = false;
};

// Returns nothing exactly when it has filled in the refusal, so a caller just passes that on.
// Access is checked before the posted fields are laid over the saved ones, and nothing is written
// back to the database.
std::optional<Probe> LoadProbe(const Handlers& hs, http::Context& c, Refusal& refusal) {
  if (auto parsed = c.ParseForm(); !parsed) {
    refusal = {400, fmt::format("Invalid form data: {}", parsed.error())};
    return std::nullopt;
  }
  Probe p;
  // The caller owns a configuration that is not saved yet; for a saved one the stored owner takes
  // over below.
  uint64_t owner = CurrentUserID(c);
  const std::string config_id = c.PostForm("config_id").value_or("");
  if (!config_id.empty()) {
    // An ID that cannot be parsed gets the same 404 as one that does not exist. Both arms of the
    // conditional must have the same type, hence the explicit Result around the error.
    auto id = ParseID(config_id);
    auto saved = id ? hs.DB->GetTransferConfig(*id)
                    : base::Result<TransferConfig>(std::unexpected(db::RecordNotFound()));
    if (!saved) {
      refusal = {404, "Config not found"};
      return std::nullopt;
    }
    if (!CanAccess(c, saved->CreatedBy)) {
      refusal = {403, "You do not have permission to use this config"};
      return std::nullopt;
    }
    p.config = std::move(*saved);
    p.empty = db::EmptySecrets::kKeepSaved;
    owner = p.config.CreatedBy;
  }
  // Kept aside because the binding writes into the same object; the ID and the owner are put back
  // afterwards, so posted fields cannot change whose configuration this is.
  const uint64_t id = p.config.ID;
  if (auto bound = BindConfigForm(c, p.config); !bound) {
    refusal = {400, fmt::format("Invalid form data: {}", bound.error())};
    return std::nullopt;
  }
  p.config.ID = id;
  p.config.CreatedBy = owner;
  auto account = hs.DB->GetUserByID(owner);
  // An owner who cannot be loaded counts as an ordinary user, which applies the stricter limits.
  p.owner_is_admin = account && account->IsAdmin;
  return p;
}

// A missing field means the source, but a field that is present with another value, the empty one
// included, gives nothing, which the handlers answer with 400.
std::optional<FieldSide> SideOfRequest(const http::Context& c) {
  const std::string side = c.PostForm("side").value_or("source");
  if (side == "source") return FieldSide::kSource;
  if (side == "destination" || side == "dest") return FieldSide::kDest;
  return std::nullopt;
}

// Looks the key up in the field table. A key that is not there, or a field that belongs to neither
// side, gives false, so SideProblem passes over a problem reported for it.
bool OnSide(std::string_view key, FieldSide side) {
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.key == key) return f.side == side;
  }
  return false;
}

// The first problem of one side (its kind's fields, its values and local
// path under the owner's rights), or none.
std::optional<scheduler::FieldProblem> SideProblem(const Handlers& hs, const Probe& p,
                                                   FieldSide side, bool path_required = true) {
  const std::string_view path_key = db::SideField(side, db::FieldPart::kPath).key;
  // Comes first because a folder on a worker's disk cannot be reached from this server, whatever
  // the other fields hold.
  if (scheduler::OnWorkerDisk(p.config, side)) {
    return scheduler::FieldProblem{
        std::string(path_key),
        fmt::format("{} is on the disk of a worker with tag {}: this server cannot list or test it",
                    db::SideField(side, db::FieldPart::kPath).label, p.config.WorkerTag)};
  }
  // The rule check names no field of its own, so its message is attached to the side's path.
  if (auto st = scheduler::CheckSideRules(hs.Transfer, p.config, side, p.owner_is_admin); !st) {
    return scheduler::FieldProblem{std::string(db::SideField(side, db::FieldPart::kPath).key),
                                   st.error().message};
  }
  // With a saved configuration the field check is also given the stored secrets, so that a secret
  // left empty in the form need not count as missing.
  const db::SavedSecrets saved =
      p.empty == db::EmptySecrets::kKeepSaved ? db::SavedSecretsOf(p.config) : db::SavedSecrets{};
  for (auto& problem :
       scheduler::CheckConfigFields(hs.Transfer, p.config, p.owner_is_admin, saved)) {
    // Recognised by the field and the end of the message. If the checker's wording changed,
    // browsing from the top of a remote would be refused.
    if (!path_required && problem.field == path_key && problem.message.ends_with("is required")) {
      continue;  // the top of the remote
    }
    // The check covers the whole configuration. Problems of the other side are passed over, so the
    // source can be tested while the destination is still blank.
    if (OnSide(problem.field, side)) return problem;
  }
  // This check is not narrowed to one side and names no field, hence the empty key.
  if (auto st = db::CheckRemoteValues(p.config); !st) {
    return scheduler::FieldProblem{"", st.error().message};
  }
  return std::nullopt;
}

bool IsLogLine(std::string_view line) {
  // "2026/01/02 15:04:05 LEVEL: ..." as the tool logs.
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
         line[13] == ':' && line[16] == ':' && line[19] == ' ';
}

struct ToolAnswer {
  bool ok = false;
  // Filled only on success; after a failure the plain lines go into the reason.
  std::vector<std::string> lines;  // what it printed, without its log lines
  std::string reason;              // why it failed, redacted
};

// One tool call on the temporary definitions, stopped after kToolLimit.
ToolAnswer RunTool(const db::TemporaryRemotes& remotes, const TransferConfig& config,
                   std::vector<std::string> args) {
  // The tool makes a single attempt, with its own time-outs of 10 and 15 seconds, since repeated
  // tries would run into kToolLimit and hide the real error behind "no answer".
  std::vector<std::string> argv{db::RclonePath(),      "--config", remotes.path(), "--quiet",
                                "--contimeout",        "10s",      "--timeout",    "15s",
                                "--low-level-retries", "1",        "--retries",    "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits limits;
  // A point on the steady clock, so setting the system time does not shorten or stretch the limit.
  limits.deadline = std::chrono::steady_clock::now() + kToolLimit;
  limits.grace = std::chrono::milliseconds(1000);
  const base::ProcessResult run = base::RunCombined(argv, limits);

  // Both sources are needed: the file can hold saved secrets that the form left empty, while the
  // configuration holds the values as they were typed.
  std::vector<std::string> secrets = db::SecretsOfRemoteFile(remotes.path());
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.secret) secrets.push_back(config.*f.text());
  }
  ToolAnswer out;
  out.ok = run.ok();
  std::vector<std::string> log;
  // Walks the output line by line through views into run.output, which stays alive for the whole
  // loop. A last line without a line break is handled too: find gives npos and the rest becomes
  // empty.
  for (std::string_view rest = run.output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (IsLogLine(line)) {
      std::string_view text = line.substr(20);
      // A notice about the configuration file says nothing about why a call failed.
      if (text.starts_with("NOTICE: Config file")) continue;
      // The prefixes are tried in this order, so "ERROR : Failed to lsf: no such host" loses both
      // and leaves "no such host".
      for (std::string_view prefix : {"ERROR : ", "Failed to lsf: "}) {
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
      }
      log.emplace_back(text);
    } else if (out.ok) {
      // Output and log arrive in one stream. On success a line that is not a log line is a result;
      // on failure it is taken as part of the explanation.
      out.lines.emplace_back(line);
    } else {
      log.emplace_back(line);
    }
  }
  // Warnings logged by a successful call are dropped here.
  if (out.ok) return out;
  std::string reason;
  // A stopped tool is reported as such, even if it had logged something before.
  if (run.timed_out) {
    reason = fmt::format("no answer within {} s (the tool was stopped)", kToolLimit.count());
  } else {
    for (const std::string& l : log) reason += (reason.empty() ? "" : "\n") + l;
    // A tool that failed without a word, for example because it could not be started, is described
    // by the process error or, failing that, by a fixed text.
    if (reason.empty()) reason = run.error ? run.error->message : "the tool failed";
  }
  if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason) + "...";
  out.reason = db::RedactSecrets(reason, secrets);
  return out;
}

// "local" is the answer for any type not listed above it.
std::string_view KindName(std::string_view type) {
  if (type == "sftp") return "SFTP";
  if (type == "ftp") return "FTP";
  if (type == "smb") return "SMB";
  if (type == "s3") return "S3";
  if (type == "minio") return "MinIO";
  if (type == "b2") return "B2";
  return "local";
}

// The folder of a side in the tool's remote:path form.
std::string SideRemote(const TransferConfig& config, FieldSide side) {
  return side == FieldSide::kSource ? db::SourceRemote(config) : db::DestinationRemote(config);
}

// The part after "remote:", as the user sees the place.
std::string ShownPlace(const std::string& remote) { return remote.substr(remote.find(':') + 1); }

// The key decides the shape of the answer: the connection test uses "message" together with
// success=false, the folder browser and the preview use "error".
void AnswerRefusal(http::Context& c, const Refusal& r, std::string_view error_key) {
  nlohmann::json body{{error_key, r.message}};
  if (error_key == "message") body["success"] = false;
  if (!r.field.empty()) body["field"] = r.field;
  c.Json(r.status, body);
}

}  // namespace

void Handlers::HandleTestConnection(http::Context& c) {
  Refusal refusal;
  auto probe = LoadProbe(*this, c, refusal);
  if (!probe) return AnswerRefusal(c, refusal, "message");
  const auto side = SideOfRequest(c);
  if (!side) {
    return AnswerRefusal(c, {400, "side must be \"source\" or \"destination\""}, "message");
  }
  if (auto problem = SideProblem(*this, *probe, *side)) {
    // A wrong field is a normal outcome of the test and comes with 200 and success=false; 400, 403
    // and 404 are kept for requests that cannot be tested at all.
    return AnswerRefusal(c, {200, problem->message, problem->field}, "message");
  }
  // Written only after all the checks have passed. The object must stay in scope until RunTool
  // returns, because the tool and the search for secrets both read its file.
  auto remotes = db::TemporaryRemotes::Write(probe->config, probe->empty);
  if (!remotes) return AnswerRefusal(c, {500, remotes.error().message}, "message");
  const std::string remote = SideRemote(probe->config, *side);
  // Listing one level is enough: it needs the address, the login and the folder to be right,
  // without walking the whole tree.
  const ToolAnswer answer = RunTool(*remotes, probe->config, {"lsf", "--max-depth", "1", remote});
  const std::string_view kind = KindName(db::SideText(probe->config, *side, db::FieldPart::kType));
  if (!answer.ok) {
    c.Json(200, nlohmann::json{{"success", false},
                               {"message", fmt::format("Connection failed: {}", answer.reason)}});
    return;
  }
  // Files and folders count alike; an empty folder gives 0 and is still a success.
  const size_t n = answer.lines.size();
  c.Json(200, nlohmann::json{
                  {"success", true},
                  {"entries", n},
                  {"message", fmt::format("Connected ({}): {} {} in \"{}\"", kind, n,
                                          n == 1 ? "entry" : "entries", ShownPlace(remote))}});
}

void Handlers::HandleTestSFTPConnection(http::Context& c) {
  // The older address of the same test; it tests whichever kind is chosen.
  HandleTestConnection(c);
}

void Handlers::HandleBrowseDirectory(http::Context& c) {
  Refusal refusal;
  auto probe = LoadProbe(*this, c, refusal);
  if (!probe) return AnswerRefusal(c, refusal, "error");
  const auto side = SideOfRequest(c);
  if (!side) return AnswerRefusal(c, {400, "side must be \"source\" or \"destination\""}, "error");
  // The folder to list stands in for the side's path, checked like it.
  std::string& path = probe->config.*db::SideField(*side, db::FieldPart::kPath).text();
  // Without the field the configuration's own path is listed; an empty value asks for the top.
  if (auto asked = c.PostForm("browse_path")) path = *asked;
  // A local side needs a real starting folder. With LocalRoots {"/data"} an ordinary owner starts
  // at "/data", an administrator at "/"; without roots everyone starts at "/". For other kinds the
  // path stays empty, which means the top of the remote.
  if (path.empty() && db::SideText(probe->config, *side, db::FieldPart::kType) == "local") {
    path = Transfer.LocalRoots.empty() || probe->owner_is_admin ? "/" : Transfer.LocalRoots[0];
  }
  if (auto problem = SideProblem(*this, *probe, *side, /*path_required=*/false)) {
    return AnswerRefusal(c, {400, problem->message, problem->field}, "error");
  }
  auto remotes = db::TemporaryRemotes::Write(probe->config, probe->empty);
  if (!remotes) return AnswerRefusal(c, {500, remotes.error().message}, "error");
  const ToolAnswer answer =
      RunTool(*remotes, probe->config,
              {"lsf", "--dirs-only", "--max-depth", "1", SideRemote(probe->config, *side)});
  // 502, because the request was in order and the failure lies with the remote or the tool.
  if (!answer.ok) return AnswerRefusal(c, {502, answer.reason}, "error");
  nlohmann::json folders = nlohmann::json::array();
  std::vector<std::string> names;
  for (const std::string& line : answer.lines) {
    std::string name = line;
    // The tool marks folders with a final slash: "in/" becomes "in", and a line that was just "/"
    // is left out.
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Compared byte by byte, so capitals come before small letters.
  std::sort(names.begin(), names.end());
  for (std::string& n : names) folders.push_back(std::move(n));
  // Sends back the path that was really listed, so the page also learns the starting folder chosen
  // above.
  c.Json(200, nlohmann::json{{"path", path}, {"folders", std::move(folders)}});
}

void Handlers::HandlePreviewConfig(http::Context& c) {
  Refusal refusal;
  auto probe = LoadProbe(*this, c, refusal);
  if (!probe) return AnswerRefusal(c, refusal, "error");
  const TransferConfig& config = probe->config;
  // The source is checked first, so when both sides have problems the source's is the one shown.
  for (const FieldSide side : {FieldSide::kSource, FieldSide::kDest}) {
    if (auto problem = SideProblem(*this, *probe, side)) {
      return AnswerRefusal(c, {400, problem->message, problem->field}, "error");
    }
  }
  for (const base::Status& st : {scheduler::CheckFilePattern(config.FilePattern),
                                 scheduler::CheckOutputPattern(config.OutputPattern)}) {
    if (!st) {
      // Both checks return a bare message, so its opening words decide which field is marked.
      // Another wording in the file pattern check would mark the output pattern instead.
      const bool file = st.error().message.starts_with("file pattern");
      return AnswerRefusal(c, {400, st.error().message, file ? "file_pattern" : "output_pattern"},
                           "error");
    }
  }
  auto remotes = db::TemporaryRemotes::Write(config, probe->empty);
  if (!remotes) return AnswerRefusal(c, {500, remotes.error().message}, "error");
  // What a run would list: the pattern's files at the source (size;name).
  const ToolAnswer source =
      RunTool(*remotes, config,
              {"lsf", "--files-only", "--max-depth", "1", "--format", "sp", "--separator", ";",
               "--include", config.FilePattern, db::SourceRemote(config)});
  if (!source.ok) return AnswerRefusal(c, {502, "source: " + source.reason}, "error");
  const ToolAnswer dest = RunTool(
      *remotes, config, {"lsf", "--files-only", "--max-depth", "1", db::DestinationRemote(config)});
  // A destination folder the first run will make holds nothing yet.
  const bool dest_missing =
      !dest.ok && (dest.reason.find("directory not found") != std::string::npos ||
                   dest.reason.find("not found") != std::string::npos);
  // Any other failure, such as a refused login, ends the preview, since the existing files would
  // then be unknown and not absent.
  if (!dest.ok && !dest_missing) {
    return AnswerRefusal(c, {502, "destination: " + dest.reason}, "error");
  }
  const std::vector<std::string> existing = dest.ok ? dest.lines : std::vector<std::string>{};

  struct Entry {
    std::string name, output;
    int64_t size = -1;
  };
  std::vector<Entry> files;
  std::map<std::string, int> outputs;
  const base::Time now = base::Time::Now();  // one clock reading for every name
  for (const std::string& line : source.lines) {
    // Split at the first semicolon, because names can hold more of them: "120;a;b.csv" is 120
    // bytes and "a;b.csv".
    const size_t semi = line.find(';');
    if (semi == std::string::npos) continue;
    Entry e;
    e.name = line.substr(semi + 1);
    // The conversion stops at the semicolon, so the whole line can be passed.
    e.size = std::strtoll(line.c_str(), nullptr, 10);
    e.output = config.OutputPattern.empty()
                   ? e.name
                   : scheduler::ProcessOutputPattern(config.OutputPattern, e.name, now);
    // Counted in this first pass over all the files, so that the second pass knows of a clash even
    // when the other file lies beyond the listed ones.
    ++outputs[e.output];
    files.push_back(std::move(e));
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < files.size() && i < kPreviewFiles; ++i) {
    const Entry& e = files[i];
    // If two source files both become "out.csv", both entries are marked as collisions. The
    // destination flag is separate and needs a file of exactly the output name at the top of that
    // folder.
    list.push_back({{"name", e.name},
                    {"output", e.output},
                    {"size", e.size},
                    {"collision", outputs[e.output] > 1},
                    {"exists_at_destination",
                     std::find(existing.begin(), existing.end(), e.output) != existing.end()}});
  }
  // With 500 matching files the total is 500 and the list holds the first 200, in the tool's
  // order.
  c.Json(200, nlohmann::json{{"total", files.size()}, {"files", std::move(list)}});
}

// Works from the query alone, without a configuration or a tool call, and returns a fragment of
// HTML. A bad pattern is also answered with 200, with the checker's message in place of the
// example.
void Handlers::HandlePatternExample(http::Context& c) {
  const std::string pattern = c.Query("output_pattern").value_or("");
  std::string sample = c.Query("pattern_sample").value_or("");
  if (sample.empty()) sample = "report.csv";
  components::Html h;
  if (auto st = scheduler::CheckOutputPattern(pattern); !st) {
    h.Raw("<p class=\"pattern-error text-red-600 dark:text-red-400\">")
        .Text(st.error().message)
        .Raw("</p>");
  } else {
    // An empty pattern leaves the name as it is, the same rule as in the preview.
    const std::string out =
        pattern.empty() ? sample : scheduler::ProcessOutputPattern(pattern, sample);
    h.Raw("<p class=\"pattern-example\">Example: <code class=\"font-mono\">")
        .Text(sample)
        .Raw("</code> becomes <code class=\"font-mono font-semibold\">")
        .Text(out)
        .Raw("</code></p>");
  }
  c.Html(200, h.Take());
}

void Handlers::HandleSchedulePreview(http::Context& c) {
  const std::string expr = c.Query("schedule").value_or("");
  components::ScheduleHelpData data;
  // Set before any check, so the help has the typed text even when it is blank or wrong.
  data.Expression = expr;
  // A blank field is no error: the help appears without words, message or firing times.
  if (!base::TrimSpace(expr).empty()) {
    auto words = scheduler::DescribeSchedule(expr);
    if (!words) {
      data.Error = words.error().message;
    } else {
      data.Words = std::move(*words);
      // Up to five coming firings. If they cannot be worked out the list stays empty and the
      // description in words is still shown.
      if (auto next = scheduler::NextFirings(expr, base::Time::Now(), 5)) {
        data.Next = std::move(*next);
      }
    }
  }
  components::Html h;
  components::ScheduleHelp(h, data);
  c.Html(200, h.Take());
}

}  // namespace ferrix::web::handlers
