#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <atomic>

#include <nlohmann/json.hpp>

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

std::atomic<bool> json_logs{false};

// RFC 3339 with the local offset, to the millisecond.
std::string JsonTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  const std::string z(zone);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}:{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000, z.substr(0, 3), z.substr(3));
}

// Invalid UTF-8 in a message is replaced rather than failing the line.
std::string JsonLine(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

void SetJsonLogs(bool on) { json_logs = on; }
bool JsonLogs() { return json_logs; }

void StdoutJson(std::string_view object) {
  std::string out(object);
  out.push_back('\n');
  std::lock_guard lock(OutMutex());
  WriteAll(STDOUT_FILENO, out);
}

namespace {

void WriteLog(const char* file, int line, std::string_view message, const char* level) {
  // One record per line whatever the message holds: a value from outside
  // (an e-mail address, a file name) cannot forge a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (json_logs) {
    const std::string out = JsonLine({{"time", JsonTime()},
                                      {"level", level},
                                      {"source", fmt::format("{}:{}", file, line)},
                                      {"msg", std::string(message)}});
    std::lock_guard lock(OutMutex());
    WriteAll(STDERR_FILENO, out);
    return;
  }
  std::string out = Prefix(file, line);
  out.append(EscapeControl(message));
  out.push_back('\n');
  std::lock_guard lock(OutMutex());
  WriteAll(STDERR_FILENO, out);
}

}  // namespace

void LogLine(const char* file, int line, std::string_view message) {
  WriteLog(file, line, message, "info");
}

void FatalLine(const char* file, int line, std::string_view message) {
  WriteLog(file, line, message, "fatal");
  std::_Exit(1);
}

void StdoutLine(std::string_view line) {
  std::string out = EscapeControl(line);
  out.push_back('\n');
  StdoutWrite(out);
}

void StdoutWrite(std::string_view text) {
  if (json_logs) {
    std::string out;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      if (!line.empty()) {
        out += JsonLine({{"time", JsonTime()}, {"stream", "stdout"}, {"msg", std::string(line)}});
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    std::lock_guard lock(OutMutex());
    WriteAll(STDOUT_FILENO, out);
    return;
  }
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
