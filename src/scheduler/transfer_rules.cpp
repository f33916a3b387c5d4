#include "scheduler/transfer_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "db/config_fields.h"
#include "db/rclone_config.h"
#include "scheduler/execute_job.h"
#include "scheduler/output_pattern.h"

namespace ferrix::scheduler {
namespace {

constexpr int kMaxSymlinks = 40;

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string JoinPath(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

bool Within(const std::string& child, const std::string& parent) {
  if (parent == "/") return true;
  return child == parent ||
         (child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/');
}

bool IsLocalKind(std::string_view type) {
  // The remote definitions make every kind they do not know a local one.
  for (std::string_view kind : {"sftp", "ftp", "smb", "s3", "minio", "b2"}) {
    if (type == kind) return false;
  }
  return true;
}

std::optional<std::string> WorkingDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(buf.find('\0'));
  return buf;
}

// ---- flags

struct FlagSpec {
  std::string_view name;
  bool takes_value;
};

// Transfer tuning and behaviour: nothing here names a file, a command, a
// configuration, a log, a cache or a remote-control setting.
constexpr FlagSpec kBuiltinFlags[] = {
    {"--transfers", true},
    {"--checkers", true},
    {"--bwlimit", true},
    {"--bwlimit-file", true},
    {"--retries", true},
    {"--retries-sleep", true},
    {"--low-level-retries", true},
    {"--timeout", true},
    {"--contimeout", true},
    {"--expect-continue-timeout", true},
    {"--max-age", true},
    {"--min-age", true},
    {"--max-size", true},
    {"--min-size", true},
    {"--exclude", true},
    {"--include", true},
    {"--buffer-size", true},
    {"--multi-thread-streams", true},
    {"--multi-thread-cutoff", true},
    {"--tpslimit", true},
    {"--tpslimit-burst", true},
    {"--max-transfer", true},
    {"--max-duration", true},
    {"--cutoff-mode", true},
    {"--modify-window", true},
    {"--max-backlog", true},
    {"--checksum", false},
    {"--size-only", false},
    {"--ignore-times", false},
    {"--ignore-existing", false},
    {"--ignore-size", false},
    {"--ignore-checksum", false},
    {"--ignore-case", false},
    {"--no-traverse", false},
    {"--no-check-dest", false},
    {"--no-update-modtime", false},
    {"--fast-list", false},
    {"--update", false},
    {"--use-server-modtime", false},
    {"--check-first", false},
    {"--verbose", false},
    {"--quiet", false},
};
constexpr std::string_view kShortFlags[] = {"-v", "-vv", "-vvv", "-q", "-c", "-u", "-I"};

// Never accepted, not even when an administrator lists them.
constexpr std::string_view kDeniedNames[] = {
    "--config",    "--links",        "--copy-links", "--compare-dest",
    "--copy-dest", "--ask-password", "--client-key", "--no-check-certificate",
};
constexpr std::string_view kDeniedPrefixes[] = {"--rc",         "--dump",       "--config",
                                                "--password",   "--log-file",   "--cache-",
                                                "--memprofile", "--cpuprofile", "--temp-"};
constexpr std::string_view kDeniedSuffixes[] = {"-file", "-files", "-dir",  "-path", "-command",
                                                "-from", "-raw",   "-cert", "-ssh",  "-exec"};

// The name as the tool may read it: one case, "-" for "_".
std::string Normalized(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    ch = ch == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

bool Denied(std::string_view name) {
  const std::string n = Normalized(name);
  for (std::string_view d : kDeniedNames) {
    if (n == d) return true;
  }
  for (std::string_view p : kDeniedPrefixes) {
    if (n.starts_with(p)) return true;
  }
  for (std::string_view s : kDeniedSuffixes) {
    if (n.ends_with(s)) return true;
  }
  return false;
}

std::string ExtraName(std::string_view entry) {
  while (!entry.empty() && entry.back() == '=') entry.remove_suffix(1);
  if (!entry.starts_with("-")) return "--" + std::string(entry);
  return std::string(entry);
}

// A flag the configuration may carry: nullopt when it is on no list;
// administrator additions take a value only in the "--flag=value" form.
std::optional<FlagSpec> FindFlag(std::string_view name, const std::vector<std::string>& extra) {
  for (const FlagSpec& f : kBuiltinFlags) {
    if (f.name == name) return f;
  }
  for (const std::string& e : extra) {
    if (ExtraName(e) == name) return FlagSpec{name, false};
  }
  return std::nullopt;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls (NEL among them) as UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool IsNumber(std::string_view v) {
  if (v.starts_with('-')) v.remove_prefix(1);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':';
  });
}

base::Status CheckFlagValue(std::string_view flag, std::string_view value) {
  if (HasControl(value)) {
    return base::Err("rclone flag {}: its value must not contain control characters", flag);
  }
  if (value.starts_with('-') && !IsNumber(value)) {
    return base::Err("rclone flag {}: its value \"{}\" must not start with \"-\"", flag, value);
  }
  return {};
}

// ---- field values

bool AllOf(std::string_view s, std::string_view extra_chars) {
  return std::all_of(s.begin(), s.end(), [&](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) ||
           extra_chars.find(ch) != std::string_view::npos;
  });
}

bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) {  // IPv6 literal
    return std::all_of(host.begin(), host.end(), [](char ch) {
      return std::isxdigit(static_cast<unsigned char>(ch)) || ch == ':' || ch == '.';
    });
  }
  if (host.front() == '-' || host.front() == '.') return false;
  return AllOf(host, ".-_");
}

