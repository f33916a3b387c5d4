#include "base/log.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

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

// The request log's lines wait here for one writer thread, so that a thread
// answering requests never blocks in write(2) on the log's file or pipe (the
// file's inode lock, the file system's journal, a reader that lags). Lines
// keep their order; what waits is written at exit, and when more than
// kMaxWaiting bytes wait the caller writes them itself.
class StdoutQueue {
 public:
  static StdoutQueue& Get() {
    static StdoutQueue* queue = new StdoutQueue;  // never destroyed: used at exit
    return *queue;
  }

  void Write(std::string_view text) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() + text.size() <= kMaxWaiting) {
        const bool wake = waiting_.empty();
        waiting_.append(text);
        if (wake) cv_.notify_one();
        return;
      }
    }
    Flush(text);
  }

  // Writes what waits, then extra, from the calling thread.
  void Flush(std::string_view extra = {}) {
    std::lock_guard out(OutMutex());
    std::string batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(waiting_);
    }
    WriteLines(batch);
    WriteLines(extra);
  }

 private:
  static constexpr size_t kMaxWaiting = 4 << 20;

  // In writes of whole lines of at most PIPE_BUF bytes together, so that a
  // line written at the same time by another thread (StdoutWrite) never
  // lands inside one of these on a pipe.
  static void WriteLines(std::string_view text) {
    while (!text.empty()) {
      size_t n = text.size();
      if (n > PIPE_BUF) {
        const size_t nl = text.rfind('\n', PIPE_BUF - 1);
        n = nl == std::string_view::npos ? text.find('\n') : nl + 1;
        if (n == std::string_view::npos) n = text.size();
      }
      WriteAll(STDOUT_FILENO, text.substr(0, n));
      text.remove_prefix(n);
    }
  }

  StdoutQueue() {
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Get().Flush(); });
  }

  // Woken by the first line after a write, then gathers for a moment: under
  // load a batch of lines costs one wake-up and one write(2).
  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !waiting_.empty(); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Flush();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_;
};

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
  StdoutQueue::Get().Write(out);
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
  StdoutQueue::Get().Flush();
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

void StdoutWriteSoon(std::string_view text) {
  if (json_logs) return StdoutWrite(text);
  StdoutQueue::Get().Write(text);
}

}  // namespace ferrix::base
