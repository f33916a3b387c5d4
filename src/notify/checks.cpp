/*
 * Decides whether an alert's mail address or webhook URL may be used, and reduces a URL to a form
 * fit for display. The target URL, the server's own base URL and the display form go through one
 * libcurl-based parser, so hosts compare as lower-case text without brackets and ports compare
 * with defaults filled in. The webhook check goes from cheap text tests to name resolution, and
 * the first failed test decides the message. No state is kept between calls, but the answer for a
 * webhook can depend on DNS and the machine's interfaces at that moment.
 */
#include "notify/checks.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "auth/password.h"
#include "base/strings.h"

namespace ferrix::notify {
namespace {

constexpr size_t kMaxUrlBytes = 2048;

// The host is lower case and has no IPv6 brackets. The port is the scheme's default when the URL
// gives none, and 0 when there is no default either.
struct UrlParts {
  std::string scheme, host;
  int port = 0;
  bool has_credentials = false;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part into a string because libcurl allocates the value and wants it back through
// curl_free. A part the URL lacks comes back as an error code and becomes nullopt.
std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

base::Result<UrlParts> Parse(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Err("out of memory");
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // With no flags set, libcurl refuses a URL without a scheme instead of guessing one.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return base::Err("{}", curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = base::ToLower(Part(u.get(), CURLUPART_HOST).value_or(""));
  // "[::1]" becomes "::1", the form that getaddrinfo takes and that SplitListen also produces.
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  // The default-port flag makes an https URL without a port yield 443, so it equals the same URL
  // with ":443" written out.
  const std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  std::from_chars(port.data(), port.data() + port.size(), parts.port);
  parts.has_credentials =
      Part(u.get(), CURLUPART_USER).has_value() || Part(u.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

// host:port of a listen address such as ":8080", "0.0.0.0:8080", "[::1]:8080".
std::pair<std::string, int> SplitListen(std::string_view address) {
  // The last colon is the separator, so "[::1]:8080" splits into "[::1]" and "8080", and ":8080"
  // gives an empty host. Port 0 stands for a port that is missing or not a number.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), 0};
  std::string host(address.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  const std::string_view p = address.substr(colon + 1);
  std::from_chars(p.data(), p.data() + p.size(), port);
  return {base::ToLower(host), port};
}

// An address of this machine: loopback, unspecified, or one of its interfaces.
bool IsOwnAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == 0) return true;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      const uint8_t* b = in6->sin6_addr.s6_addr;
      if (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0)) return true;
    }
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    // An interface may have no address at all, and the family must match before the casts below
    // are valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != sa->sa_family) continue;
    if (sa->sa_family == AF_INET) {
      own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
            reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
    } else {
      // Compares only the 16 address bytes, since port and scope may differ between the two
      // structures.
      own =
          std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  freeifaddrs(list);
  return own;
}

// Whether host names this machine, by its text or by what it resolves to.
// A name that does not resolve now is not taken as ours (sending checks again).
bool NamesThisMachine(const std::string& host, const std::string& listen_host) {
  // The text tests come first and spare a lookup. Both names are already lower case here.
  if (host == "localhost" || host.ends_with(".localhost") || host == listen_host) return true;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool own = false;
  // One own address among several is enough to count the name as ours.
  for (addrinfo* a = found; a != nullptr && !own; a = a->ai_next) own = IsOwnAddress(a->ai_addr);
  freeaddrinfo(found);
  return own;
}

}  // namespace

base::Status CheckAlertAddress(std::string_view address) {
  if (auto valid = auth::ValidateEmailAddress(address); !valid) {
    return base::Err("invalid e-mail address {}: {}", base::Quote(address), valid.error().message);
  }
  return {};
}

base::Status CheckWebhookURL(std::string_view url, const ServerSelf& self) {
  if (url.size() > kMaxUrlBytes) {
    return base::Err("webhook URL is longer than {} characters", kMaxUrlBytes);
  }
  // Runs before the parser, where a zero byte would cut the C string short. The unsigned type
  // keeps bytes from 0x80 up from comparing as negative and being refused as control characters.
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) {
      return base::Err("invalid webhook URL {}: it holds spaces or control characters",
                       base::Quote(url));
    }
  }
  auto parts = Parse(url);
  if (!parts) {
    return base::Err("invalid webhook URL {}: {}", base::Quote(url), parts.error().message);
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::Err("invalid webhook URL {}: only http and https are allowed", base::Quote(url));
  }
  if (parts->host.empty()) {
    return base::Err("invalid webhook URL {}: it names no host", base::Quote(url));
  }
  if (parts->has_credentials) {
    return base::Err("invalid webhook URL {}: put no user name or password in it",
                     base::Quote(url));
  }
  const auto refused = [&] {
    return base::Err("invalid webhook URL {}: it points at this server itself", base::Quote(url));
  };
  if (!self.BaseURL.empty()) {
    // Host and port must both match, so another service on the same host is not refused here.
    // Scheme and path play no part, and a base URL that does not parse skips this test.
    if (auto base = Parse(self.BaseURL);
        base && base->host == parts->host && base->port == parts->port) {
      return refused();
    }
  }
  const auto [listen_host, listen_port] = SplitListen(self.ListenAddress);
  // The port is compared first, so a name is looked up only when the URL uses the server's own
  // port. With ":8080" as listen address, localhost on 8080 is refused, while localhost on 9000
  // passes this test without a lookup.
  if (listen_port != 0 && parts->port == listen_port &&
      NamesThisMachine(parts->host, listen_host)) {
    return refused();
  }
  return {};
}

base::Result<std::vector<std::string>> ParseAddressList(std::string_view text) {
  std::vector<std::string> out;
  std::string item;
  // Ends the item collected so far. An empty item, as between the comma and the space of ", ", is
  // no error, while a bad address makes the caller give up the whole list.
  const auto flush = [&]() -> base::Status {
    if (item.empty()) return {};
    if (auto ok = CheckAlertAddress(item); !ok) return ok;
    bool seen = false;
    // The first spelling wins: "A@x, a@x" keeps only "A@x", provided both pass the address check.
    for (const auto& have : out) seen = seen || base::ToLower(have) == base::ToLower(item);
    if (!seen) out.push_back(item);
    item.clear();
    return {};
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (auto st = flush(); !st) return std::unexpected(st.error());
    } else {
      item += c;
    }
  }
  // The last item usually has no separator after it, so it is ended here.
  if (auto st = flush(); !st) return std::unexpected(st.error());
  return out;
}

std::string ShownTarget(std::string_view url) {
  auto parts = Parse(url);
  if (!parts) return "(invalid URL)";
  const bool v6 = parts->host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/...", parts->scheme, v6 ? "[" : "", parts->host, v6 ? "]" : "",
                     parts->port);
}

}  // namespace ferrix::notify