bool ValidUser(std::string_view user) {
  if (user.size() > 256 || user.starts_with('-')) return false;
  if (!user.empty() && (user.front() == ' ' || user.back() == ' ')) return false;
  return user.find_first_of(":/\\") == std::string_view::npos;
}

bool ValidEndpoint(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find_first_of(" @") != std::string_view::npos) return false;
  if (rest.find(' ') != std::string_view::npos) return false;
  // host[:port], the host possibly a bracketed IPv6 literal.
  std::string_view host = authority;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !AllOf(port, "") ||
        std::any_of(port.begin(), port.end(), [](char ch) { return !std::isdigit(ch); })) {
      return false;
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
    host = authority.substr(0, colon);
  }
  return ValidHost(host);
}

struct SideView {
  std::string_view label;  // "source", "destination"
  const std::string& type;
  const std::string& host;
  int64_t port;
  const std::string& user;
  const std::string& key_file;
  const std::string& region;
  const std::string& endpoint;
  const std::string& share;
  const std::string& domain;
};

SideView SideViewOf(const db::TransferConfig& c, db::FieldSide side) {
  using enum db::FieldPart;
  const auto text = [&](db::FieldPart part) -> const std::string& {
    return db::SideText(c, side, part);
  };
  return {side == db::FieldSide::kSource ? "source" : "destination",
          text(kType),
          text(kHost),
          c.*db::SideField(side, kPort).number(),
          text(kUser),
          text(kKeyFile),
          text(kRegion),
          text(kEndpoint),
          text(kShare),
          text(kDomain)};
}

