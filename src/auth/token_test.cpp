/*
 * Fixes the token's bytes, its error texts and the exact seconds at which it starts and stops
 * being valid. Forge makes tokens without SignToken, through OpenSSL's one-shot HMAC, so the
 * tables can present headers and claims that the issuers would not write. The tables then run
 * through ValidateToken, Authenticate and ExtractBearer, mostly at the fixed time kNow.
 * Authenticate's cache outlives a single test, so a token accepted in one may be known in the
 * next. The last test compares Hmac with OpenSSL directly.
 */
#include "auth/token.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/encoding.h"

namespace ferrix::auth {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr std::string_view kSecret = "s3cret";
// The claims below are written around this second: an exp of 1700000100 leaves 100 s.
const Clock::time_point kNow = Clock::time_point(seconds(1700000000));

std::string Seg(std::string_view text) { return Base64Encode(text, Base64Encoding::kRawUrl); }

// A token with any header and claim text, MACed with the given digest.
std::string Forge(std::string_view header, std::string_view claims, std::string_view secret,
                  const EVP_MD* md = EVP_sha256()) {
  // The digest is chosen apart from the header's alg, so the two can be made to disagree. The MAC
  // covers both segments and the dot between them, as in SignToken.
  std::string text = Seg(header) + "." + Seg(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return text + "." + Seg(std::string_view(reinterpret_cast<const char*>(mac), len));
}

constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";
// Has what both readers need: an unsigned user_id for ValidateToken, and username, is_admin and
// ver for Authenticate.
constexpr std::string_view kGood =
    R"({"email":"ann@example.com","exp":1700000100,"is_admin":false,"user_id":7,"username":"ann","ver":0})";

TEST(SignToken, WritesTheExactBytes) {
  // Escaping and key order as Go's encoder writes a claim map.
  auto token = GenerateLoginToken(7, "o&r@example.com", true, 0, kSecret,
                                  kNow + std::chrono::milliseconds(999));
  // The 999 ms are dropped, so exp is 1700000000 + 86400 = 1700086400. Comparing the whole token
  // catches a change in escaping, key order or padding, which signing and then verifying would not
  // show.
  ASSERT_TRUE(token);
  EXPECT_EQ(
      *token,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJlbWFpbCI6Im9cdTAwMjZyQGV4YW1wbGUuY29tIiwiZXhwIjoxNzAwMDg2NDAwLCJpc19hZG1pbiI6dHJ1ZSwi"
      "dXNlcl9pZCI6NywidXNlcm5hbWUiOiJvXHUwMDI2ciIsInZlciI6MH0."
      "bbv7UOSemnwAUCoRvWI98K0A4sgEIzMabZtIHEhcaRE");
  EXPECT_EQ(SignToken({{"a", 1}}, "").error().message, "key is invalid");
}

TEST(Issuers, DifferOnlyInUsername) {
  // No time is given, so issuing and checking both read the real clock; the lifetime of 24 hours
  // leaves ample room between the two calls.
  auto login =
      Authenticate(GenerateLoginToken(3, "bob@example.com", true, 0, kSecret).value(), kSecret);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_id, 3u);
  EXPECT_EQ(login->email, "bob@example.com");
  EXPECT_EQ(login->username, "bob");
  EXPECT_TRUE(login->is_admin);

  auto api = Authenticate(GenerateJWT(4, "bob@example.com", false, 0, kSecret).value(), kSecret);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->user_id, 4u);
  EXPECT_EQ(api->email, "bob@example.com");
  EXPECT_EQ(api->username, "bob@example.com");
  EXPECT_FALSE(api->is_admin);

  // Without an "@" the whole address becomes the username.
  auto no_at =
      Authenticate(GenerateLoginToken(5, "localadmin", false, 0, kSecret).value(), kSecret);
  ASSERT_TRUE(no_at);
  EXPECT_EQ(no_at->username, "localadmin");

