/*
 * Fills a string from OpenSSL's generator in pieces of at most 1 MiB, since RAND_bytes takes its
 * length as an int. A failing piece ends the call with an error and no partial result.
 */
#include "auth/encoding.h"

#include <algorithm>

#include <openssl/rand.h>

namespace ferrix::auth {

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  constexpr size_t kChunk = size_t{1} << 20;
  for (size_t done = 0; done < n;) {
    const size_t len = std::min(kChunk, n - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(len)) !=
        1) {
      return base::Err("failed to read random bytes");
    }
    done += len;
  }
  return out;
}

}  // namespace ferrix::auth
