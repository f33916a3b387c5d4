/*
 * Keeps each job's webhook secret in a file of its own, named by job id, so saving, loading and
 * removing all meet at the path WebhookSecretPath builds.
 */
#include "notify/secret_file.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"

namespace ferrix::notify {

std::string WebhookSecretPath(const std::string& keys_dir, uint64_t job_id) {
  return fmt::format("{}/job_{}_webhook.secret", keys_dir, job_id);
}

base::Status SaveWebhookSecret(const std::string& keys_dir, uint64_t job_id,
                               std::string_view secret) {
  // The directory must exist before the file can be written into it.
  if (auto made = base::MkdirAll(keys_dir, 0700); !made) return made;
  return base::ReplacePrivateFile(keys_dir, WebhookSecretPath(keys_dir, job_id), secret);
}

std::string LoadWebhookSecret(const std::string& keys_dir, uint64_t job_id) {
  std::ifstream in(WebhookSecretPath(keys_dir, job_id), std::ios::binary);
  // A file that cannot be opened reads as no secret.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result is ignored, so a job without a secret is fine.
void RemoveWebhookSecret(const std::string& keys_dir, uint64_t job_id) {
  ::unlink(WebhookSecretPath(keys_dir, job_id).c_str());
}

}  // namespace ferrix::notify
