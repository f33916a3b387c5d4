// Transfer configuration pages: list, form, create/update/delete. Secrets posted in the form reach
// the remote definitions file through GenerateRcloneConfig and nothing else: the store never keeps
// them and no log line carries them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "components/config_form.h"
#include "components/config_list.h"
#include "db/config_fields.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "web/handlers/audit.h"
#include "web/handlers/config_codec.h"
#include "web/handlers/config_remotes.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using db::TransferConfig;

// A decimal integer with an optional sign; an empty value is 0.
base::Result<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits)
    return base::Err("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(text));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return base::Err("strconv.ParseInt: parsing {}: value out of range", base::Quote(text));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The spellings of true and false a form may use; an empty value is false.
base::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  if (auto b = base::ParseBool(text)) return *b;
  return base::Err("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(text));
}

}  // namespace

base::Status BindConfigForm(http::Context& c, TransferConfig& config) {
  if (auto parsed = c.ParseForm(); !parsed) return parsed;
  TransferConfig bound = config;
  // Numbers and flags first, in the record's order (the first value that
  // does not convert is the one reported), then the texts.
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.text() != nullptr) continue;
    auto v = c.PostForm(f.key);
    if (!v) continue;
    if (f.number() != nullptr) {
      auto n = ParseInt(*v);
      if (!n) return std::unexpected(n.error());
      bound.*f.number() = *n;
    } else {
      auto b = ParseBool(*v);
      if (!b) return std::unexpected(b.error());
      bound.*f.flag() = *b;
    }
  }
  for (const db::ConfigField& f : db::kConfigFields) {
    if (f.text() == nullptr) continue;
    if (auto v = c.PostForm(f.key)) bound.*f.text() = std::move(*v);
  }
  config = std::move(bound);
  return {};
}

namespace {

std::optional<TransferConfig> FindConfig(db::DB& store, const http::Context& c,
                                         base::Error* error = nullptr) {
  auto id = PathID(c);
  if (!id) {
    if (error) *error = db::RecordNotFound();
    return std::nullopt;
  }
  auto config = store.GetTransferConfig(*id);
  if (!config) {
    if (error) *error = config.error();
    return std::nullopt;
  }
  return std::move(*config);
}

// Where the owner may use local paths, said next to the kind choices.
std::string LocalNote(const scheduler::TransferRules& rules, bool owner_is_admin) {
  if (owner_is_admin) return {};
  if (rules.LocalRoots.empty()) {
    return "Local paths are available only to administrators: no local roots are configured.";
  }
  std::string roots;
  for (const std::string& r : rules.LocalRoots) roots += (roots.empty() ? "" : ", ") + r;
  return "Local paths must lie under one of: " + roots;
}

// ---- private keys uploaded with the form

constexpr uint64_t kMaxKeySize = 64 * 1024;

struct KeyUpload {
  bool source;
  std::string content;
};

// The keys posted in "source_key_upload" / "dest_key_upload" (multipart
// forms only), checked before anything is saved.
base::Result<std::vector<KeyUpload>> ReadKeyUploads(http::Context& c,
                                                    const TransferConfig& config) {
  std::vector<KeyUpload> keys;
  for (const bool source : {true, false}) {
    auto file = c.FormFile(source ? "source_key_upload" : "dest_key_upload");
    if (!file || (*file)->size == 0) continue;
    const std::string_view side = source ? "source" : "destination";
    if ((source ? config.SourceType : config.DestinationType) != "sftp") {
      return base::Err("a {} key upload needs the SFTP kind", side);
    }
    if ((*file)->size > kMaxKeySize) {
      return base::Err("the {} key upload is larger than {} KiB", side, kMaxKeySize / 1024);
    }
    auto content = (*file)->ReadAll();
    if (!content) return base::Err("the {} key upload cannot be read: {}", side, content.error());
    if (!content->starts_with("-----BEGIN ") ||
        content->find("PRIVATE KEY-----") == std::string::npos ||
        content->find('\0') != std::string::npos) {
      return base::Err("the {} key upload is not a private key in PEM or OpenSSH form", side);
    }
    keys.push_back({source, std::move(*content)});
  }
  return keys;
}

// Written under a temporary name with mode 0600 and renamed into place.
base::Status WriteKeyFile(const std::string& path, std::string_view content) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  const std::string partial = path + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("open {}: {}", partial, base::ErrnoText(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::string_view left = content; ok && !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<size_t>(n));
  }
  const int err = errno;
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return base::Err("write {}: {}", path, base::ErrnoText(ok ? errno : err));
  }
  return {};
}

// Stores each uploaded key for the saved configuration and points its key
// file at it.
base::Status StoreKeys(const scheduler::TransferRules& rules, const std::vector<KeyUpload>& keys,
                       TransferConfig& config) {
  for (const KeyUpload& k : keys) {
    const std::string path = scheduler::ManagedKeyPath(rules, config.ID, k.source);
    if (auto st = WriteKeyFile(path, k.content); !st) return st;
    (k.source ? config.SourceKeyFile : config.DestKeyFile) = path;
  }
  return {};
}

