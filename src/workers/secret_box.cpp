/*
 * Turns secrets into sealed text and back, and looks after the file that holds the key. Open reads
 * the key file, or creates one when there is none, and hands the key to a box. Seal and Unseal
 * then need only that key; each call makes its own cipher context, so calls share no changing
 * state. Both rely on the same layout of nonce, text and tag, so a change to one must be matched
 * in the other.
 */
#include "workers/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"

namespace ferrix::workers {
namespace {

// Unseal refuses text that starts otherwise, so a new prefix would shut out what is already
// stored.
constexpr std::string_view kPrefix = "v1:";
// The default nonce length of GCM in OpenSSL, which is why no call sets it on the context.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// Frees the context on each return path. The pointer may be null when allocation fails, so users
// test it first; freeing null does nothing. Must not be copied, as both copies would free the same
// context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Checks and reads through the one descriptor, so the file checked is the file read. The caller
// closes it. Type and size come before the mode, so a refused file keeps its mode.
base::Result<std::string> ReadKey(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err("stat {}: {}", path, base::ErrnoText(errno));
  // A directory can be opened for reading, so it is turned away here and not by open.
  if (!S_ISREG(st.st_mode)) return base::Err("{} is not a regular file", path);
  if (st.st_size != static_cast<off_t>(SecretBox::kKeyBytes)) {
    return base::Err("{} holds {} bytes, not a key of {}", path, st.st_size, SecretBox::kKeyBytes);
  }
  // Any permission bit for group or others counts: 0644 & 077 is 044, so the file is narrowed,
  // while 0400 gives 0 and stays as it is.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      return base::Err("{} may be read by others and cannot be narrowed: {}", path,
                       base::ErrnoText(errno));
    }
    FERRIX_LOG("Warning: the worker key {} could be read by others; narrowed to mode 0600", path);
  }
  std::string key(SecretBox::kKeyBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it goes on
  // until the key is full. A result of 0 means the file ended early.
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Err("read {}: {}", path, n < 0 ? base::ErrnoText(errno) : "short");
    got += static_cast<size_t>(n);
  }
  return key;
}

// The key is drawn before the file is made, so a failure of the generator leaves no file behind.
base::Result<std::string> CreateKey(const std::string& path) {
  std::string key(SecretBox::kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return base::Err("failed to generate a random key");
  }
  // O_EXCL makes this fail if the file has appeared since Open looked, so an existing key is not
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("create {}: {}", path, base::ErrnoText(errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  // The key has to reach the disk before anything sealed under it is stored. The sync stands first
  // so that it runs even after a failed write.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // A partly written file must go, or the next Open would refuse it for its size.
  if (!ok) {
    ::unlink(path.c_str());
    return base::Err("write {}: {}", path, base::ErrnoText(errno));
  }
  return key;
}

}  // namespace

base::Result<std::shared_ptr<SecretBox>> SecretBox::Open(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link an error other than ENOENT, so a link is neither read nor
  // replaced by a new key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  base::Result<std::string> key;
  if (fd >= 0) {
    key = ReadKey(path, fd);
    ::close(fd);
  } else if (errno == ENOENT) {
    key = CreateKey(path);
  } else {
    key = base::Err("open {}: {}", path, base::ErrnoText(errno));
  }
  if (!key) return std::unexpected(key.error());
  return std::make_shared<SecretBox>(std::move(*key));
}

// Takes a key of any length; Seal and Unseal check the length themselves and fail on a wrong one.
SecretBox::SecretBox(std::string key) : key_(std::move(key)) {}

base::Result<std::string> SecretBox::Seal(std::string_view plain) const {
  if (key_.size() != kKeyBytes) return base::Err("the worker key is not {} bytes", kKeyBytes);
  // Sized once for all three parts: a text of 11 bytes takes 12 + 11 + 16 = 39, which is 52
  // characters in base64 and 55 with the prefix.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // Written straight into the front of the output, where the cipher reads it as well. It must be
  // new for each call, since GCM loses its protection when a nonce repeats under one key.
  if (RAND_bytes(buf, kNonceBytes) != 1) return base::Err("failed to generate a nonce");
  CipherCtx c;
  int len = 0;
  // The order is fixed: the tag exists only after Final. GCM adds no padding, so the ciphertext is
  // as long as the text and the tag starts right behind it.
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key_), buf) == 1 &&
            EVP_EncryptUpdate(c.ctx, buf + kNonceBytes, &len, Bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, buf + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                buf + kNonceBytes + plain.size()) == 1;
  if (!ok) return base::Err("failed to seal a secret");
  return std::string(kPrefix) + base::Base64Encode(out, base::Base64Encoding::kStd);
}

base::Result<std::string> SecretBox::Unseal(std::string_view sealed) const {
  if (!sealed.starts_with(kPrefix)) return base::Err("sealed secret of an unknown form");
  auto raw = base::Base64Decode(sealed.substr(kPrefix.size()), base::Base64Encoding::kStd);
  // At least 28 bytes are needed, or the subtraction below would wrap around. Exactly 28 is a
  // sealed empty text.
  if (!raw || raw->size() < size_t{kNonceBytes} + size_t{kTagBytes}) {
    return base::Err("sealed secret is damaged");
  }
  const auto* buf = Bytes(*raw);
  const size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  // The tag is checked last: nothing decrypted counts until Final agrees.
  bool ok = c.ctx != nullptr && key_.size() == kKeyBytes &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key_), buf) == 1 &&
            EVP_DecryptUpdate(c.ctx, out, &len, buf + kNonceBytes, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                const_cast<unsigned char*>(buf + kNonceBytes + n)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
  // A wrong key, a changed byte and a key of the wrong length all end here with one message, and
  // the decrypted bytes are dropped.
  if (!ok) return base::Err("sealed secret does not open with this server's worker key");
  return plain;
}

}  // namespace ferrix::workers
