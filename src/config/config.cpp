/*
 * Loads the settings from a JSON file, creates that file on first use, and rewrites its
 * notifications section on request. Tables of Field entries tie each JSON key to a struct member,
 * and DecodeObject and EncodeObject both walk them, so reading and writing share one list of keys.
 * LoadAt sets the order: defaults and a fresh secret, then the file's values over them, then the
 * data directory, then the file itself if it is missing. SaveNotifications works on the JSON
 * document instead of a Config, which keeps the file's other keys as they are.
 */
#include "config/config.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"

namespace ferrix::config {
namespace {

using Json = nlohmann::ordered_json;

// The file holds the token secret and the SMTP password: owner only.
constexpr mode_t kConfigFileMode = 0600;
// Owner only, like the file, but with the execute bit that a directory needs to be entered.
constexpr mode_t kDirMode = 0700;
// Comes out as 64 hex characters, two for each byte.
constexpr size_t kSecretBytes = 32;

// One field of a record: its JSON key and where it lives. The list drives
// decoding and encoding alike, in field order.
template <class R>
using Slot = std::variant<std::string R::*, int R::*, bool R::*, std::vector<std::string> R::*,
                          EmailConfig R::*, TransferConfig R::*, NotificationsConfig R::*>;

// slot is a pointer to member, so one table serves every record of type R. A new setting of a type
// already in Slot needs only a table entry; a new type needs a Slot alternative and a branch in
// DecodeField, and for a nested record one in EncodeObject too.
template <class R>
struct Field {
  const char* key;
  Slot<R> slot;
  // EncodeObject looks at this for strings only; reply_to is the one field that sets it.
  bool omit_empty = false;
};

// The local static is built on the first call, so the table is ready whenever it is needed,
// whatever the order in which other static objects are set up.
const std::vector<Field<EmailConfig>>& EmailFields() {
  static const std::vector<Field<EmailConfig>> fields = {
      {"enabled", &EmailConfig::Enabled},
      {"host", &EmailConfig::Host},
      {"port", &EmailConfig::Port},
      {"username", &EmailConfig::Username},
      {"password", &EmailConfig::Password},
      {"from_email", &EmailConfig::FromEmail},
      {"from_name", &EmailConfig::FromName},
      {"reply_to", &EmailConfig::ReplyTo, true},
      {"enable_tls", &EmailConfig::EnableTLS},
      {"require_auth", &EmailConfig::RequireAuth},
  };
  return fields;
}

const std::vector<Field<TransferConfig>>& TransferFields() {
  static const std::vector<Field<TransferConfig>> fields = {
      {"engine", &TransferConfig::Engine},
      {"local_roots", &TransferConfig::LocalRoots},
      {"allowed_flags", &TransferConfig::AllowedFlags},
      {"max_concurrent_runs", &TransferConfig::MaxConcurrentRuns},
  };
  return fields;
}

const std::vector<Field<NotificationsConfig>>& NotificationsFields() {
  static const std::vector<Field<NotificationsConfig>> fields = {
      {"default_emails", &NotificationsConfig::DefaultEmails},
      {"default_webhook_url", &NotificationsConfig::DefaultWebhookURL},
      {"default_webhook_secret", &NotificationsConfig::DefaultWebhookSecret},
  };
  return fields;
}

// The order here is the order of the keys in the written file. The three nested records are listed
// by their own tables.
const std::vector<Field<Config>>& ConfigFields() {
  static const std::vector<Field<Config>> fields = {
      {"server_address", &Config::ServerAddress},
      {"data_dir", &Config::DataDir},
      {"backup_dir", &Config::BackupDir},
      {"jwt_secret", &Config::JWTSecret},
      {"email", &Config::Email},
      {"base_url", &Config::BaseURL},
      {"transfer", &Config::Transfer},
      {"trusted_proxies", &Config::TrustedProxies},
      {"tls_cert_file", &Config::TLSCertFile},
      {"tls_key_file", &Config::TLSKeyFile},
      {"cookie_secure", &Config::CookieSecure},
      {"max_connections", &Config::MaxConnections},
      {"max_connections_per_client", &Config::MaxConnectionsPerClient},
      {"metrics_token", &Config::MetricsToken},
      {"log_format", &Config::LogFormat},
      {"audit_retention_days", &Config::AuditRetentionDays},
      {"workers_poll_seconds", &Config::WorkersPollSeconds},
      {"notifications", &Config::Notifications},
  };
  return fields;
}

// The field a key names: an exact match first, else one equal under folding.
template <class R>
const Field<R>* FindField(const std::vector<Field<R>>& fields, std::string_view key) {
  // The exact pass runs over the whole table first, so a key that only matches under folding
  // cannot win over an exact match further down.
  for (const auto& f : fields) {
    if (key == f.key) return &f;
  }
  const std::string folded = base::FoldKey(key);
  for (const auto& f : fields) {
    if (folded == base::FoldKey(f.key)) return &f;
  }
  return nullptr;
}

base::Status WrongType(std::string_view path, std::string_view expected, const Json& v) {
  return base::Err("invalid value for \"{}\": expected {}, found {}", path, expected,
                   base::JsonKindName(v.type()));
}

template <class R>
base::Status DecodeObject(const Json& object, const std::vector<Field<R>>& fields, R& record,
                          std::string_view prefix);

// The slot's member type picks the branch, and the JSON value must be of the matching kind: the
// string "8080" is refused for a number. A scalar or list is assigned only after its checks pass;
// a nested record is filled field by field.
template <class R>
base::Status DecodeField(const Json& v, const Field<R>& field, R& record, const std::string& path) {
  // null leaves the value as it is, like an absent key.
  if (v.is_null()) return {};
  if (auto* s = std::get_if<std::string R::*>(&field.slot)) {
    if (!v.is_string()) return WrongType(path, "a string", v);
    record.*(*s) = v.get<std::string>();
  } else if (auto* b = std::get_if<bool R::*>(&field.slot)) {
    if (!v.is_boolean()) return WrongType(path, "true or false", v);
    record.*(*b) = v.get<bool>();
  } else if (auto* n = std::get_if<int R::*>(&field.slot)) {
    // The parser stores whole numbers without a minus sign as unsigned, so these are tested first
    // and compared as uint64_t. 2147483648 is one above the int maximum and is refused here
    // instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return base::Err("invalid value for \"{}\": {} is out of range", path, u);
      }
      record.*(*n) = static_cast<int>(u);
    } else if (v.is_number_integer()) {
      // Only negative numbers from parsed text get here, so the lower bound is the one that
      // matters.
      const auto i = v.get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        return base::Err("invalid value for \"{}\": {} is out of range", path, i);
      }
      record.*(*n) = static_cast<int>(i);
    } else if (v.is_number_float()) {
      return base::Err("invalid value for \"{}\": expected a whole number, found {}", path,
                       v.dump());
    } else {
      return WrongType(path, "a number", v);
    }
  } else if (auto* l = std::get_if<std::vector<std::string> R::*>(&field.slot)) {
    if (!v.is_array()) return WrongType(path, "a list of strings", v);
    // Collected aside, so a bad element leaves the old list untouched. The error names the
    // element, as in trusted_proxies[1].
    std::vector<std::string> items;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) return WrongType(fmt::format("{}[{}]", path, i), "a string", v[i]);
      items.push_back(v[i].get<std::string>());
    }
    record.*(*l) = std::move(items);
  } else if (auto* o = std::get_if<EmailConfig R::*>(&field.slot)) {
    if (!v.is_object()) return WrongType(path, "an object", v);
    return DecodeObject(v, EmailFields(), record.*(*o), path);
  } else if (auto* t = std::get_if<TransferConfig R::*>(&field.slot)) {
    if (!v.is_object()) return WrongType(path, "an object", v);
    return DecodeObject(v, TransferFields(), record.*(*t), path);
  } else if (auto* notes = std::get_if<NotificationsConfig R::*>(&field.slot)) {
    if (!v.is_object()) return WrongType(path, "an object", v);
    return DecodeObject(v, NotificationsFields(), record.*(*notes), path);
  }
  return {};
}