  // Lives 24 hours, to the second.
  const auto issued = kNow + std::chrono::milliseconds(500);
  // The token is checked at its own moment of issue, so the result doesn't depend on when the test
  // runs. The half second is lost, which leaves exactly 86400 s from kNow.
  auto claims =
      ValidateToken(GenerateJWT(1, "x@y", false, 0, kSecret, issued).value(), kSecret, issued);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->ExpiresAt, 1700000000 + 86400);
  // The issuers write neither iat nor nbf, so both stay empty.
  EXPECT_FALSE(claims->IssuedAt.has_value());
  EXPECT_FALSE(claims->NotBefore.has_value());
}

TEST(ValidateToken, TableOfTokens) {
  const std::string good = Forge(kHS256, kGood, kSecret);
  std::string tampered = good;
  {
    // Same header and MAC, claims of an administrator.
    const size_t d1 = good.find('.'), d2 = good.rfind('.');
    // Keeps everything up to the first dot and from the last dot on, and replaces what lies
    // between. The old MAC doesn't cover the new claims.
    tampered =
        good.substr(0, d1 + 1) +
        Seg(R"({"email":"ann@example.com","exp":1700000100,"is_admin":true,"user_id":7,"username":"ann"})") +
        good.substr(d2);
  }
  std::string bad_sig_char = good;
  // Not the last character: its low bits may not be free, and a decoder
  // refuses them before any MAC is compared.
  char& sig_char = bad_sig_char[bad_sig_char.size() - 5];
  // Whatever the character was, this changes it, and to one from the base64url alphabet. The
  // signature still decodes to the full length, so the comparison of the MACs has to refuse it.
  sig_char = sig_char == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  };
  // The rows append the name from the header, spelled as the token has it.
  const std::string unexpected =
      "token is unverifiable: error while executing keyfunc: unexpected signing method: ";
  // Rows that end in a bare "." have an empty signature, because they fail before any MAC is
  // compared. An unpadded 32-byte MAC takes 43 characters, so cutting 3 leaves 40, which decode to
  // 30 bytes and fail on size. The header's 27 bytes take 36 characters, which puts the added "="
  // at input byte 36. The wrongly typed claims pass VerifyToken and fail in DecodeClaims, hence
  // the "malformed" text despite a good signature.
  const Case cases[] = {
      {"hs256", good, ""},
      {"hs384", Forge(R"({"alg":"HS384","typ":"JWT"})", kGood, kSecret, EVP_sha384()), ""},
      {"hs512", Forge(R"({"alg":"HS512","typ":"JWT"})", kGood, kSecret, EVP_sha512()), ""},
      {"header says hs512, mac is hs256", Forge(R"({"alg":"HS512","typ":"JWT"})", kGood, kSecret),
       "token signature is invalid: signature is invalid"},
      {"none", Seg(R"({"alg":"none","typ":"JWT"})") + "." + Seg(kGood) + ".", unexpected + "none"},
      {"rs256", Forge(R"({"alg":"RS256","typ":"JWT"})", kGood, kSecret), unexpected + "RS256"},
      {"lower-case hs256", Forge(R"({"alg":"hs256"})", kGood, kSecret), unexpected + "hs256"},
      {"no alg", Forge(R"({"typ":"JWT"})", kGood, kSecret),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"wrong secret", Forge(kHS256, kGood, "other"),
       "token signature is invalid: signature is invalid"},
      {"tampered payload", tampered, "token signature is invalid: signature is invalid"},
      {"tampered signature", bad_sig_char, "token signature is invalid: signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 3),
       "token signature is invalid: signature is invalid"},
      {"one second past exp",
       Forge(kHS256,
             R"({"user_id":7,"email":"a","username":"a","is_admin":false,"exp":1699999999})",
             kSecret),
       "token has invalid claims: token is expired"},
      {"exp is now", Forge(kHS256, R"({"user_id":7,"exp":1700000000})", kSecret),
       "token has invalid claims: token is expired"},
      {"exp one second ahead", Forge(kHS256, R"({"user_id":7,"exp":1700000001})", kSecret), ""},
      {"no exp", Forge(kHS256, R"({"user_id":7,"email":"a"})", kSecret), ""},
      {"exp as text", Forge(kHS256, R"({"user_id":7,"exp":"1800000000"})", kSecret),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"nbf in the future", Forge(kHS256, R"({"user_id":7,"nbf":1700000001})", kSecret),
       "token has invalid claims: token is not valid yet"},
      {"nbf now", Forge(kHS256, R"({"user_id":7,"nbf":1700000000})", kSecret), ""},
      {"expired and not yet valid", Forge(kHS256, R"({"exp":1,"nbf":1800000000})", kSecret),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"iat in the future is not examined",
       Forge(kHS256, R"({"user_id":7,"iat":1800000000})", kSecret), ""},
      {"user_id as text", Forge(kHS256, R"({"user_id":"7"})", kSecret),
       "token is malformed: could not JSON decode claim: user_id is not an unsigned integer"},
      {"negative user_id", Forge(kHS256, R"({"user_id":-7})", kSecret),
       "token is malformed: could not JSON decode claim: user_id is not an unsigned integer"},
      {"email as number", Forge(kHS256, R"({"email":5})", kSecret),
       "token is malformed: could not JSON decode claim: email is not a text"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"garbage", "not a token",
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"bad header base64", "e!.e30.",
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 1"},
      {"padded segment", Seg(kHS256) + "=." + Seg(kGood) + ".",
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 36"},
      {"header not json", Seg("{alg") + "." + Seg(kGood) + ".",
       "token is malformed: could not JSON decode header: invalid JSON text"},
      {"claims an array", Forge(kHS256, "[1,2]", kSecret),
       "token is malformed: could not JSON decode claim: not a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = ValidateToken(c.token, kSecret, kNow);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      // ASSERT rather than EXPECT: going on after an unexpected success would read an error that
      // isn't there.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }

  // The table looks only at acceptance, so the decoded fields are checked here.
  auto claims = ValidateToken(good, kSecret, kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, 7u);
  EXPECT_EQ(claims->Email, "ann@example.com");
  EXPECT_EQ(claims->ExpiresAt, 1700000100);
  // An empty secret verifies nothing, not even a token MACed with it.
  EXPECT_EQ(ValidateToken(Forge(kHS256, kGood, ""), "", kNow).error().message,
            "token signature is invalid: key is invalid");
}

TEST(ValidateToken, RegisteredClaimsAreDecoded) {
  // The fraction in exp is dropped, so 1800000000.9 is read as 1800000000. iat and nbf lie far in
  // the past and don't stand in the way.
  auto c = ValidateToken(
      Forge(kHS256,
            R"({"iss":"i","sub":"s","aud":["a","b"],"jti":"j","iat":5,"nbf":6,"exp":1800000000.9})",
            kSecret),
      kSecret, kNow);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Issuer, "i");
  EXPECT_EQ(c->Subject, "s");
  EXPECT_EQ(c->Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ID, "j");
  EXPECT_EQ(c->IssuedAt, 5);
  EXPECT_EQ(c->NotBefore, 6);
  EXPECT_EQ(c->ExpiresAt, 1800000000);
  // A missing user_id is no error for ValidateToken; the field keeps its 0.
  EXPECT_EQ(c->UserID, 0u);
}

TEST(Authenticate, RefusesInvalidTokensAndIllTypedClaimsApart) {
  // An empty failure means the token must be accepted, and only then is user_id compared.
  struct Case {
    std::string name;
    std::string claims;
    std::optional<AuthFailure> failure;
    uint64_t user_id = 0;
  };
  // The rows also fix the order of the checks. "expired" lacks ver as well, but VerifyToken looks
  // at the time first, so it gives kInvalidToken. Rows without exp but with a missing or ill-typed
  // claim give kInvalidClaims, because the identity is read before the missing expiry is noticed;
  // "no exp" has a full identity and so reaches that last test. 2e19 is above 2^64, about 1.8e19,
  // and is refused rather than cut down.
  const Case cases[] = {
      {"complete", std::string(kGood), std::nullopt, 7},
      {"no exp", R"({"email":"a","is_admin":true,"user_id":9,"username":"a","ver":0})",
       AuthFailure::kInvalidToken},
      {"fractional id truncated",
       R"({"email":"a","exp":1700000100,"is_admin":true,"user_id":9.9,"username":"a","ver":3})",
       std::nullopt, 9},
      {"no ver", R"({"email":"a","exp":1700000100,"is_admin":true,"user_id":9,"username":"a"})",
       AuthFailure::kInvalidClaims},
      {"negative ver",
       R"({"email":"a","exp":1700000100,"is_admin":true,"user_id":9,"username":"a","ver":-1})",
       AuthFailure::kInvalidClaims},
      {"expired", R"({"email":"a","exp":1699999999,"is_admin":true,"user_id":9,"username":"a"})",
       AuthFailure::kInvalidToken},
      {"no username", R"({"email":"a","is_admin":false,"user_id":9})", AuthFailure::kInvalidClaims},
      {"no email", R"({"username":"a","is_admin":false,"user_id":9})", AuthFailure::kInvalidClaims},
      {"no user_id", R"({"email":"a","username":"a","is_admin":false})",
       AuthFailure::kInvalidClaims},
      {"no is_admin", R"({"email":"a","username":"a","user_id":9})", AuthFailure::kInvalidClaims},
      {"user_id as text", R"({"email":"a","username":"a","is_admin":false,"user_id":"9"})",
       AuthFailure::kInvalidClaims},
      {"negative user_id", R"({"email":"a","username":"a","is_admin":false,"user_id":-1})",
       AuthFailure::kInvalidClaims},
      {"user_id beyond 64 bits", R"({"email":"a","username":"a","is_admin":false,"user_id":2e19})",
       AuthFailure::kInvalidClaims},
      {"is_admin as text", R"({"email":"a","username":"a","is_admin":"true","user_id":9})",
       AuthFailure::kInvalidClaims},
      {"is_admin as number", R"({"email":"a","username":"a","is_admin":1,"user_id":9})",
       AuthFailure::kInvalidClaims},
      {"username null", R"({"email":"a","username":null,"is_admin":false,"user_id":9})",
       AuthFailure::kInvalidClaims},
  };
  for (const Case& c : cases) {
    auto r = Authenticate(Forge(kHS256, c.claims, kSecret), kSecret, kNow);
    if (!c.failure) {
      // Stops the test on a refusal, as r-> on the next line needs a value.
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->user_id, c.user_id) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    }
  }
  EXPECT_EQ(Authenticate(Seg(R"({"alg":"none"})") + "." + Seg(kGood) + ".", kSecret, kNow).error(),
            AuthFailure::kInvalidToken);
  // Another secret gives another signature and so another token text, which an accepted token with
  // the same claims can't answer for in the cache.
  EXPECT_EQ(Authenticate(Forge(kHS256, kGood, "other"), kSecret, kNow).error(),
            AuthFailure::kInvalidToken);
}

// A token that passed is known the next time without a new check, but it
// still ends at its expiry, is not valid before its nbf, and passes only
// with the secret it passed with.
TEST(Authenticate, ATokenThatPassedStillEndsAndKeepsToItsSecret) {
  // The same text as the "complete" row above, so in a full run even the first call may be
  // answered from the cache.
  const std::string token = Forge(kHS256, kGood, kSecret);
  ASSERT_TRUE(Authenticate(token, kSecret, kNow));
  // 1700000099 is the last second in which the token is valid.
  ASSERT_TRUE(Authenticate(token, kSecret, kNow + seconds(99)));
  // Now equals exp: the kept entry is dropped, and the full check then refuses the token as well.
  EXPECT_EQ(Authenticate(token, kSecret, kNow + seconds(100)).error(), AuthFailure::kInvalidToken);
  EXPECT_EQ(Authenticate(token, kSecret, kNow + seconds(3600)).error(), AuthFailure::kInvalidToken);
  EXPECT_EQ(Authenticate(token, "another secret", kNow).error(), AuthFailure::kInvalidToken);

  // Valid from 50 s to just before 100 s after kNow.
  const std::string later = Forge(
      kHS256,
      R"({"email":"ann@example.com","exp":1700000100,"is_admin":false,"nbf":1700000050,"user_id":7,"username":"ann","ver":0})",
      kSecret);
  EXPECT_FALSE(Authenticate(later, kSecret, kNow));
  // The refusal at kNow left nothing behind, so this call does the full check and keeps the token.
  // The next call goes back to 10 s, where the kept entry has to compare nbf and not just exp.
  ASSERT_TRUE(Authenticate(later, kSecret, kNow + seconds(60)));
  EXPECT_FALSE(Authenticate(later, kSecret, kNow + seconds(10))) << "not valid before its nbf";
}

TEST(ExtractBearer, HeaderShapes) {
  // Both texts are compared whole. The braces are single here, as these are plain strings and not
  // fmt formats.
  const std::string required = "Authorization header is required";
  const std::string format = "Authorization header format must be Bearer {token}";
  // token_or_error holds the expected token when ok is true, and otherwise the expected message.
  struct Case {
    std::string_view header;
    std::string token_or_error;
    bool ok;
  };
  // The split is on single spaces: two in a row give an empty part and so three parts, and a
  // leading space makes the first part empty. A tab doesn't split, so that row has no space at
  // all. The scheme's name is case-sensitive.
  const Case cases[] = {
      {"Bearer abc.def.ghi", "abc.def.ghi", true},
      {"Bearer ", "", true},  // an empty token, refused by verification
      {"", required, false},
      {"Bearer  abc", format, false},
      {"bearer abc", format, false},
      {"Bearer", format, false},
      {"Basic abc", format, false},
      {"Bearer abc def", format, false},
      {" Bearer abc", format, false},
      {"Bearer\tabc", format, false},
  };
  for (const Case& c : cases) {
    auto r = ExtractBearer(c.header);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.header;
      EXPECT_EQ(*r, c.token_or_error);
    } else {
      ASSERT_FALSE(r.has_value()) << c.header;
      EXPECT_EQ(r.error().message, c.token_or_error) << c.header;
    }
  }
  // The empty token that ExtractBearer lets through has no dots, so VerifyToken refuses it for its
  // number of segments.
  EXPECT_EQ(Authenticate(ExtractBearer("Bearer ").value(), kSecret).error(),
            AuthFailure::kInvalidToken);
}

