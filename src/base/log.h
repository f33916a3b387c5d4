#pragma once

#include <string_view>

#include <fmt/format.h>

namespace ferrix::base {

// Process log on standard error: "2025/03/08 05:51:03 file.cpp:42: message".
void LogLine(const char* file, int line, std::string_view message);
[[noreturn]] void FatalLine(const char* file, int line, std::string_view message);

// One whole line on standard output (request log, scheduler and run lines).
// Lines from different threads never interleave.
void StdoutLine(std::string_view line);
// Same, but the text is written as is (it must carry its own newlines).
void StdoutWrite(std::string_view text);
// Same, written a moment later by a thread of its own, in order (the request
// log: the answering thread never waits for the file or pipe). Lines waiting
// are written at exit and before a fatal stop.
void StdoutWriteSoon(std::string_view text);

// JSON lines for log collectors ("log_format": "json"): every process log
// line and every standard-output line becomes one object with "time",
// "level", "source" (process log) or "stream", and "msg".
void SetJsonLogs(bool on);
bool JsonLogs();
// One JSON object as a line on standard output (already encoded, no newline).
void StdoutJson(std::string_view object);

}  // namespace ferrix::base

#define FERRIX_LOG(...) ::ferrix::base::LogLine(__FILE_NAME__, __LINE__, ::fmt::format(__VA_ARGS__))
#define FERRIX_FATAL(...) \
  ::ferrix::base::FatalLine(__FILE_NAME__, __LINE__, ::fmt::format(__VA_ARGS__))