base::Status CheckSide(const SideView& s) {
  const bool sftp = s.type == "sftp";
  const bool uses_host = sftp || s.type == "ftp" || s.type == "smb";
  if (uses_host && !s.host.empty() && !ValidHost(s.host)) {
    return base::Err("{} host \"{}\" is not a host name or IP address", s.label, s.host);
  }
  if (uses_host && !ValidUser(s.user)) {
    return base::Err(
        "{} user \"{}\" is not a valid user name (no \":\", \"/\" or \"\\\", no leading \"-\")",
        s.label, s.user);
  }
  // 0 leaves the port to the store's default.
  if (s.port < 0 || s.port > 65535) {
    return base::Err("{} port {} is out of range (1-65535)", s.label, s.port);
  }
  if (sftp && s.key_file.starts_with('-')) {
    return base::Err("{} key file \"{}\" must not start with \"-\"", s.label, s.key_file);
  }
  // The tool expands a leading "~" and environment variables in key file names.
  if (sftp && (s.key_file.starts_with('~') || s.key_file.find('$') != std::string::npos)) {
    return base::Err("{} key file \"{}\" must not start with \"~\" or hold \"$\"", s.label,
                     s.key_file);
  }
  if (s.type == "s3" && !s.region.empty() && !AllOf(s.region, "-")) {
    return base::Err("{} region \"{}\" may hold only letters, digits and \"-\"", s.label, s.region);
  }
  if (s.type == "s3" && !s.region.empty() &&
      std::any_of(s.region.begin(), s.region.end(), [](char ch) { return std::isupper(ch); })) {
    return base::Err("{} region \"{}\" may hold only lower-case letters, digits and \"-\"", s.label,
                     s.region);
  }
  if ((s.type == "s3" || s.type == "minio") && !s.endpoint.empty() && !ValidEndpoint(s.endpoint)) {
    return base::Err("{} endpoint \"{}\" is not an http:// or https:// URL", s.label, s.endpoint);
  }
  if (s.type == "smb" && !s.share.empty() &&
      (s.share.starts_with('-') || !AllOf(s.share, " ._$-"))) {
    return base::Err("{} share \"{}\" may hold only letters, digits, spaces and . _ $ -", s.label,
                     s.share);
  }
  if (s.type == "smb" && !s.domain.empty() &&
      (s.domain.starts_with('-') || !AllOf(s.domain, ".-_"))) {
    return base::Err("{} domain \"{}\" may hold only letters, digits and . - _", s.label, s.domain);
  }
  return {};
}

// One reading of a path, resolved, against the server's directories and the roots.
base::Status CheckResolved(const TransferRules& rules, std::string_view what, std::string_view path,
                           const std::string& resolved, const std::string& cwd, bool is_admin) {
  // The first configured directory is the data directory, the others hold backups.
  std::vector<std::pair<std::string, std::string_view>> server_dirs;
  for (size_t i = 0; i < rules.ServerDirs.size(); ++i) {
    server_dirs.emplace_back(rules.ServerDirs[i], i == 0 ? "data directory" : "backup directory");
  }
  server_dirs.emplace_back(
      std::filesystem::path(db::GetConfigRclonePath(db::TransferConfig{})).parent_path(),
      "remote definitions folder");
  server_dirs.emplace_back("static", "static folder");
  for (const auto& [dir_path, kind] : server_dirs) {
    auto dir = ResolvePath(dir_path, cwd);
    if (!dir) return base::Err("{}: {}", what, dir.error());
    if (Within(resolved, *dir)) {
      return base::Err("{} \"{}\" is not allowed: it lies in the server's {}", what, path, kind);
    }
    if (Within(*dir, resolved)) {
      return base::Err("{} \"{}\" is not allowed: it holds the server's {}", what, path, kind);
    }
  }
  if (Within(cwd, resolved)) {
    return base::Err("{} \"{}\" is not allowed: it is or holds the server's working directory",
                     what, path);
  }
  if (is_admin) return {};
  if (rules.LocalRoots.empty()) {
    return base::Err(
        "{} \"{}\" is not allowed: local paths are available only to administrators "
        "(no local roots are configured)",
        what, path);
  }
  for (const std::string& root : rules.LocalRoots) {
    auto r = ResolvePath(root, cwd);
    if (r && Within(resolved, *r)) return {};
  }
  std::string roots;
  for (const std::string& root : rules.LocalRoots) roots += (roots.empty() ? "" : ", ") + root;
  return base::Err("{} \"{}\" is not allowed: it lies outside the local roots ({})", what, path,
                   roots);
}

}  // namespace

