#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/strings.h"

namespace ferrix::base {
namespace {

std::mutex& OutMutex() {
  static std::mutex m;
  return m;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Prefix(const char* file, int line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, line);
}

}  // namespace

void LogLine(const char* file, int line, std::string_view message) {
  // One record per line whatever the message holds: a value from outside
  // (an e-mail address, a file name) cannot forge a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out = Prefix(file, line);
  out.append(EscapeControl(message));
  out.push_back('\n');
  std::lock_guard lock(OutMutex());
  WriteAll(STDERR_FILENO, out);
}

void FatalLine(const char* file, int line, std::string_view message) {
  LogLine(file, line, message);
  std::_Exit(1);
}

void StdoutLine(std::string_view line) {
  std::string out = EscapeControl(line);
  out.push_back('\n');
  StdoutWrite(out);
}

void StdoutWrite(std::string_view text) {
  // One write(2) of a whole line lands whole (files append it in one piece,
  // pipes take up to 4 KiB at once), so the lock is needed only for the rest
  // of a write that came out short; the request log's threads queued on it.
  const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
  if (n == static_cast<ssize_t>(text.size())) return;
  if (n > 0) text.remove_prefix(static_cast<size_t>(n));
  std::lock_guard lock(OutMutex());
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace ferrix::base
