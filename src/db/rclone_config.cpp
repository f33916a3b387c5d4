#include "db/rclone_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "db/config_fields.h"

namespace ferrix::db {
namespace {

constexpr std::string_view kConfigsDir = "configs";
constexpr std::string_view kRedacted = "***";
// Options whose values are secrets, in the tool's own names.
constexpr std::string_view kSecretOptions[] = {"secret_access_key", "password", "account", "pass",
                                               "key"};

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

// One side's fields, found through the field list.
Side SideOf(const TransferConfig& c, FieldSide side) {
  using enum FieldPart;
  const auto text = [&](FieldPart part) -> const std::string& { return SideText(c, side, part); };
  return {text(kType),
          text(kHost),
          text(kUser),
          c.*SideField(side, kPort).number(),
          text(kPassword),
          text(kKeyFile),
          c.*SideField(side, kPassive).flag(),
          text(kDomain),
          text(kAccessKey),
          text(kSecretKey),
          text(kRegion),
          text(kEndpoint)};
}

// One line of a remote's section.
struct Option {
  std::string_view key;
  std::string value;
  bool secret = false;      // never shown again: an update may leave it empty
  bool obscure = false;     // the tool reads it obscured
  bool omit_empty = false;  // no line at all when empty
};

// A remote as the tool's `config create` wrote it for these fields: the same
// options, values and order, so files old and new mean the same.
struct Remote {
  std::string type;  // "local": no options
  std::vector<Option> options;
};

Remote RemoteOf(const Side& s) {
  if (s.type == "sftp") {
    return {"sftp",
            {{"host", s.host},
             {"user", s.user},
             {"port", std::to_string(s.port)},
             {"pass", s.password, true, true, true},
             {"key_file", s.key_file, false, false, true}}};
  }
  if (s.type == "ftp") {
    return {"ftp",
            {{"host", s.host},
             {"user", s.user},
             {"pass", s.password, true, true},
             {"passive", s.passive ? "true" : "", false, false, true}}};
  }
  if (s.type == "smb") {
    return {"smb",
            {{"host", s.host},
             {"user", s.user},
             {"pass", s.password, true, true},
             {"domain", s.domain, false, false, true}}};
  }
  if (s.type == "s3") {
    // A custom endpoint is an S3-compatible server: the generic provider
    // addresses it path-style (endpoint/bucket), as such servers expect; the
    // AWS provider of the tool always uses bucket.host names.
    return {"s3",
            {{"provider", s.endpoint.empty() ? "AWS" : "Other"},
             {"env_auth", "false"},
             {"access_key_id", s.access_key},
             {"secret_access_key", s.secret_key, true},
             {"region", s.region},
             {"endpoint", s.endpoint, false, false, true},
             {"force_path_style", s.endpoint.empty() ? "" : "true", false, false, true}}};
  }
  if (s.type == "minio") {
    return {"s3",
            {{"provider", "Minio"},
             {"env_auth", "false"},
             {"access_key_id", s.access_key},
             {"secret_access_key", s.secret_key, true},
             {"endpoint", s.endpoint}}};
  }
  if (s.type == "b2") return {"b2", {{"account", s.access_key}, {"key", s.secret_key, true}}};
  return {"local", {}};
}

// The tool's reader trims the ASCII white space of C's isspace.
std::string_view TrimSpace(std::string_view v) { return base::Trim(v); }

// Why the tool could not read the value back as it is, or empty. Line breaks
// and NUL would end the line (and could start a section of their own; the
// tool reads a secret to obscure as one line); "%(name)s" in a value written
// as is would be replaced by the tool with another option's value, and there
// is no escape for it.
std::string_view Unwritable(const Option& o) {
  std::string_view value = o.value;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "holds a line break or NUL character";
  }
  size_t open = value.find("%(");
  if (!o.obscure && open != std::string_view::npos) {
    size_t close = value.find(")s", open + 2);
    if (close != std::string_view::npos && close > open + 2 &&
        value.substr(open + 2, close - open - 2).find(')') == std::string_view::npos) {
      return "holds \"%(...)s\", which the transfer tool would replace";
    }
  }
  return {};
}

// The value as the tool's reader takes it back: it trims white space and
// takes a value that starts with a backquote as quoted up to the last one;
// backquotes around any value read back exactly.
std::string QuoteValue(std::string_view value) {
  if (value.empty()) return {};
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  const unsigned char first = value.front(), last = value.back();
  if (plain(first) && plain(last) && first != '`' && first != '"' && first != '\'') {
    return std::string(value);
  }
  return fmt::format("`{}`", value);
}

std::string UnquoteValue(std::string_view value) {
  value = TrimSpace(value);
  for (std::string_view q : {"`", "\"\"\""}) {
    if (value.size() >= 2 * q.size() && value.substr(0, q.size()) == q) {
      size_t end = value.rfind(q);
      if (end >= q.size()) return std::string(value.substr(q.size(), end - q.size()));
    }
  }
  return std::string(value);
}

const RemoteSection* FindSection(const std::vector<RemoteSection>& sections,
                                 std::string_view name) {
  for (const RemoteSection& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string_view OptionOf(const RemoteSection* section, std::string_view key) {
  if (section == nullptr) return {};
  for (const auto& [k, v] : section->options) {
    if (k == key) return v;
  }
  return {};
}

// The secret obscured by the tool, handed over on its standard input.
base::Result<std::string> Obscure(const std::string& secret) {
  base::ProcessResult run =
      base::RunCombinedWithInput({RclonePath(), "obscure", "-"}, secret + "\n");
  const std::vector<std::string> secrets{secret};
  if (!run.ok()) {
    return base::Err("rclone obscure: {}\nOutput: {}", RedactSecrets(run.error->message, secrets),
                     RedactSecrets(run.output, secrets));
  }
  // The last line; notices of the tool come before it.
  std::string_view out = TrimSpace(run.output);
  out =
      out.substr(out.find_last_of('\n') == std::string_view::npos ? 0 : out.find_last_of('\n') + 1);
  const bool looks_obscured =
      out.size() >= 22 && std::all_of(out.begin(), out.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      });
  if (!looks_obscured) {
    return base::Err("rclone obscure: unexpected output: {}", RedactSecrets(run.output, secrets));
  }
  return std::string(out);
}

base::Status CheckSide(const Side& side, std::string_view what) {
  for (const Option& o : RemoteOf(side).options) {
    if (std::string_view why = Unwritable(o); !why.empty()) {
      return base::Err("failed to create {} config: the value of {} {}", what, o.key, why);
    }
  }
  return {};
}

// Whether a saved section is of the same kind as the remote: an S3 section
// of either S3 provider (AWS, or Other for a custom endpoint) is the s3 kind's.
bool SameKind(const RemoteSection* previous, const Remote& remote) {
  if (previous == nullptr || OptionOf(previous, "type") != remote.type) return false;
  if (remote.type != "s3") return OptionOf(previous, "provider").empty();
  auto family = [](std::string_view provider) { return provider == "Minio" ? 1 : 0; };
  return family(OptionOf(previous, "provider")) == family(remote.options[0].value);
}

// One section of the file; `previous` is the same section of the file being
// replaced (for kept secrets), or null.
base::Result<std::string> RenderSection(const std::string& name, const Side& side,
                                        const RemoteSection* previous, EmptySecrets empty) {
  const Remote remote = RemoteOf(side);
  std::string out = fmt::format("[{}]\ntype = {}\n", name, remote.type);
  // A saved secret is kept only for the same kind of remote.
  const bool same_kind = SameKind(previous, remote);
  for (const Option& o : remote.options) {
    std::string value = o.value;
    bool stored_form = false;  // already as the file holds it (obscured)
    if (o.secret && value.empty() && empty == EmptySecrets::kKeepSaved && same_kind) {
      value = std::string(OptionOf(previous, o.key));
      stored_form = true;
    }
    if (value.empty() && o.omit_empty) continue;
    Option written = o;
    written.value = value;
    written.obscure = o.obscure && !stored_form;
    if (std::string_view why = Unwritable(written); !why.empty()) {
      return base::Err("the value of {} {}", o.key, why);
    }
    if (o.obscure && !stored_form) {
      auto obscured = Obscure(value);
      if (!obscured) return std::unexpected(obscured.error());
      value = std::move(*obscured);
    }
    out += fmt::format("{} = {}\n", o.key, QuoteValue(value));
  }
  return out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Letters, digits, "_" and the bytes of non-ASCII characters: what a word of
// a message is made of.
bool IsTokenByte(char c) { return IsWordChar(c) || static_cast<unsigned char>(c) >= 0x80; }

// Whether the secret found at text[pos] is to be replaced. A short value is
// taken only where it stands as a token of its own: a one-letter password must
// not eat the letter of every word holding it ("directory"). A value of
// kMinEmbeddedSecret bytes or more is taken anywhere, even glued to other
// text, where it cannot be an ordinary word by chance.
constexpr size_t kMinEmbeddedSecret = 8;
bool SecretStandsAt(std::string_view text, size_t pos, std::string_view secret) {
  if (secret.size() >= kMinEmbeddedSecret) return true;
  const size_t end = pos + secret.size();
  const bool open_left = pos == 0 || !IsTokenByte(secret.front()) || !IsTokenByte(text[pos - 1]);
  const bool open_right =
      end == text.size() || !IsTokenByte(secret.back()) || !IsTokenByte(text[end]);
  return open_left && open_right;
}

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

}  // namespace

std::string GetConfigRclonePath(const TransferConfig& config) {
  return fmt::format("{}/config_{}.conf", kConfigsDir, config.ID);
}

std::string RclonePath() {
  const char* env = std::getenv("RCLONE_PATH");
  return env && *env ? std::string(env) : std::string("rclone");
}

namespace {

base::Status MakeConfigsDir() {
  const std::string dir(kConfigsDir);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Wrap("failed to create configs directory", st.error());
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Err("failed to create configs directory: chmod {}: {}", dir,
                     base::ErrnoText(errno));
  }
  return {};
}

// Both sections of the configuration's file; empty secrets kept from the
// saved file when asked.
base::Result<std::string> RenderRemotes(const TransferConfig& config, EmptySecrets empty) {
  if (auto st = CheckRemoteValues(config); !st) return std::unexpected(st.error());
  std::vector<RemoteSection> previous;
  if (empty == EmptySecrets::kKeepSaved) previous = ReadRemoteFile(GetConfigRclonePath(config));

  const std::string source_name = fmt::format("source_{}", config.ID);
  const std::string dest_name = fmt::format("dest_{}", config.ID);
  auto source = RenderSection(source_name, SideOf(config, FieldSide::kSource),
                              FindSection(previous, source_name), empty);
  if (!source) return base::Wrap("failed to create source config", source.error());
  auto dest = RenderSection(dest_name, SideOf(config, FieldSide::kDest),
                            FindSection(previous, dest_name), empty);
  if (!dest) return base::Wrap("failed to create destination config", dest.error());
  return *source + "\n" + *dest;
}

// Whether the saved section keeps a secret for a side of this kind.
bool Kept(const RemoteSection* previous, const Side& side, std::string_view key) {
  const Remote remote = RemoteOf(side);
  const bool same_kind = SameKind(previous, remote);
  return same_kind && !OptionOf(previous, key).empty();
}

}  // namespace

base::Status GenerateRcloneConfig(const TransferConfig& config, EmptySecrets empty) {
  if (auto st = MakeConfigsDir(); !st) return st;
  auto text = RenderRemotes(config, empty);
  if (!text) return std::unexpected(text.error());
  if (auto st =
          base::ReplacePrivateFile(std::string(kConfigsDir), GetConfigRclonePath(config), *text);
      !st) {
    return base::Wrap("failed to write remote definitions", st.error());
  }
  return {};
}

base::Result<TemporaryRemotes> TemporaryRemotes::Write(const TransferConfig& config,
                                                       EmptySecrets empty) {
  if (auto st = MakeConfigsDir(); !st) return std::unexpected(st.error());
  auto text = RenderRemotes(config, empty);
  if (!text) return std::unexpected(text.error());
  std::string path = fmt::format("{}/.probe_{}.XXXXXX", kConfigsDir, config.ID);
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Err("failed to write remote definitions: {}", base::ErrnoText(errno));
  TemporaryRemotes out;
  out.path_ = path;  // removed by the destructor from here on
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::string_view left = *text; ok && !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<size_t>(n));
  }
  const int err = errno;
  ::close(fd);
  if (!ok) return base::Err("failed to write remote definitions: {}", base::ErrnoText(err));
  return out;
}