// Goes through the document's keys, not the table, so a field without a key keeps its value. When
// two spellings of one key occur, the later one is applied last and wins. It stops at the first
// error, with the fields before it already changed.
template <class R>
base::Status DecodeObject(const Json& object, const std::vector<Field<R>>& fields, R& record,
                          std::string_view prefix) {
  for (const auto& [key, value] : object.items()) {
    const Field<R>* field = FindField(fields, key);
    if (field == nullptr) continue;  // keys the record does not have are ignored
    // Built from the table's spelling, so a file that says "Transfer" still gets errors about
    // transfer.engine.
    const std::string path = prefix.empty() ? field->key : fmt::format("{}.{}", prefix, field->key);
    if (auto st = DecodeField(value, *field, record, path); !st) return st;
  }
  return {};
}

// Visits each slot with its real member type and recurses for the nested records. Json is the
// ordered variant, so the keys keep the table's order instead of being sorted.
template <class R>
Json EncodeObject(const std::vector<Field<R>>& fields, const R& record) {
  Json out = Json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](auto slot) {
          const auto& v = record.*slot;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, EmailConfig>) {
            out[f.key] = EncodeObject(EmailFields(), v);
          } else if constexpr (std::is_same_v<V, TransferConfig>) {
            out[f.key] = EncodeObject(TransferFields(), v);
          } else if constexpr (std::is_same_v<V, NotificationsConfig>) {
            out[f.key] = EncodeObject(NotificationsFields(), v);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            // Set first so that an empty list is written as [] and not as null.
            out[f.key] = Json::array();
            for (const auto& item : v) out[f.key].push_back(item);
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (!(f.omit_empty && v.empty())) out[f.key] = v;
          } else {
            out[f.key] = v;
          }
        },
        f.slot);
  }
  return out;
}