TransferRules RulesFromConfig(const config::Config& cfg) {
  TransferRules rules;
  rules.ServerDirs = {cfg.DataDir, cfg.BackupDir};
  rules.LocalRoots = cfg.Transfer.LocalRoots;
  rules.ExtraFlags = cfg.Transfer.AllowedFlags;
  rules.Engine = cfg.Transfer.Engine;
  return rules;
}

std::string ManagedKeyPath(const TransferRules& rules, uint64_t config_id, bool source) {
  const std::string data_dir =
      rules.ServerDirs.empty() ? std::string(config::kDefaultDataDir) : rules.ServerDirs[0];
  return fmt::format("{}/keys/config_{}_{}.key", data_dir, config_id, source ? "source" : "dest");
}

base::Result<std::string> ResolvePath(std::string_view path, const std::string& cwd) {
  std::vector<std::string> done;
  if (!path.starts_with('/')) done = SplitPath(cwd);
  std::vector<std::string> first = SplitPath(path);
  std::deque<std::string> todo(first.begin(), first.end());
  // Index in `done` of the first part that does not exist; parts below it are
  // taken as written until a ".." climbs back above it.
  constexpr size_t kAllExist = static_cast<size_t>(-1);
  size_t missing_from = kAllExist;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      if (missing_from != kAllExist && done.size() <= missing_from) missing_from = kAllExist;
      continue;
    }
    done.push_back(std::move(part));
    if (missing_from != kAllExist) continue;
    const std::string here = JoinPath(done);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        missing_from = done.size() - 1;
        continue;
      }
      return base::Err("cannot resolve \"{}\": {}", path, base::ErrnoText(errno));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxSymlinks) {
      return base::Err("cannot resolve \"{}\": too many levels of symbolic links", path);
    }
    std::string target(4096, '\0');
    ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    if (n < 0) return base::Err("cannot resolve \"{}\": {}", path, base::ErrnoText(errno));
    target.resize(static_cast<size_t>(n));
    done.pop_back();
    if (target.starts_with('/')) done.clear();
    std::vector<std::string> more = SplitPath(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return JoinPath(done);
}

base::Status CheckLocalPath(const TransferRules& rules, std::string_view what,
                            std::string_view path, bool is_admin) {
  if (HasControl(path)) return base::Err("{} must not contain control characters", what);
  auto cwd = WorkingDir();
  if (!cwd) return base::Err("{} \"{}\": the working directory cannot be read", what, path);
  // The tool cleans a path as text (so "link/.." is the folder holding the
  // link) before the system follows its links; a file read directly (a key
  // file) goes by the system's reading. Both must pass.
  const std::string absolute =
      path.starts_with('/') ? std::string(path) : *cwd + "/" + std::string(path);
  for (const std::string& reading :
       {std::string(path), std::filesystem::path(absolute).lexically_normal().string()}) {
    auto resolved = ResolvePath(reading, *cwd);
    if (!resolved) return base::Err("{}: {}", what, resolved.error());
    if (auto st = CheckResolved(rules, what, path, *resolved, *cwd, is_admin); !st) return st;
  }
  return {};
}

