#pragma once

// A configuration and its remote definitions are saved and deleted together,
// by the pages and the JSON interface alike: no row without its file, no
// file of a row that is gone.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "db/records.h"

namespace ferrix::db {
class DB;
}

namespace ferrix::web::handlers {

// Stores a new configuration, then writes its remote definitions; when they
// cannot be written the row is removed again and the error is the writer's.
base::Status CreateConfigWithRemotes(db::DB& store, db::TransferConfig& config,
                                     const std::string& keys_dir);

// Stores the changed record, then writes its remote definitions again (an
// empty password or secret key keeps the saved one); when they cannot be
// written, `previous` is stored again and the error is the writer's.
base::Status SaveConfigWithRemotes(db::DB& store, db::TransferConfig& config,
                                   const db::TransferConfig& previous);

// After the row is deleted: its remote definitions and key files. A failure
// is logged; the deletion stands.
void DeleteConfigRemotes(uint64_t id, const std::string& keys_dir);

// Where uploaded key files of configurations live: "keys" beside the store.
std::string KeysDir(const std::string& db_path);

}  // namespace ferrix::web::handlers
