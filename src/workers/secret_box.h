#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::workers {

// Seals the worker passwords the store keeps: AES-256-GCM under a key of 32
// random bytes in a file of the data directory that only the server's account
// may read. The store (and so every backup) holds sealed text only; the key
// file stays behind on the host.
class SecretBox {
 public:
  static constexpr size_t kKeyBytes = 32;

  // The key in path; a missing file is created (0600) with a fresh key. A
  // key file that others may read or write is narrowed to 0600 (with a log
  // line); one that is not a regular file of exactly kKeyBytes bytes is
  // refused: a new key would leave every saved password unreadable.
  static base::Result<std::shared_ptr<SecretBox>> Open(const std::string& path);
  // A box over a key held in memory (tests).
  explicit SecretBox(std::string key);

  // "v1:" + base64(12-byte nonce | ciphertext | 16-byte tag), a fresh nonce
  // each time.
  base::Result<std::string> Seal(std::string_view plain) const;
  // The plain text; a sealed text changed in any byte, or sealed under
  // another key, is refused.
  base::Result<std::string> Unseal(std::string_view sealed) const;

 private:
  std::string key_;
};

}  // namespace ferrix::workers