base::Status CheckRcloneFlags(std::string_view flags, const std::vector<std::string>& extra) {
  if (HasControl(flags)) return base::Err("rclone flags must not contain control characters");
  const std::vector<std::string> tokens = SplitRcloneFlags(flags);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& tok = tokens[i];
    if (tok.starts_with("--") && tok.size() > 2) {
      const size_t eq = tok.find('=');
      const std::string name = tok.substr(0, eq);
      if (Denied(name)) {
        return base::Err(
            "rclone flag {} is not allowed: flags naming files, commands, configurations, logs, "
            "caches or remote control are refused",
            name);
      }
      auto spec = FindFlag(name, extra);
      if (!spec) {
        return base::Err("rclone flag {} is not allowed: it is not on the list of transfer flags",
                         name);
      }
      if (eq != std::string::npos) {
        if (auto st = CheckFlagValue(name, std::string_view(tok).substr(eq + 1)); !st) return st;
      } else if (spec->takes_value) {
        if (i + 1 == tokens.size()) return base::Err("rclone flag {} needs a value", name);
        if (auto st = CheckFlagValue(name, tokens[++i]); !st) return st;
      }
      continue;
    }
    if (std::find(std::begin(kShortFlags), std::end(kShortFlags), tok) != std::end(kShortFlags)) {
      continue;
    }
    if (tok.starts_with('-')) {
      return base::Err("rclone flag {} is not allowed: it is not on the list of transfer flags",
                       tok);
    }
    if (tok.empty()) {
      // Every single space separates arguments, so a doubled, leading or
      // trailing one hands the tool an empty argument.
      return base::Err(
          "rclone flags: an extra space makes an empty argument; separate flags "
          "and values with single spaces");
    }
    if (i > 0 && tokens[i - 1].starts_with("--") && tokens[i - 1].find('=') == std::string::npos) {
      return base::Err(
          "rclone flags: \"{}\" follows {}, which takes no separate value (write {}={})", tok,
          tokens[i - 1], tokens[i - 1], tok);
    }
    return base::Err("rclone flags: unexpected argument \"{}\" (values follow their flag)", tok);
  }
  return {};
}

base::Status CheckFieldValues(const db::TransferConfig& c) {
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.text() != nullptr && HasControl(c.*f.text())) {
      return base::Err("{} must not contain control characters (line breaks, tabs, NUL, ...)",
                       f.label);
    }
  }
  if (auto st = CheckSide(SideViewOf(c, db::FieldSide::kSource)); !st) return st;
  return CheckSide(SideViewOf(c, db::FieldSide::kDest));
}

base::Status CheckSideRules(const TransferRules& rules, const db::TransferConfig& c,
                            db::FieldSide side, bool owner_is_admin) {
  using enum db::FieldPart;
  if (auto st = CheckSide(SideViewOf(c, side)); !st) return st;
  const db::ConfigField& path = db::SideField(side, kPath);
  const std::string& type = db::SideText(c, side, kType);
  if (IsLocalKind(type)) {
    // On a worker a local path names the worker's disk: the server's checks
    // say nothing about it (the run checks it against the worker's roots).
    auto st = c.WorkerTag.empty()
                  ? CheckLocalPath(rules, path.label, c.*path.text(), owner_is_admin)
                  : CheckWorkerPathText(path.label, c.*path.text());
    if (!st) return st;
  }
  // A key file is a local file the tool reads; an uploaded one is the
  // server's own.
  const db::ConfigField& key = db::SideField(side, kKeyFile);
  const std::string& key_file = c.*key.text();
  const bool own_key =
      c.ID != 0 && key_file == ManagedKeyPath(rules, c.ID, side == db::FieldSide::kSource);
  if (type == "sftp" && !key_file.empty() && !own_key) {
    if (auto st = CheckLocalPath(rules, key.label, key_file, owner_is_admin); !st) return st;
  }
  return {};
}

base::Status CheckTransferConfig(const TransferRules& rules, const db::TransferConfig& c,
                                 bool owner_is_admin) {
  if (auto st = CheckFieldValues(c); !st) return st;
  if (auto st = CheckWorkerTag(c.WorkerTag); !st) return st;
  if (auto st = CheckRcloneFlags(c.RcloneFlags, rules.ExtraFlags); !st) return st;
  if (auto st = CheckSideRules(rules, c, db::FieldSide::kSource, owner_is_admin); !st) return st;
  // The archive copy goes to the source side.
  if (IsLocalKind(c.SourceType) && c.ArchiveEnabled && !c.ArchivePath.empty()) {
    auto st = c.WorkerTag.empty()
                  ? CheckLocalPath(rules, "archive path", c.ArchivePath, owner_is_admin)
                  : CheckWorkerPathText("archive path", c.ArchivePath);
    if (!st) return st;
  }
  return CheckSideRules(rules, c, db::FieldSide::kDest, owner_is_admin);
}

