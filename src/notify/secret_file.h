#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// A job's webhook secret lives beside the uploaded private keys, in
// <keys_dir>/job_<id>_webhook.secret (0600), never in the store: backups,
// exports and answers cannot carry it, and the sender still has it in the
// clear to sign with.
namespace ferrix::notify {

std::string WebhookSecretPath(const std::string& keys_dir, uint64_t job_id);
base::Status SaveWebhookSecret(const std::string& keys_dir, uint64_t job_id,
                               std::string_view secret);
// The saved secret, empty when there is none.
std::string LoadWebhookSecret(const std::string& keys_dir, uint64_t job_id);
void RemoveWebhookSecret(const std::string& keys_dir, uint64_t job_id);

}  // namespace ferrix::notify