// With root /srv/app, "data" becomes /srv/app/data, while "/data" stays as it is. An empty root
// leaves relative paths to the working directory.
std::string Resolve(const std::string& root, const std::string& path) {
  if (root.empty() || (!path.empty() && path.front() == '/')) return path;
  return (std::filesystem::path(root) / path).string();
}

base::Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err("open {}: {}", path, base::ErrnoText(errno));
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; the call is then simply repeated.
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Err("read {}: {}", path, base::ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// write may take fewer bytes than offered, so the written part is cut off and the rest is offered
// again. The error carries no path; WriteNewFile adds it.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err("{}", base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes a new file at path without ever exposing a partial one: the text goes
// to a temporary file in the same directory, which is then linked into place
// (never replacing a file that appeared meanwhile).
base::Status WriteNewFile(const std::string& path, std::string_view data) {
  // Twelve of the 64 random characters keep the temporary names of two processes apart, and O_EXCL
  // below refuses a name that already exists.
  auto suffix = GenerateSecret();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string tmp = fmt::format("{}.tmp-{}", path, suffix->substr(0, 12));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) return base::Err("open {}: {}", path, base::ErrnoText(errno));
  base::Status st = WriteAll(fd, data);
  // Flushed before the file gets its final name, so that a crash cannot leave that name on data
  // that never reached the disk. Each step here keeps the first error.
  if (st && ::fsync(fd) != 0) st = base::Err("{}", base::ErrnoText(errno));
  // close stands first in the condition so that it runs even after an earlier failure.
  if (::close(fd) != 0 && st) st = base::Err("{}", base::ErrnoText(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return base::Err("write {}: {}", path, st.error().message);
  }
  // link fails with EEXIST if the path is taken; the other file then stays and the call still
  // succeeds. Any other failure, such as a file system without hard links, falls back to rename.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err != EEXIST && ::rename(tmp.c_str(), path.c_str()) != 0) {
      const int rename_err = errno;
      ::unlink(tmp.c_str());
      return base::Err("write {}: {}", path, base::ErrnoText(rename_err));
    }
  }
  ::unlink(tmp.c_str());
  // The new name lives in the directory, so that is flushed too. This is best effort, and a
  // failure here is not reported. A bare file name has no parent, hence ".".
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

// Padding to two digits keeps the length fixed: byte 10 becomes "0a". WriteNewFile uses it for
// file names as well.
base::Result<std::string> GenerateSecret() {
  unsigned char bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::Err("failed to generate a random secret");
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Lays the text over config, so the caller's values remain wherever the text has no key. The range
// and choice checks run after the merge and therefore cover those values as well. On failure
// config may be partly changed; LoadAt drops it then.
base::Status DecodeJson(std::string_view text, Config& config) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {  // parse_error, and out_of_range for 1e400
    std::string_view what = e.what();
    // The library starts its messages with a bracketed exception name; the text after the first "]
    // " is what a reader needs.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return base::Err("invalid JSON: {}", what);
  }
  // A document that is just null changes nothing, as null does for a single field.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return base::Err("invalid configuration: expected a JSON object, found {}",
                     base::JsonKindName(doc.type()));
  }
  if (auto st = DecodeObject(doc, ConfigFields(), config, ""); !st) return st;
  // The first bad entry in this order is the one reported; max_connections at 0 gives "0 is not at
  // least 1".
  const std::pair<const char*, int> positive[] = {
      {"transfer.max_concurrent_runs", config.Transfer.MaxConcurrentRuns},
      {"max_connections", config.MaxConnections},
      {"max_connections_per_client", config.MaxConnectionsPerClient},
      {"audit_retention_days", config.AuditRetentionDays},
      {"workers_poll_seconds", config.WorkersPollSeconds},
  };
  for (const auto& [key, value] : positive) {
    if (value < 1) return base::Err("invalid value for \"{}\": {} is not at least 1", key, value);
  }
  // The comparison is exact, unlike that of keys: "JSON" is refused.
  if (config.LogFormat != "text" && config.LogFormat != "json") {
    return base::Err("invalid value for \"log_format\": \"{}\" is neither \"text\" nor \"json\"",
                     config.LogFormat);
  }
  const std::string& engine = config.Transfer.Engine;
  if (engine != kEngineDaemon && engine != kEngineProcess) {
    return base::Err("invalid value for \"transfer.engine\": \"{}\" is not \"{}\" or \"{}\"",
                     engine, kEngineDaemon, kEngineProcess);
  }
  return {};
}

