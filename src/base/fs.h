#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace ferrix::base {

// The text of an errno value as system error messages read ("permission
// denied": lower-case first letter).
std::string ErrnoText(int err);

bool IsDir(const std::string& path);

// Creates path and its missing parents with mode (before the umask); an
// existing directory is fine. Errors read "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace ferrix::base