// 400 with the first problem as text (what the page shows as a notice) and
// every problem by form key in X-Field-Errors (shown beside the fields).
void RefuseFields(http::Context& c, const std::vector<scheduler::FieldProblem>& problems) {
  nlohmann::json by_field = nlohmann::json::object();
  for (const auto& p : problems) {
    if (!p.field.empty()) by_field[p.field] = p.message;
  }
  c.SetHeader("X-Field-Errors", by_field.dump(-1, ' ', /*ensure_ascii=*/true,
                                              nlohmann::json::error_handler_t::replace));
  c.Text(400, fmt::format("Invalid configuration: {}", problems.front().message));
}

bool HasKey(const std::vector<KeyUpload>& keys, bool source) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const KeyUpload& k) { return k.source == source; });
}

void RenderForm(http::Context& c, components::ConfigFormData data) {
  const std::string title = components::getConfigFormTitle(data);
  RenderPage(c, title, [&](components::Html& h) { components::ConfigForm(h, data); });
}

}  // namespace

void Handlers::RemoveUploadedKeys(uint64_t config_id) const {
  for (const bool source : {true, false}) {
    ::unlink(scheduler::ManagedKeyPath(Transfer, config_id, source).c_str());
  }
}

std::vector<scheduler::FieldProblem> Handlers::ConfigProblems(const TransferConfig& config,
                                                              bool source_key,
                                                              bool dest_key) const {
  auto owner = DB->GetUserByID(config.CreatedBy);
  db::SavedSecrets saved = db::SavedSecretsOf(config);
  saved.source_password = saved.source_password || source_key;
  saved.dest_password = saved.dest_password || dest_key;
  return scheduler::CheckConfigFields(Transfer, config, owner && owner->IsAdmin, saved);
}

base::Status Handlers::CheckConfigRules(const TransferConfig& config) const {
  const auto problems = ConfigProblems(config);
  if (problems.empty()) return {};
  return base::Err("{}", problems.front().message);
}

void Handlers::HandleConfigs(http::Context& c) {
  components::ConfigsData data;
  data.Scope = ListScopeOf(c);
  auto configs = data.Scope.AllUsers ? DB->ListTransferConfigs()
                                     : DB->ListTransferConfigsByOwner(CurrentUserID(c));
  if (configs) data.Configs = std::move(*configs);
  if (data.Scope.AllUsers) AttachOwners(*DB, data.Configs);
  RenderPage(c, "Transfer Configurations",
             [&](components::Html& h) { components::Configs(h, data); });
}

void Handlers::HandleNewConfig(http::Context& c) {
  auto me = DB->GetUserByID(CurrentUserID(c));
  RenderForm(c, {.Config = std::nullopt,
                 .IsNew = true,
                 .LocalNote = LocalNote(Transfer, me && me->IsAdmin),
                 .Saved = {}});
}

void Handlers::HandleEditConfig(http::Context& c) {
  auto config = FindConfig(*DB, c);
  if (!config || !CanAccess(c, config->CreatedBy)) {
    // Someone else's reads as missing too: ids say nothing of other accounts.
    RenderNotFound(c, "Configuration not found",
                   "There is no configuration with this number among yours.");
    return;
  }
  auto owner = DB->GetUserByID(config->CreatedBy);
  std::string note = LocalNote(Transfer, owner && owner->IsAdmin);
  const db::SavedSecrets saved = db::SavedSecretsOf(*config);
  RenderForm(
      c,
      {.Config = std::move(*config), .IsNew = false, .LocalNote = std::move(note), .Saved = saved});
}

