#include "workers/checks.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace ferrix::workers {
namespace {

constexpr size_t kMaxNameChars = 100;
constexpr size_t kMaxTagChars = 64;
constexpr size_t kMaxSecretChars = 1024;

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool TagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool ValidPort(std::string_view p) {
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

// A host name of letters, digits, "-" and "."; an IPv4 address fits too.
bool ValidHostName(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string h = base::ToLower(host);
  if (h == "localhost" || h == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

base::Result<std::string> NormalizeURL(std::string_view url) {
  url = base::TrimSpace(url);
  if (url.empty()) return base::Err("URL is required");
  if (HasControl(url) || url.find(' ') != std::string_view::npos) {
    return base::Err("URL must not contain spaces or control characters");
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    return base::Err("URL must look like https://host:port");
  }
  const std::string scheme = base::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos) {
    return base::Err("URL must not hold a user name or password (give them as User and Password)");
  }
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    return base::Err("URL must not have a path, query or fragment");
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Err("URL has an invalid host");
    host = rest.substr(0, close + 1);
    const std::string inner(rest.substr(1, close - 1));
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return base::Err("URL has an invalid host");
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Err("URL has an invalid host");
      port = after.substr(1);
      if (!ValidPort(port)) return base::Err("URL has an invalid port");
    }
  } else {
    if (const size_t c = rest.rfind(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (!ValidPort(port)) return base::Err("URL has an invalid port");
    }
    if (!ValidHostName(host)) return base::Err("URL has an invalid host");
  }
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(host))) {
    return base::Err("{}", kPlainHttpRefused);
  }
  return fmt::format("{}://{}{}{}", scheme, base::ToLower(host), port.empty() ? "" : ":", port);
}

base::Status CheckCACert(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto refused = [] {
    return base::Err("CACert must be one or more PEM certificates (-----BEGIN CERTIFICATE-----)");
  };
  if (base::TrimSpace(pem).empty()) return {};
  // Certificate blocks with nothing but white space around them: the reader
  // itself would skip any other text, a private key included.
  int certs = 0;
  size_t at = 0;
  while (at < pem.size()) {
    const size_t begin = pem.find(kBegin, at);
    if (!base::TrimSpace(pem.substr(at, begin == std::string_view::npos ? pem.npos : begin - at))
             .empty()) {
      return refused();
    }
    if (begin == std::string_view::npos) break;
    const size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return refused();
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    if (cert == nullptr) return refused();
    X509_free(cert);
    ++certs;
    at = end + kEnd.size();
  }
  if (certs == 0) return refused();
  return {};
}

base::Status CheckPassword(std::string_view password) {
  if (password.size() > kMaxSecretChars) {
    return base::Err("Password must be at most {} characters", kMaxSecretChars);
  }
  if (HasControl(password)) return base::Err("Password must not contain control characters");
  return {};
}

base::Status CheckWorker(db::Worker& w) {
  w.Name = std::string(base::TrimSpace(w.Name));
  if (w.Name.empty()) return base::Err("Name is required");
  if (w.Name.size() > kMaxNameChars || HasControl(w.Name)) {
    return base::Err("Name must be at most {} characters, without control characters",
                     kMaxNameChars);
  }
  auto url = NormalizeURL(w.URL);
  if (!url) return std::unexpected(url.error());
  w.URL = *url;
  if (HasControl(w.User) || w.User.find(':') != std::string::npos ||
      w.User.size() > kMaxSecretChars) {
    return base::Err("User must not contain \":\" or control characters");
  }
  if (auto st = CheckCACert(w.CACert); !st) return st;
  std::vector<std::string> tags;
  for (const std::string& tag : w.Tags) {
    if (tag.empty() || tag.size() > kMaxTagChars || !std::all_of(tag.begin(), tag.end(), TagChar)) {
      return base::Err("Tags must be words of letters, digits, \"-\", \"_\" and \".\": {}",
                       base::Quote(tag));
    }
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  w.Tags = std::move(tags);
  if (w.MaxRuns < kMinRuns || w.MaxRuns > kMaxRuns) {
    return base::Err("MaxRuns must be from {} to {}", kMinRuns, kMaxRuns);
  }
  for (const std::string& root : w.LocalRoots) {
    const bool dots =
        root == "/.." || root.find("/../") != std::string::npos || root.ends_with("/..");
    if (!root.starts_with('/') || dots || HasControl(root)) {
      return base::Err("LocalRoots must be absolute paths without \"..\": {}", base::Quote(root));
    }
  }
  return {};
}

}  // namespace ferrix::workers
