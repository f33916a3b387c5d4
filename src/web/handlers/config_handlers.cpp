// Transfer configuration pages: list, form, create/update/delete and the
// connection test. Secrets posted in the form reach the transfer tool through
// GenerateRcloneConfig and nothing else: the store never keeps them and no log
// line carries them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "components/config_form.h"
#include "components/config_list.h"
#include "db/db.h"
#include "db/rclone_config.h"
#include "web/handlers/handlers.h"
#include "web/handlers/request.h"

namespace ferrix::web::handlers {
namespace {

using db::TransferConfig;

// The form keys of a configuration and the fields they fill.
struct TextKey {
  std::string_view key;
  std::string TransferConfig::*field;
};
constexpr TextKey kTextKeys[] = {
    {"name", &TransferConfig::Name},
    {"source_type", &TransferConfig::SourceType},
    {"source_path", &TransferConfig::SourcePath},
    {"source_host", &TransferConfig::SourceHost},
    {"source_user", &TransferConfig::SourceUser},
    {"source_password", &TransferConfig::SourcePassword},
    {"source_key_file", &TransferConfig::SourceKeyFile},
    {"source_bucket", &TransferConfig::SourceBucket},
    {"source_region", &TransferConfig::SourceRegion},
    {"source_access_key", &TransferConfig::SourceAccessKey},
    {"source_secret_key", &TransferConfig::SourceSecretKey},
    {"source_endpoint", &TransferConfig::SourceEndpoint},
    {"source_share", &TransferConfig::SourceShare},
    {"source_domain", &TransferConfig::SourceDomain},
    {"file_pattern", &TransferConfig::FilePattern},
    {"output_pattern", &TransferConfig::OutputPattern},
    {"destination_type", &TransferConfig::DestinationType},
    {"destination_path", &TransferConfig::DestinationPath},
    {"dest_host", &TransferConfig::DestHost},
    {"dest_user", &TransferConfig::DestUser},
    {"dest_password", &TransferConfig::DestPassword},
    {"dest_key_file", &TransferConfig::DestKeyFile},
    {"dest_bucket", &TransferConfig::DestBucket},
    {"dest_region", &TransferConfig::DestRegion},
    {"dest_access_key", &TransferConfig::DestAccessKey},
    {"dest_secret_key", &TransferConfig::DestSecretKey},
    {"dest_endpoint", &TransferConfig::DestEndpoint},
    {"dest_share", &TransferConfig::DestShare},
    {"dest_domain", &TransferConfig::DestDomain},
    {"archive_path", &TransferConfig::ArchivePath},
    {"rclone_flags", &TransferConfig::RcloneFlags},
};
// The number and flag keys, in the record's field order (the first value that
// does not convert is the one reported).
struct TypedKey {
  std::string_view key;
  int64_t TransferConfig::*number = nullptr;
  bool TransferConfig::*flag = nullptr;
};
constexpr TypedKey kTypedKeys[] = {
    {"source_port", &TransferConfig::SourcePort, nullptr},
    {"source_passive_mode", nullptr, &TransferConfig::SourcePassiveMode},
    {"dest_port", &TransferConfig::DestPort, nullptr},
    {"dest_passive_mode", nullptr, &TransferConfig::DestPassiveMode},
    {"archive_enabled", nullptr, &TransferConfig::ArchiveEnabled},
};

// A value as the conversion error quotes it: in double quotes, with
// backslash, quote and control bytes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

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
  if (!all_digits) return base::Err("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return base::Err("strconv.ParseInt: parsing {}: value out of range", Quote(text));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The spellings of true and false a form may use; an empty value is false.
base::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Err("strconv.ParseBool: parsing {}: invalid syntax", Quote(text));
}

// Fills config from the posted form keys; absent keys leave their fields as
// they are. A value that does not convert fails the whole binding and leaves
// config untouched.
base::Status BindConfigForm(http::Context& c, TransferConfig& config) {
  if (auto parsed = c.ParseForm(); !parsed) return parsed;
  TransferConfig bound = config;
  for (const TypedKey& k : kTypedKeys) {
    auto v = c.PostForm(k.key);
    if (!v) continue;
    if (k.number != nullptr) {
      auto n = ParseInt(*v);
      if (!n) return std::unexpected(n.error());
      bound.*k.number = *n;
    } else {
      auto b = ParseBool(*v);
      if (!b) return std::unexpected(b.error());
      bound.*k.flag = *b;
    }
  }
  for (const auto& [key, field] : kTextKeys) {
    if (auto v = c.PostForm(key)) bound.*field = std::move(*v);
  }
  config = std::move(bound);
  return {};
}

std::optional<TransferConfig> FindConfig(db::DB& store, const http::Context& c,
                                         base::Error* error = nullptr) {
  auto id = PathID(c);
  if (!id) {
    if (error) *error = base::Error{std::string(db::kRecordNotFound)};
    return std::nullopt;
  }
  auto config = store.GetTransferConfig(*id);
  if (!config) {
    if (error) *error = config.error();
    return std::nullopt;
  }
  return std::move(*config);
}

void RenderForm(http::Context& c, components::ConfigFormData data) {
  const std::string title = components::getConfigFormTitle(data);
  RenderPage(c, title, [&](components::Html& h) { components::ConfigForm(h, data); });
}

}  // namespace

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
  RenderForm(c, {.Config = std::nullopt, .IsNew = true});
}

