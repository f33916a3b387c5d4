#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What a job's alert settings may name, checked when they are saved (and
// again before anything is sent).
namespace ferrix::notify {

// Where this server answers: its listen address (":8080", "127.0.0.1:8080")
// and its base_url. A webhook aimed here would have the server call itself.
struct ServerSelf {
  std::string ListenAddress;
  std::string BaseURL;
};

// A mail address of an alert list ("invalid e-mail address ...").
base::Status CheckAlertAddress(std::string_view address);

// A webhook URL: http or https with a host, no user name or password in it,
// no control characters, at most 2048 bytes, and not this server itself (by
// base_url, or by port on a loopback, unspecified or local address the host
// names or resolves to).
base::Status CheckWebhookURL(std::string_view url, const ServerSelf& self);

// The addresses of a text list: split at commas, semicolons and white space,
// empty items dropped, each checked, duplicates (ignoring case) dropped.
base::Result<std::vector<std::string>> ParseAddressList(std::string_view text);

// The URL as shown on a run: scheme, host and port, with the path (which
// for chat webhooks is a secret) left out.
std::string ShownTarget(std::string_view url);

}  // namespace ferrix::notify
