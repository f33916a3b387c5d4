#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace ferrix::http {

// One line per finished request, given to sink whole (with its newlines):
// "[FERRIX] 2025/03/08 - 05:51:03 | 200 |   12.345678ms |       127.0.0.1 | GET     /p?q\n"
// followed by "Error #01: text\n" for each recorded error.
HandlerFunc RequestLogger(std::function<void(std::string_view)> sink);

// The same line as one JSON object (time, status, latency_ms, client, method,
// path with the query redacted, errors), for log collectors.
HandlerFunc JsonRequestLogger(std::function<void(std::string_view)> sink);

// Counts every finished request by method and status code and observes its
// duration (base/metrics: ferrix_http_requests_total and
// ferrix_http_request_duration_seconds). Methods outside the usual set count
// as "other", so a client cannot grow the label set without bound.
HandlerFunc RequestMetrics();

// A raw query with the values of secret-bearing parameters ("token",
// "password", "secret", "key", also as suffixes like "reset_token") replaced
// by REDACTED, everything else as received.
std::string RedactQuery(std::string_view raw_query);

// The request log line for a finished request (what RequestLogger writes).
std::string FormatLogLine(std::string_view tag, const std::string& time_text, int status,
                          int64_t latency_ns, std::string_view client_ip, std::string_view method,
                          std::string_view path_and_query, const std::vector<std::string>& errors);

// Catches any exception escaping the rest of the chain: writes "[Recovery] ",
// the time, the failure text and a stack trace to standard error and answers
// 500 with an empty body.
HandlerFunc Recovery();
// Same, writing the report to sink instead of standard error.
HandlerFunc Recovery(std::function<void(std::string_view)> sink);

// Sets each header (replacing earlier values) and passes the request on;
// secure_headers only on requests that came over TLS (Context::IsSecure).
HandlerFunc SecurityHeaders(std::vector<std::pair<std::string, std::string>> headers,
                            std::vector<std::pair<std::string, std::string>> secure_headers = {});

}  // namespace ferrix::http