TemporaryRemotes::~TemporaryRemotes() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

SavedSecrets SavedSecretsOf(const TransferConfig& config) {
  SavedSecrets saved;
  if (config.ID == 0) return saved;
  const std::vector<RemoteSection> sections = ReadRemoteFile(GetConfigRclonePath(config));
  for (const FieldSide side : {FieldSide::kSource, FieldSide::kDest}) {
    const RemoteSection* section = FindSection(
        sections, fmt::format("{}_{}", side == FieldSide::kSource ? "source" : "dest", config.ID));
    const Side s = SideOf(config, side);
    const bool password = Kept(section, s, "pass");
    const bool secret_key = Kept(section, s, s.type == "b2" ? "key" : "secret_access_key");
    (side == FieldSide::kSource ? saved.source_password : saved.dest_password) = password;
    (side == FieldSide::kSource ? saved.source_secret_key : saved.dest_secret_key) = secret_key;
  }
  return saved;
}

base::Status CheckRemoteValues(const TransferConfig& config) {
  if (auto st = CheckSide(SideOf(config, FieldSide::kSource), "source"); !st) return st;
  return CheckSide(SideOf(config, FieldSide::kDest), "destination");
}

base::Status RemoveRemoteDefinitions(uint64_t id, const std::string& keys_dir) {
  const std::string file = fmt::format("config_{}.conf", id);
  const std::string temp_prefix = "." + file + ".";
  const std::string key_prefix = fmt::format("config_{}_", id);
  base::Status result;
  auto remove = [&](const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && result) {
      result = base::Err("remove {}: {}", path, base::ErrnoText(errno));
    }
  };
  // Every name in dir that `match` accepts.
  auto remove_matching = [&](const std::string& dir, auto match) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (match(std::string_view(e->d_name))) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& n : names) remove(fmt::format("{}/{}", dir, n));
  };
  remove(fmt::format("{}/{}", kConfigsDir, file));
  remove_matching(std::string(kConfigsDir),
                  [&](std::string_view n) { return n.starts_with(temp_prefix); });
  remove_matching(keys_dir, [&](std::string_view n) {
    return n.starts_with(key_prefix) && n.ends_with(".key") && n.size() > key_prefix.size() + 4;
  });
  return result;
}

std::vector<RemoteSection> ReadRemoteFile(const std::string& path) {
  std::vector<RemoteSection> sections;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = TrimSpace(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      sections.push_back({std::string(text.substr(1, text.size() - 2)), {}});
      continue;
    }
    size_t eq = text.find_first_of("=:");
    if (eq == std::string_view::npos || sections.empty()) continue;
    sections.back().options.emplace_back(std::string(TrimSpace(text.substr(0, eq))),
                                         UnquoteValue(text.substr(eq + 1)));
  }
  return sections;
}

std::vector<std::string> SecretsOfRemoteFile(const std::string& path) {
  std::vector<std::string> secrets;
  for (const RemoteSection& section : ReadRemoteFile(path)) {
    for (const auto& [key, value] : section.options) {
      if (value.empty()) continue;
      if (std::find(std::begin(kSecretOptions), std::end(kSecretOptions), key) !=
          std::end(kSecretOptions)) {
        secrets.push_back(value);
      }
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
      if (!SecretStandsAt(out, pos, v)) {
        ++pos;
        continue;
      }
      out.replace(pos, v.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return RedactOptionValues(std::move(out));
}

}  // namespace ferrix::db
