#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/records.h"

// What a worker record must satisfy before it is saved. Each check answers
// the first problem in words an administrator can act on.
namespace ferrix::workers {

inline constexpr int64_t kMinRuns = 1, kMaxRuns = 64;
inline constexpr std::string_view kPlainHttpRefused =
    "URL must use https (plain http only to a loopback address)";

// localhost, 127.0.0.0/8 and ::1 (in brackets, as a URL writes it).
bool IsLoopbackHost(std::string_view host);

// The URL as the daemon client takes it (one trailing "/" dropped): https,
// or http to a loopback address; a host and maybe a port; no user name or
// password, path, query or fragment.
base::Result<std::string> NormalizeURL(std::string_view url);

// One or more PEM certificates and nothing else.
base::Status CheckCACert(std::string_view pem);

// The whole record, with its URL normalized, its name trimmed and repeated
// tags dropped in place. Password rules apply to the clear text, which the
// record does not hold.
base::Status CheckWorker(db::Worker& worker);
base::Status CheckPassword(std::string_view password);

}  // namespace ferrix::workers
