#pragma once

// Small helpers shared by the files of this library (not for other libraries).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/strings.h"

namespace ferrix::http {

using base::EqualsIgnoreCase;
using base::ToLower;

// A new temporary file (mode 0600) in the temporary directory: (fd, path).
base::Result<std::pair<int, std::string>> CreateTempFile(std::string_view prefix);
// Errors read "write: <reason>", or "write <name>: <reason>" when a name is given.
base::Status WriteAllFd(int fd, std::string_view data, std::string_view name = {});
// Reads a whole file.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Local time as "2006/01/02 - 15:04:05".
std::string LogTimeNow();

}  // namespace ferrix::http

namespace ferrix::http {

// Go's status texts ("Not Found"); "" for unknown codes.
std::string_view StatusText(int code);
// Go's path.Clean.
std::string CleanPath(std::string_view path);

}  // namespace ferrix::http

namespace ferrix::http {
struct ResponseData;
// Final touches before an answer goes out: Content-Length of in-memory
// bodies, no body for 1xx/204/304, none written for HEAD.
void PrepareAnswer(ResponseData& res, std::string_view method);
}  // namespace ferrix::http