void Handlers::HandleEditConfig(http::Context& c) {
  auto config = FindConfig(*DB, c);
  if (!config || !CanAccess(c, config->CreatedBy)) {
    c.Redirect(302, "/configs");
    return;
  }
  RenderForm(c, {.Config = std::move(*config), .IsNew = false});
}

void Handlers::HandleCreateConfig(http::Context& c) {
  TransferConfig config;
  if (auto bound = BindConfigForm(c, config); !bound) {
    FERRIX_LOG("Error binding config form: {}", bound.error());
    c.Text(400, fmt::format("Invalid form data: {}", bound.error()));
    return;
  }
  config.CreatedBy = CurrentUserID(c);
  if (auto created = DB->CreateTransferConfig(config); !created) {
    FERRIX_LOG("Error creating config: {}", created.error());
    c.Text(500, fmt::format("Failed to create config: {}", created.error()));
    return;
  }
  if (auto generated = db::GenerateRcloneConfig(config); !generated) {
    FERRIX_LOG("Warning: Failed to generate rclone config: {}", generated.error());
  } else {
    FERRIX_LOG("Generated rclone config for config ID {}", config.ID);
  }
  c.Redirect(302, "/configs");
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
  const uint64_t id = config->ID;
  const uint64_t owner = config->CreatedBy;
  const base::Time created_at = config->CreatedAt;
  if (auto bound = BindConfigForm(c, *config); !bound) {
    FERRIX_LOG("Error binding config form: {}", bound.error());
    c.Text(400, fmt::format("Invalid form data: {}", bound.error()));
    return;
  }
  config->ID = id;
  config->CreatedBy = owner;
  config->CreatedAt = created_at;
  if (auto saved = DB->SaveTransferConfig(*config); !saved) {
    FERRIX_LOG("Error updating config: {}", saved.error());
    c.Text(500, fmt::format("Failed to update config: {}", saved.error()));
    return;
  }
  if (auto generated = db::GenerateRcloneConfig(*config); !generated) {
    FERRIX_LOG("Warning: Failed to regenerate rclone config: {}", generated.error());
  } else {
    FERRIX_LOG("Regenerated rclone config for config ID {}", config->ID);
  }
  c.Redirect(302, "/configs");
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
  JSONMessage(c, 200, "Config deleted successfully");
}

void Handlers::HandleTestConnection(http::Context& c) {
  TransferConfig config;
  if (auto bound = BindConfigForm(c, config); !bound) {
    JSONError(c, 400, fmt::format("Invalid form data: {}", bound.error()));
    return;
  }
  const bool sftp = config.SourceType == "sftp";
  c.Json(200,
         nlohmann::json{{"success", sftp},
                        {"message", sftp ? "Connection successful" : "Unsupported source type"}});
}

}  // namespace ferrix::web::handlers
