/*
 * Works out which address a request is taken to come from, believing forwarding headers when the
 * peer lies in a configured range. Parse turns the configured entries into 16 bytes and a prefix
 * length, and a single bad entry fails the whole list. Contains and ClientAddress then compare
 * against those ranges without changing them. Addresses are compared in one 16-byte form, so an
 * IPv4 range also matches a peer written as IPv4-mapped IPv6.
 */
#include "http/proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "http/util.h"

namespace ferrix::http {
namespace {

// 16 bytes, IPv4 mapped into IPv6 so that one comparison serves both.
std::optional<std::array<uint8_t, 16>> IPBytes(std::string_view text, bool* v4 = nullptr) {
  // 45 characters is the longest text form of an IPv6 address. The copy below supplies the
  // terminating NUL that inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4) *v4 = false;
    return out;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole bytes first, then the leading bits of the next one. Prefix 108 means 13 full
// bytes and 4 bits, so the mask is 0xf0.
bool InRange(const std::array<uint8_t, 16>& ip, const std::array<uint8_t, 16>& net, int prefix) {
  int full = prefix / 8;
  if (std::memcmp(ip.data(), net.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = prefix % 8;
  // Also keeps prefix 128 from reading a seventeenth byte.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (net[full] & mask);
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  bool v4 = false;
  auto bytes = IPBytes(text, &v4);
  if (!bytes) return std::nullopt;
  // Judged from the bytes rather than from v4, because mapped text parses as IPv6 but must also
  // print as plain IPv4.
  const bool mapped =
      std::all_of(bytes->begin(), bytes->begin() + 10, [](uint8_t b) { return b == 0; }) &&
      (*bytes)[10] == 0xff && (*bytes)[11] == 0xff;
  char buf[INET6_ADDRSTRLEN] = {};
  if (mapped) {
    ::inet_ntop(AF_INET, bytes->data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes->data(), buf, sizeof buf);
  }
  return std::string(buf);
}

base::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& entry : entries) {
    auto fail = [&] {
      return base::Err("trusted_proxies: \"{}\" is not an IP address or CIDR range", entry);
    };
    std::string_view text = Trim(entry);
    std::string_view addr = text.substr(0, text.find('/'));
    bool v4 = false;
    auto bytes = IPBytes(addr, &v4);
    if (!bytes) return fail();
    Range r;
    r.bytes = *bytes;
    r.prefix = 128;
    if (addr.size() < text.size()) {
      std::string_view len = text.substr(addr.size() + 1);
      int n = -1;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      // The number must fill all the text after the slash, so "8x", an empty length and a negative
      // one are refused.
      if (ec != std::errc() || p != len.data() + len.size() || len.empty() || n < 0 ||
          n > (v4 ? 32 : 128)) {
        return fail();
      }
      // IPv4 sits in the last 4 of the 16 bytes, so its prefix moves up by 96 bits: /8 is stored
      // as 104.
      r.prefix = v4 ? n + 96 : n;
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  if (ranges_.empty()) return false;
  auto bytes = IPBytes(Trim(ip));
  if (!bytes) return false;
  for (const Range& r : ranges_) {
    if (InRange(*bytes, r.bytes, r.prefix)) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(const std::string& peer_ip,
                                          const HeaderList& headers) const {
  // An untrusted peer is returned as given, and its headers are not looked at.
  if (!Contains(peer_ip)) return peer_ip;
  // Every X-Forwarded-For line, in order, as one list.
  std::vector<std::string_view> hops;
  const std::string* real_ip = nullptr;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreCase(name, "X-Forwarded-For")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        // An empty item is kept as an empty hop, which later ends the walk like any other text
        // that is not an address.
        hops.push_back(Trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (real_ip == nullptr && EqualsIgnoreCase(name, "X-Real-IP")) {
      real_ip = &value;
    }
  }
  std::optional<std::string> leftmost;
  // With "x, c, p" and just p trusted, p is skipped, c is returned and x is never examined.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto ip = CanonicalIP(*it);
    if (!ip) break;  // garbage ends what can be believed
    if (!Contains(*ip)) return *ip;
    leftmost = ip;
  }
  // Also taken when garbage stopped the walk after a trusted hop; X-Real-IP is not consulted then.
  if (leftmost) return *leftmost;  // every hop a trusted proxy
  if (real_ip != nullptr) {
    if (auto ip = CanonicalIP(Trim(*real_ip))) return *ip;
  }
  return peer_ip;
}

}  // namespace ferrix::http