base::Status CheckFilePattern(std::string_view pattern) {
  if (pattern.empty()) return {};  // the store's default, "*"
  if (HasControl(pattern)) return base::Err("file pattern must not contain control characters");
  bool in_braces = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      ++i;  // the next character is taken as written
      continue;
    }
    if (ch == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is literal
      const size_t close = pattern.find(']', j);
      if (close == std::string_view::npos) {
        return base::Err("file pattern \"{}\": \"[\" without its \"]\"", pattern);
      }
      i = close;
    } else if (ch == ']') {
      return base::Err("file pattern \"{}\": \"]\" without its \"[\"", pattern);
    } else if (ch == '{') {
      if (in_braces) {
        return base::Err("file pattern \"{}\": \"{{\" groups cannot be nested", pattern);
      }
      in_braces = true;
    } else if (ch == '}') {
      if (!in_braces) {
        return base::Err("file pattern \"{}\": \"}}\" without its \"{{\"", pattern);
      }
      in_braces = false;
    }
  }
  if (in_braces) return base::Err("file pattern \"{}\": \"{{\" without its \"}}\"", pattern);
  return {};
}

base::Status CheckOutputPattern(std::string_view pattern) {
  if (pattern.empty()) return {};  // files keep their names
  if (HasControl(pattern)) return base::Err("output pattern must not contain control characters");
  for (size_t open = pattern.find("${"); open != std::string_view::npos;
       open = pattern.find("${", open + 2)) {
    const size_t close = pattern.find('}', open);
    const std::string_view what = pattern.substr(
        open, close == std::string_view::npos ? std::string_view::npos : close + 1 - open);
    const bool known = what == "${filename}" || what == "${ext}" ||
                       (what.starts_with("${date:") && what.size() > 8 && what.ends_with('}'));
    if (!known) {
      return base::Err(
          "output pattern: \"{}\" is not a placeholder (use ${{filename}}, ${{ext}} or "
          "${{date:LAYOUT}})",
          what);
    }
  }
  // Rendered for sample names with and without an extension.
  const base::Time sample = base::Time::Now();
  for (std::string_view name : {"report.csv", "report"}) {
    const std::string out = ProcessOutputPattern(pattern, name, sample);
    if (out.empty() || out == "." || out == "..") {
      return base::Err("output pattern makes an empty file name for \"{}\"", name);
    }
    if (out.find('/') != std::string::npos) {
      return base::Err("output pattern makes \"{}\" for \"{}\": a name may not hold \"/\"", out,
                       name);
    }
  }
  return {};
}

