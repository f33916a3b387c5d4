#include "db/rclone_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace ferrix::db {
namespace {

constexpr std::string_view kConfigsDir = "configs";
constexpr std::string_view kRedacted = "***";
// Options whose values are secrets, in the tool's own names.
constexpr std::string_view kSecretOptions[] = {"secret_access_key", "password", "account", "pass",
                                               "key"};

std::string ErrnoText(int err) {
  std::string s = strerrordesc_np(err) ? strerrordesc_np(err) : fmt::format("errno {}", err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Creates dir and its missing parents with mode 0755; errors read
// "mkdir <path>: <reason>".
base::Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Err("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = MkdirAll(dir.substr(0, slash)); !st_parent) return st_parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Err("mkdir {}: {}", dir, ErrnoText(err));
  }
  return {};
}

// Opens path with flags (creating it with mode 0600) and writes text;
// `open_error` receives an open failure, the result a write failure.
base::Status WriteFile(const std::string& path, int flags, std::string_view text,
                       base::Status* open_error) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *open_error = base::Err("open {}: {}", path, ErrnoText(errno));
    return {};
  }
  base::Status result;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Err("write {}: {}", path, ErrnoText(errno));
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && result) result = base::Err("close {}: {}", path, ErrnoText(errno));
  return result;
}

// The fields of one side of a configuration.
struct Side {
  const std::string& type;
  const std::string& host;
  const std::string& user;
  int64_t port;
  const std::string& password;
  const std::string& key_file;
  bool passive;
  const std::string& domain;
  const std::string& access_key;
  const std::string& secret_key;
  const std::string& region;
  const std::string& endpoint;
};

Side SourceSide(const TransferConfig& c) {
  return {c.SourceType,      c.SourceHost,      c.SourceUser,        c.SourcePort,
          c.SourcePassword,  c.SourceKeyFile,   c.SourcePassiveMode, c.SourceDomain,
          c.SourceAccessKey, c.SourceSecretKey, c.SourceRegion,      c.SourceEndpoint};
}

Side DestSide(const TransferConfig& c) {
  return {c.DestinationType, c.DestHost,      c.DestUser,        c.DestPort,
          c.DestPassword,    c.DestKeyFile,   c.DestPassiveMode, c.DestDomain,
          c.DestAccessKey,   c.DestSecretKey, c.DestRegion,      c.DestEndpoint};
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces the value after `name` followed by "=" or ":" (spaces and one pair
// of double quotes around the name or the value allowed).
std::string RedactOptionValues(std::string text) {
  for (std::string_view name : kSecretOptions) {
    size_t pos = 0;
    while ((pos = text.find(name, pos)) != std::string::npos) {
      size_t end = pos + name.size();
      bool starts_word = pos == 0 || !IsWordChar(text[pos - 1]);
      if (!starts_word || (end < text.size() && IsWordChar(text[end]))) {
        pos = end;
        continue;
      }
      size_t i = end;
      if (i < text.size() && text[i] == '"') ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || (text[i] != '=' && text[i] != ':')) {
        pos = end;
        continue;
      }
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      size_t value_start = i;
      size_t value_end;
      if (i < text.size() && text[i] == '"') {
        value_start = i + 1;
        value_end = value_start;
        while (value_end < text.size() && text[value_end] != '"' && text[value_end] != '\n') {
          if (text[value_end] == '\\' && value_end + 1 < text.size()) ++value_end;
          ++value_end;
        }
      } else {
        value_end = text.find_first_of("\r\n", value_start);
        if (value_end == std::string::npos) value_end = text.size();
      }
      if (value_end > value_start) {
        text.replace(value_start, value_end - value_start, kRedacted);
        value_end = value_start + kRedacted.size();
      }
      pos = value_end;
    }
  }
  return text;
}

// One remote created by the tool; the error text as the caller wraps it.
base::Status CreateRemote(const TransferConfig& config, bool source, const std::string& path,
                          const std::string& tool, std::string_view what) {
  std::vector<std::string> argv{tool};
  std::vector<std::string> args = RemoteCreateArgs(config, source, path);
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessResult run = base::RunCombined(argv);
  if (run.ok()) return {};
  const Side side = source ? SourceSide(config) : DestSide(config);
  std::vector<std::string> secrets{side.password, side.secret_key};
  if (side.type == "b2") secrets.push_back(side.access_key);
  return base::Err("failed to create {} config: {}\nOutput: {}", what,
                   RedactSecrets(run.error->message, secrets), RedactSecrets(run.output, secrets));
}

}  // namespace

std::string GetConfigRclonePath(const TransferConfig& config) {
  return fmt::format("{}/config_{}.conf", kConfigsDir, config.ID);
}