// The kept contexts give what OpenSSL's one-shot call gives, for every
// digest, the empty key, and more keys than a thread keeps.
TEST(Hmac, SameAsTheOneShotCallAcrossKeys) {
  const std::pair<SigningMethod, const EVP_MD*> methods[] = {{SigningMethod::kHS256, EVP_sha256()},
                                                             {SigningMethod::kHS384, EVP_sha384()},
                                                             {SigningMethod::kHS512, EVP_sha512()}};
  // A thread keeps four contexts, so these keys push each other out. "secret" returns after four
  // other keys, by which time its context has been replaced and must be made again. The key of 200
  // bytes is longer than the hash block, 64 bytes for SHA-256 and 128 for the other two, and HMAC
  // hashes such a key before using it.
  const std::string keys[] = {"", "k", "secret", std::string(200, 'x'), "a", "b", "c", "secret"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& [method, md] : methods) {
      for (const std::string& key : keys) {
        // The text differs by key and round, so state left over from an earlier message would
        // change the result and show up.
        const std::string text = "message " + key + std::to_string(round);
        unsigned char want[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // The one-shot call returns null on failure. Stopping here avoids comparing against a
        // buffer that was not filled.
        ASSERT_NE(
            HMAC(md, key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), want, &len),
            nullptr);
        EXPECT_EQ(Hmac(method, key, text), std::string(reinterpret_cast<char*>(want), len))
            << AlgName(method) << " key of " << key.size();
      }
    }
  }
  // RFC 4231, test case 2.
  std::string hex;
  // Read as unsigned char, so that each byte is formatted as a number from 0 to 255 in two hex
  // digits, whether or not plain char is signed.
  for (unsigned char byte : Hmac(SigningMethod::kHS256, "Jefe", "what do ya want for nothing?")) {
    hex += fmt::format("{:02x}", byte);
  }
  // In the loop above both sides come from OpenSSL. This fixed value is a check that doesn't
  // depend on the library agreeing with itself.
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace ferrix::auth
