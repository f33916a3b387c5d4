/*
 * Replaces a file's content in one step, creates directory trees and turns errno values into
 * message text. Failures come back as a Status naming the path and the system's reason; a
 * replacement that fails before the rename leaves the old file as it was.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace ferrix::base {

// Replaces path with text: a temporary file in the same directory, written
// and flushed to disk, then renamed over it. Errors name path, never the
// temporary file.
Status ReplacePrivateFile(const std::string& dir, const std::string& path, std::string_view text) {
  // rename works only within one filesystem, so the file is made in dir. Without a slash in path,
  // npos + 1 is 0 and the whole path is used.
  std::string temp = fmt::format("{}/.{}.XXXXXX", dir, path.substr(path.find_last_of('/') + 1));
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Err("create temporary file for {}: {}", path, ErrnoText(errno));
  // errno arrives as an argument, read before close and unlink can change it.
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Err("{} {}: {}", what, path, ErrnoText(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than offered; the rest goes into the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err("close {}: {}", path, ErrnoText(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Err("replace {}: {}", path, ErrnoText(err));
  }
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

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
  // parent_path of "/" is "/" and of a bare name is empty; both end the recursion.
  if (!parent.empty() && parent != path) {
    if (auto p = MkdirAll(parent, mode); !p) return p;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have made the directory since the stat above, which counts as success;
    // err is saved first because IsDir can change errno.
    const int err = errno;
    if (IsDir(path)) return {};
    return Err("mkdir {}: {}", path, ErrnoText(err));
  }
  return {};
}

}  // namespace ferrix::base