void Handlers::HandleCreateConfig(http::Context& c) {
  TransferConfig config;
  if (auto bound = BindConfigForm(c, config); !bound) {
    FERRIX_LOG("Error binding config form: {}", bound.error());
    c.Text(400, fmt::format("Invalid form data: {}", bound.error()));
    return;
  }
  config.CreatedBy = CurrentUserID(c);
  auto keys = ReadKeyUploads(c, config);
  if (!keys) {
    c.Text(400, fmt::format("Invalid configuration: {}", keys.error()));
    return;
  }
  // An uploaded key replaces whatever path was typed; its place is known
  // once the row has an id.
  for (const KeyUpload& k : *keys) (k.source ? config.SourceKeyFile : config.DestKeyFile).clear();
  if (auto problems = ConfigProblems(config, HasKey(*keys, true), HasKey(*keys, false));
      !problems.empty()) {
    return RefuseFields(c, problems);
  }
  if (auto checked = db::CheckRemoteValues(config); !checked) {
    c.Text(400, fmt::format("Invalid form data: {}", checked.error()));
    return;
  }
  if (auto created = CreateConfigWithRemotes(*DB, config, KeysDir(DBPath)); !created) {
    FERRIX_LOG("Error creating config: {}", created.error());
    c.Text(500, fmt::format("Failed to create config: {}", created.error()));
    return;
  }
  if (!keys->empty()) {
    const TransferConfig without_keys = config;
    base::Status stored = StoreKeys(Transfer, *keys, config);
    if (stored) stored = SaveConfigWithRemotes(*DB, config, without_keys);
    if (!stored) {
      // No row may point at a key that is not there.
      FERRIX_LOG("Error storing uploaded key: {}", stored.error());
      RemoveUploadedKeys(config.ID);
      (void)DB->DeleteTransferConfig(config.ID);
      DeleteConfigRemotes(config.ID, KeysDir(DBPath));
      c.Text(500, fmt::format("Failed to create config: {}", stored.error()));
      return;
    }
  }
  FERRIX_LOG("Generated rclone config for config ID {}", config.ID);
  audit::Record(*DB, c, "config.create", {"config", std::to_string(config.ID)},
                {{"name", config.Name}});
  RedirectAfterSave(c, "/configs", Toast::kConfigCreated);
}

void Handlers::HandleUpdateConfig(http::Context& c) {
  base::Error not_found;
  auto config = FindConfig(*DB, c, &not_found);
  if (!config) {
    FERRIX_LOG("Error finding config: {}", not_found);
    c.Text(404, "Config not found");
    return;
  }
  if (!CanAccess(c, config->CreatedBy)) {
    c.Text(403, "You do not have permission to update this config");
    return;
  }
  const TransferConfig previous = *config;
  if (auto bound = BindConfigForm(c, *config); !bound) {
    FERRIX_LOG("Error binding config form: {}", bound.error());
    c.Text(400, fmt::format("Invalid form data: {}", bound.error()));
    return;
  }
  config->ID = previous.ID;
  config->CreatedBy = previous.CreatedBy;
  config->CreatedAt = previous.CreatedAt;
  auto keys = ReadKeyUploads(c, *config);
  if (!keys) {
    c.Text(400, fmt::format("Invalid configuration: {}", keys.error()));
    return;
  }
  for (const KeyUpload& k : *keys) {
    (k.source ? config->SourceKeyFile : config->DestKeyFile) =
        scheduler::ManagedKeyPath(Transfer, previous.ID, k.source);
  }
  if (auto problems = ConfigProblems(*config, HasKey(*keys, true), HasKey(*keys, false));
      !problems.empty()) {
    return RefuseFields(c, problems);
  }
  if (auto checked = db::CheckRemoteValues(*config); !checked) {
    c.Text(400, fmt::format("Invalid form data: {}", checked.error()));
    return;
  }
  if (auto stored = StoreKeys(Transfer, *keys, *config); !stored) {
    FERRIX_LOG("Error storing uploaded key: {}", stored.error());
    c.Text(500, fmt::format("Failed to update config: {}", stored.error()));
    return;
  }
  if (auto saved = SaveConfigWithRemotes(*DB, *config, previous); !saved) {
    FERRIX_LOG("Error updating config: {}", saved.error());
    c.Text(500, fmt::format("Failed to update config: {}", saved.error()));
    return;
  }
  FERRIX_LOG("Regenerated rclone config for config ID {}", config->ID);
  audit::Record(*DB, c, "config.update", {"config", std::to_string(config->ID)},
                audit::Changes(ConfigAnswerJson(previous), ConfigAnswerJson(*config)));
  RedirectAfterSave(c, "/configs", Toast::kConfigUpdated);
}

void Handlers::HandleDeleteConfig(http::Context& c) {
  auto config = FindConfig(*DB, c);
  if (!config) {
    JSONError(c, 404, "Config not found");
    return;
  }
  if (!CanAccess(c, config->CreatedBy)) {
    JSONError(c, 403, "You do not have permission to delete this config");
    return;
  }
  auto jobs = DB->CountJobsUsingConfig(config->ID);
  if (!jobs) {
    // Without the count we cannot tell whether jobs still need it: keep it.
    JSONError(c, 500, fmt::format("Failed to delete config: {}", jobs.error()));
    return;
  }
  if (*jobs > 0) {
    JSONError(c, 400, "Config is in use by jobs and cannot be deleted");
    return;
  }
  if (auto deleted = DB->DeleteTransferConfig(config->ID); !deleted) {
    JSONError(c, 500, fmt::format("Failed to delete config: {}", deleted.error()));
    return;
  }
  RemoveUploadedKeys(config->ID);
  DeleteConfigRemotes(config->ID, KeysDir(DBPath));
  audit::Record(*DB, c, "config.delete", {"config", std::to_string(config->ID)},
                {{"name", config->Name}});
  JSONMessage(c, 200, "Config deleted successfully");
}

}  // namespace ferrix::web::handlers