std::string EncodeJson(const Config& config) {
  return base::WriteJson(EncodeObject(ConfigFields(), config), 2);
}

namespace {

// Shared by the loaders. root applies to a relative data directory only, since path arrives
// already resolved.
base::Result<std::shared_ptr<Config>> LoadAt(const std::string& path, const std::string& root) {
  auto config = std::make_shared<Config>();
  // Made before the file is read, so a jwt_secret in the file replaces it, while a newly created
  // file is saved with it.
  auto secret = GenerateSecret();
  if (!secret) return std::unexpected(secret.error());
  config->JWTSecret = std::move(*secret);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means first use; other stat errors end the load instead of passing for
    // an empty configuration.
    if (errno != ENOENT) return base::Err("stat {}: {}", path, base::ErrnoText(errno));
  } else {
    auto text = ReadWhole(path);
    if (!text) return std::unexpected(text.error());
    if (auto decoded = DecodeJson(*text, *config); !decoded) {
      return base::Err("{}: {}", path, decoded.error().message);
    }
  }

  // Has to follow the decode, because the file may name another data directory, and comes before
  // the write, because the file may lie inside it.
  if (auto made = base::MkdirAll(Resolve(root, config->DataDir), kDirMode); !made) {
    return std::unexpected(made.error());
  }

  // An existing file is not rewritten, so defaults for keys it lacks apply in memory only.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto written = WriteNewFile(path, EncodeJson(*config)); !written) {
      return std::unexpected(written.error());
    }
  }
  return config;
}

}  // namespace

base::Result<std::shared_ptr<Config>> Load(const std::string& root) {
  const std::string shown_path =
      (std::filesystem::path(kDefaultDataDir) / kConfigFileName).string();
  return LoadAt(Resolve(root, shown_path), root);
}

// With no root, a relative data directory in the file is taken from the working directory, not
// from the file's own folder.
base::Result<std::shared_ptr<Config>> LoadFile(const std::string& path) {
  return LoadAt(path, std::string());
}

base::Result<std::shared_ptr<Config>> Load() { return Load(std::string()); }

// Changes the file only; a Config already loaded keeps its old values. The section is replaced
// whole, so keys inside it that NotificationsConfig lacks are dropped, while unknown keys
// elsewhere stay.
base::Status SaveNotifications(const std::string& root, const NotificationsConfig& n) {
  const std::string path =
      Resolve(root, (std::filesystem::path(kDefaultDataDir) / kConfigFileName).string());
  Json doc = Json::object();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = ReadWhole(path);
    if (!text) return std::unexpected(text.error());
    try {
      doc = Json::parse(*text);
    } catch (const Json::exception&) {
      // Stops before anything is written, so a file that cannot be parsed is left as it was.
      return base::Err("{}: the file is not valid JSON", path);
    }
    if (!doc.is_object()) return base::Err("{}: expected a JSON object", path);
  }
  // An existing key of another letter case is replaced, not doubled.
  for (auto it = doc.begin(); it != doc.end();) {
    if (base::FoldKey(it.key()) == base::FoldKey("notifications")) {
      it = doc.erase(it);
    } else {
      ++it;
    }
  }
  // The old key is gone by now, so the section is added at the end of the document.
  doc["notifications"] = EncodeObject(NotificationsFields(), n);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto made = base::MkdirAll(dir, kDirMode); !made) return made;
  return base::ReplacePrivateFile(dir, path, base::WriteJson(doc, 2));
}

}  // namespace ferrix::config