namespace {

// The field a message of the checks above is about: the one whose label it
// starts with (the longest such).
std::string FieldOfMessage(std::string_view message) {
  if (message.starts_with("rclone flag")) return "rclone_flags";
  std::string_view best_key, best_label;
  for (const db::ConfigField& f : db::kConfigFields) {
    if (message.starts_with(f.label) && f.label.size() > best_label.size() &&
        (message.size() == f.label.size() || message[f.label.size()] == ' ' ||
         message[f.label.size()] == ':')) {
      best_key = f.key;
      best_label = f.label;
    }
  }
  return std::string(best_key);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// What one side's kind needs filled.
// The fields each kind needs filled, then its secret (kOther: SFTP, which
// takes a password or a key file).
struct KindNeeds {
  std::string_view type, name;
  std::array<db::FieldPart, 3> parts;  // kOther pads
  db::FieldPart secret;
};
constexpr KindNeeds kKindNeeds[] = {
    {"sftp", "SFTP", {db::FieldPart::kHost, db::FieldPart::kUser}, db::FieldPart::kOther},
    {"ftp", "FTP", {db::FieldPart::kHost, db::FieldPart::kUser}, db::FieldPart::kPassword},
    {"smb",
     "SMB",
     {db::FieldPart::kHost, db::FieldPart::kShare, db::FieldPart::kUser},
     db::FieldPart::kPassword},
    {"s3",
     "S3",
     {db::FieldPart::kBucket, db::FieldPart::kRegion, db::FieldPart::kAccessKey},
     db::FieldPart::kSecretKey},
    {"minio",
     "MinIO",
     {db::FieldPart::kBucket, db::FieldPart::kEndpoint, db::FieldPart::kAccessKey},
     db::FieldPart::kSecretKey},
    {"b2", "B2", {db::FieldPart::kBucket, db::FieldPart::kAccessKey}, db::FieldPart::kSecretKey},
};

// What one side's kind needs filled.
void RequiredOfSide(const db::TransferConfig& c, db::FieldSide side, bool saved_password,
                    bool saved_secret_key, std::vector<FieldProblem>& out) {
  using enum db::FieldPart;
  const std::string& type = db::SideText(c, side, kType);
  const std::string_view label = side == db::FieldSide::kSource ? "source" : "destination";
  auto add = [&](db::FieldPart part, std::string message) {
    out.push_back({std::string(db::SideField(side, part).key), std::move(message)});
  };
  if (type.empty()) return add(kType, fmt::format("{} type is required", label));
  if (db::KindBitOf(type) == 0) {
    return add(kType, fmt::format("{} type \"{}\" is not a known kind (local, sftp, ftp, smb, "
                                  "s3, minio, b2)",
                                  label, type));
  }
  const bool has_password = !db::SideText(c, side, kPassword).empty() || saved_password;
  const bool has_secret_key = !db::SideText(c, side, kSecretKey).empty() || saved_secret_key;
  for (const KindNeeds& k : kKindNeeds) {
    if (k.type != type) continue;
    for (db::FieldPart part : k.parts) {
      if (part != kOther && Blank(db::SideText(c, side, part))) {
        add(part, fmt::format("{} is required for {}", db::SideField(side, part).label, k.name));
      }
    }
    const bool present = k.secret == kPassword ? has_password : has_secret_key;
    if (k.secret != kOther && !present) {
      add(k.secret,
          fmt::format("{} is required for {}", db::SideField(side, k.secret).label, k.name));
    }
  }
  if (type == "sftp") {
    // 0 is the store's default (22), as CheckSide says.
    const int64_t port = c.*db::SideField(side, kPort).number();
    if (port < 0 || port > 65535) {
      add(kPort, fmt::format("{} port {} is out of range (1-65535)", label, port));
    }
    if (!has_password && Blank(db::SideText(c, side, kKeyFile))) {
      add(kPassword, fmt::format("{} password or key file is required for SFTP", label));
    }
  }
  const db::ConfigField& path = db::SideField(side, kPath);
  if (Blank(c.*path.text())) add(kPath, fmt::format("{} is required", path.label));
}

}  // namespace

std::vector<FieldProblem> CheckConfigFields(const TransferRules& rules, const db::TransferConfig& c,
                                            bool owner_is_admin, const db::SavedSecrets& saved) {
  std::vector<FieldProblem> out;
  auto add = [&](const base::Status& st) {
    if (!st) out.push_back({FieldOfMessage(st.error().message), st.error().message});
  };
  add(CheckTransferConfig(rules, c, owner_is_admin));
  if (Blank(c.Name)) out.push_back({"name", "name is required"});
  RequiredOfSide(c, db::FieldSide::kSource, saved.source_password, saved.source_secret_key, out);
  RequiredOfSide(c, db::FieldSide::kDest, saved.dest_password, saved.dest_secret_key, out);
  add(CheckFilePattern(c.FilePattern));
  add(CheckOutputPattern(c.OutputPattern));
  if (c.ArchiveEnabled && Blank(c.ArchivePath)) {
    out.push_back({"archive_path", "archive path is required when archiving is on"});
  }
  // One message per field: the first found.
  std::vector<FieldProblem> unique;
  for (FieldProblem& p : out) {
    const bool seen = !p.field.empty() && std::any_of(unique.begin(), unique.end(),
                                                      [&](auto& u) { return u.field == p.field; });
    if (!seen) unique.push_back(std::move(p));
  }
  return unique;
}

base::Status CheckWorkerTag(std::string_view tag) {
  if (tag.size() > kMaxWorkerTagChars) {
    return base::Err("worker tag: at most {} characters", kMaxWorkerTagChars);
  }
  for (char ch : tag) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.') {
      return base::Err(
          "worker tag \"{}\" is not a tag word (letters, digits, \"-\", \"_\" and \".\" only)",
          tag);
    }
  }
  return {};
}

