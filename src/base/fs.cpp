#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ferrix::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err("mkdir {}: {}", path, ErrnoText(ENOTDIR));
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto p = MkdirAll(parent, mode); !p) return p;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (IsDir(path)) return {};
    return Err("mkdir {}: {}", path, ErrnoText(err));
  }
  return {};
}

}  // namespace ferrix::base
