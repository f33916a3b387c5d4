// Tokens from the cookie and the Authorization header. Half of the inputs are
// taken as whole tokens; the other half as a header and claim object that the
// target signs with the server's secret, so that the claim decoding behind
// the signature check gets exercised too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "auth/encoding.h"
#include "auth/token.h"
#include "fuzz.h"

using namespace ferrix;

namespace {

constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";

std::string Sign(std::string_view text, const EVP_MD* md) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return auth::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len),
                            auth::Base64Encoding::kRawUrl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1741409463));
  std::string token;
  if (data[0] & 1) {
    token.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    auto f = fuzz::Fields(data + 1, size - 1, 2);
    const std::string_view header = f[0].empty() ? R"({"alg":"HS256","typ":"JWT"})" : f[0];
    const EVP_MD* md = (data[0] & 2) ? EVP_sha512() : EVP_sha256();
    token = auth::Base64Encode(header, auth::Base64Encoding::kRawUrl) + "." +
            auth::Base64Encode(f[1], auth::Base64Encoding::kRawUrl);
    token += "." + Sign(token, md);
  }

  auto verified = auth::VerifyToken(token, kSecret, now);
  auto claims = auth::ValidateToken(token, kSecret, now);
  auto identity = auth::Authenticate(token, kSecret, now);
  if (claims) fuzz::Check(verified.has_value(), "claims of an unverified token", token);
  if (identity) fuzz::Check(verified.has_value(), "identity from an unverified token", token);
  // A token verified under one secret never verifies under another.
  if (verified) {
    fuzz::Check(!auth::VerifyToken(token, "another-secret", now), "token verifies under any key",
                token);
  }

  // Base64 as the token segments use it: strict, one text per byte string.
  for (auto enc : {auth::Base64Encoding::kRawUrl, auth::Base64Encoding::kStd}) {
    auto decoded = auth::Base64Decode(token, enc);
    if (decoded) {
      fuzz::Check(auth::Base64Encode(*decoded, enc) == token, "base64 text not canonical", token);
    }
  }
  return 0;
}