std::string RclonePath() {
  const char* env = std::getenv("RCLONE_PATH");
  return env && *env ? std::string(env) : std::string("rclone");
}

std::vector<std::string> RemoteCreateArgs(const TransferConfig& config, bool source,
                                          const std::string& file_path) {
  const Side s = source ? SourceSide(config) : DestSide(config);
  std::string name = fmt::format("{}_{}", source ? "source" : "dest", config.ID);
  std::vector<std::string> required;
  std::vector<std::string> optional;
  std::string tool_type;
  if (s.type == "sftp") {
    tool_type = "sftp";
    required = {"host", s.host, "user", s.user, "port", std::to_string(s.port)};
    if (!s.password.empty()) optional.insert(optional.end(), {"pass", s.password});
    if (!s.key_file.empty()) optional.insert(optional.end(), {"key_file", s.key_file});
  } else if (s.type == "ftp") {
    tool_type = "ftp";
    required = {"host", s.host, "user", s.user, "pass", s.password};
    if (s.passive) optional.insert(optional.end(), {"passive", "true"});
  } else if (s.type == "smb") {
    tool_type = "smb";
    required = {"host", s.host, "user", s.user, "pass", s.password};
    if (!s.domain.empty()) optional.insert(optional.end(), {"domain", s.domain});
  } else if (s.type == "s3") {
    tool_type = "s3";
    required = {"provider",      "AWS",        "env_auth",          "false",
                "access_key_id", s.access_key, "secret_access_key", s.secret_key,
                "region",        s.region};
    if (!s.endpoint.empty()) optional.insert(optional.end(), {"endpoint", s.endpoint});
  } else if (s.type == "minio") {
    tool_type = "s3";
    required = {"provider",      "Minio",      "env_auth",          "false",
                "access_key_id", s.access_key, "secret_access_key", s.secret_key,
                "endpoint",      s.endpoint};
  } else if (s.type == "b2") {
    tool_type = "b2";
    required = {"account", s.access_key, "key", s.secret_key};
  } else {
    return {};
  }
  std::vector<std::string> args{"config", "create", name, tool_type};
  args.insert(args.end(), required.begin(), required.end());
  // "--obscure": the tool takes a password that happens to look like one it
  // obscured itself (long runs of letters and digits do) as already obscured,
  // stores it unchanged and then fails to sign in with it.
  args.insert(args.end(),
              {"--non-interactive", "--config", file_path, "--log-level", "ERROR", "--obscure"});
  args.insert(args.end(), optional.begin(), optional.end());
  return args;
}

base::Status GenerateRcloneConfig(const TransferConfig& config) {
  const std::string path = GetConfigRclonePath(config);
  if (auto st = MkdirAll(std::string(kConfigsDir)); !st) {
    return base::Wrap("failed to create configs directory", st.error());
  }
  const std::string tool = RclonePath();

  if (!RemoteCreateArgs(config, true, path).empty()) {
    if (auto st = CreateRemote(config, true, path, tool, "source"); !st) return st;
  } else {
    base::Status open_error;
    auto st = WriteFile(path, O_TRUNC, fmt::format("[source_{}]\ntype = local\n\n", config.ID),
                        &open_error);
    if (!open_error) return base::Wrap("failed to write source config", open_error.error());
    if (!st) return base::Wrap("failed to write source config", st.error());
  }

  if (!RemoteCreateArgs(config, false, path).empty()) {
    if (auto st = CreateRemote(config, false, path, tool, "destination"); !st) return st;
  } else {
    base::Status open_error;
    auto st =
        WriteFile(path, O_APPEND, fmt::format("[dest_{}]\ntype = local\n", config.ID), &open_error);
    if (!open_error) return base::Wrap("failed to open config file", open_error.error());
    if (!st) return base::Wrap("failed to write destination config", st.error());
  }
  return {};
}

std::vector<std::string> SecretsOfRemoteFile(const std::string& path) {
  std::vector<std::string> secrets;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      return v;
    };
    std::string_view key = trim(std::string_view(line).substr(0, eq));
    std::string_view value = trim(std::string_view(line).substr(eq + 1));
    if (value.empty()) continue;
    if (std::find(std::begin(kSecretOptions), std::end(kSecretOptions), key) !=
        std::end(kSecretOptions)) {
      secrets.emplace_back(value);
    }
  }
  return secrets;
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> values;
  for (const std::string& s : secrets) {
    if (!s.empty()) values.push_back(s);
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(values.begin(), values.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view v : values) {
    size_t pos = 0;
    while ((pos = out.find(v, pos)) != std::string::npos) {
      out.replace(pos, v.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return RedactOptionValues(std::move(out));
}

}  // namespace ferrix::db
