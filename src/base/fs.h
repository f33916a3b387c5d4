#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrix::base {

// The text of an errno value as system error messages read ("permission
// denied": lower-case first letter).
std::string ErrnoText(int err);

bool IsDir(const std::string& path);

// Creates path and its missing parents with mode (before the umask); an
// existing directory is fine. Errors read "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces path (in directory dir) with text, mode 0600: a temporary file in
// the same directory, written and flushed to disk, then renamed over it.
// Errors name path, never the temporary file.
Status ReplacePrivateFile(const std::string& dir, const std::string& path, std::string_view text);

}  // namespace ferrix::base
