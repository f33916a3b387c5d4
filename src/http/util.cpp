/*
 * Helpers for temporary files and descriptor I/O, log timestamps, status texts and path cleaning.
 * The I/O functions report failure through their result, with the errno text in the message. The
 * only state kept between calls is the timestamp cache of LogTimeNow, which is separate for each
 * thread. CleanPath works on the text alone and does not look at the file system.
 */
#include "http/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace ferrix::http {

// On success the caller owns both the open descriptor and the file: it has to close the one and
// remove the other.
base::Result<std::pair<int, std::string>> CreateTempFile(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp replaces the six X in place, so they must end the name, and path holds the real name
  // afterwards. O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Err("open {}: {}", path, std::strerror(errno));
  return std::pair{fd, path};
}

base::Status WriteAllFd(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      if (name.empty()) return base::Err("write: {}", std::strerror(errno));
      return base::Err("write {}: {}", name, std::strerror(errno));
    }
    // write may take only part of the data: after 4 of 10 bytes the next round sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno before the message is built.
      int err = errno;
      ::close(fd);
      return base::Err("read {}: {}", path, std::strerror(err));
    }
    // Zero means end of file. The size is not asked for beforehand, so a file that grows while
    // being read is followed to its current end.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string LogTimeNow() {
  // Once per second and thread: localtime_r takes a process-wide lock, which
  // every request's log line made the I/O threads queue on.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  // The cache starts at -1, so a thread's first call formats the time.
  if (now != cached_second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    cached_text = fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Set after the text, so the second is not marked as cached if formatting throws.
    cached_second = now;
  }
  return cached_text;
}

}  // namespace ferrix::http

namespace ferrix::http {

// A table of data, one case per status.
std::string_view StatusText(int code) {  // NOLINT(readability-function-size)
  // The views point at string literals and stay valid for the life of the program.
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Builds the result one element at a time. r only moves forward through path, while out grows with
// names and shrinks on "..". dotdot is the length of the start of out that a ".." may not remove:
// the root slash, or leading ".." elements.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Skips a "." element; the slash after it is taken by the next round.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this test is in range, because a dot that ends the path was taken
      // by the branch above.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last element and its slash: "/a/b" becomes "/a", and "/a" becomes "/" because w
        // stops at dotdot.
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its "..", and dotdot moves past it:
        // "../../a/.." gives "../..". In a rooted path such a ".." is dropped, so "/.." gives "/".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The slash is written before an element and not after it, so repeated and trailing slashes
      // vanish: "a//b/" gives "a/b".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // Reached when a relative path cancels itself out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

}  // namespace ferrix::http
