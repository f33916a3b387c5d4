#include "web/handlers/config_remotes.h"

#include <filesystem>

#include "base/log.h"
#include "config/config.h"
#include "db/db.h"
#include "db/rclone_config.h"

namespace ferrix::web::handlers {

base::Status CreateConfigWithRemotes(db::DB& store, db::TransferConfig& config,
                                     const std::string& keys_dir) {
  if (auto created = store.CreateTransferConfig(config); !created) return created;
  auto generated = db::GenerateRcloneConfig(config);
  if (generated) return {};
  if (auto removed = store.DeleteTransferConfig(config.ID); !removed) {
    FERRIX_LOG("Error removing config ID {} after its remote definitions failed: {}", config.ID,
               removed.error());
  }
  // A file of an earlier configuration with the same id must not stay either.
  DeleteConfigRemotes(config.ID, keys_dir);
  return generated;
}

base::Status SaveConfigWithRemotes(db::DB& store, db::TransferConfig& config,
                                   const db::TransferConfig& previous) {
  if (auto saved = store.SaveTransferConfig(config); !saved) return saved;
  auto generated = db::GenerateRcloneConfig(config, db::EmptySecrets::kKeepSaved);
  if (generated) return {};
  db::TransferConfig restored = previous;
  if (auto back = store.SaveTransferConfig(restored); !back) {
    FERRIX_LOG("Error restoring config ID {} after its remote definitions failed: {}", config.ID,
               back.error());
  }
  return generated;
}

void DeleteConfigRemotes(uint64_t id, const std::string& keys_dir) {
  if (auto removed = db::RemoveRemoteDefinitions(id, keys_dir); !removed) {
    FERRIX_LOG("Error removing remote definitions of config ID {}: {}", id, removed.error());
  }
}

std::string KeysDir(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  return ((db_path.empty() ? std::filesystem::path(config::kDefaultDataDir) : parent) / "keys")
      .string();
}

}  // namespace ferrix::web::handlers