namespace {

// The parts of an absolute path without "." and empty ones; nullopt when
// it is relative or climbs with "..".
std::optional<std::vector<std::string_view>> WorkerParts(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

base::Status CheckWorkerPathText(std::string_view what, std::string_view path) {
  if (HasControl(path)) return base::Err("{} must not contain control characters", what);
  if (!WorkerParts(path)) {
    return base::Err("{} \"{}\": on a worker a local path must be absolute and free of \"..\"",
                     what, path);
  }
  return {};
}

bool OnWorkerDisk(const db::TransferConfig& c, db::FieldSide side) {
  return !c.WorkerTag.empty() && IsLocalKind(db::SideText(c, side, db::FieldPart::kType));
}

base::Status CheckWorkerLocalPaths(const db::TransferConfig& c,
                                   const std::vector<std::string>& roots, std::string_view worker) {
  struct Named {
    std::string_view what;
    const std::string& path;
  };
  std::vector<Named> paths;
  if (IsLocalKind(c.SourceType)) paths.push_back({"source path", c.SourcePath});
  if (IsLocalKind(c.SourceType) && c.ArchiveEnabled && !c.ArchivePath.empty()) {
    paths.push_back({"archive path", c.ArchivePath});
  }
  if (IsLocalKind(c.DestinationType)) paths.push_back({"destination path", c.DestinationPath});
  for (const Named& p : paths) {
    if (auto st = CheckWorkerPathText(p.what, p.path); !st) return st;
    if (roots.empty()) {
      return base::Err("{} \"{}\": worker {} lists no roots for local paths", p.what, p.path,
                       worker);
    }
    const auto parts = *WorkerParts(p.path);
    bool inside = false;
    for (const std::string& root : roots) {
      const auto top = WorkerParts(root);
      if (!top || top->size() > parts.size()) continue;
      inside = inside || std::equal(top->begin(), top->end(), parts.begin());
    }
    if (!inside) {
      return base::Err("{} \"{}\" is outside the roots of worker {} ({})", p.what, p.path, worker,
                       fmt::join(roots, ", "));
    }
  }
  return {};
}

base::Status CheckLocalDestinationFile(const TransferRules& rules, const db::TransferConfig& config,
                                       std::string_view dest_name, bool owner_is_admin) {
  if (!IsLocalKind(config.DestinationType)) return {};
  if (!config.WorkerTag.empty()) {
    // The worker's disk: the name may only stay inside the checked folder.
    if (dest_name.empty() || dest_name == "." || dest_name == ".." ||
        dest_name.find('/') != std::string_view::npos) {
      return base::Err("destination file \"{}\" is not a plain file name", dest_name);
    }
    return {};
  }
  return CheckLocalPath(rules, "destination file",
                        config.DestinationPath + "/" + std::string(dest_name), owner_is_admin);
}

}  // namespace ferrix::scheduler
