#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/context.h"

namespace ferrix::http {

// The peers whose X-Forwarded-For / X-Real-IP headers are believed: IPv4 or
// IPv6 addresses, each optionally with a prefix length ("10.0.0.0/8").
class TrustedProxies {
 public:
  // Errors read like `trusted_proxies: "10.0.0.300" is not an IP address or CIDR range`.
  static base::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool empty() const { return ranges_.empty(); }
  bool Contains(std::string_view ip) const;

  // The address a request comes from. The forwarding headers count only when
  // the peer is trusted: X-Forwarded-For is read from the right, skipping
  // trusted proxies, so that a client cannot choose its address by putting
  // one in front; else X-Real-IP; else the peer. Values that are not IP
  // addresses are ignored.
  std::string ClientAddress(const std::string& peer_ip, const HeaderList& headers) const;

 private:
  struct Range {
    std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 128;
  };
  std::vector<Range> ranges_;
};

// The address in canonical text form (IPv4-mapped IPv6 as plain IPv4), or
// nullopt when the text is not an IP address.
std::optional<std::string> CanonicalIP(std::string_view text);

}  // namespace ferrix::http
