#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// One POST of a webhook's JSON document over libcurl.
namespace ferrix::notify {

inline constexpr std::chrono::seconds kWebhookTimeout{10};

struct PostOutcome {
  int64_t StatusCode = 0;  // 0 when no answer came
  std::string Error;       // empty when the receiver answered 2xx
  // Whether trying again may help: no answer, 408, 429 or 5xx.
  bool Retryable = false;
};

// POSTs body with Content-Type: application/json and, when signature is not
// empty, X-Ferrix-Signature. https verifies the certificate and host name;
// redirects are not followed; only http and https are spoken.
PostOutcome PostJson(const std::string& url, std::string_view body, std::string_view signature,
                     std::chrono::milliseconds timeout = kWebhookTimeout);

}  // namespace ferrix::notify
