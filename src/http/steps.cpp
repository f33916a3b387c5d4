/*
 * Builds the handlers that wrap a request's chain: text and JSON request logs, metrics, recovery
 * from exceptions and security headers. The loggers and metrics register a finish callback and
 * then call Next, so they read status, errors and latency only once the request is done. Recovery
 * runs Next inside a try block and reports a caught failure together with a stack. That stack
 * comes from the replacement __cxa_throw at the end, which fills thread-local frames that
 * StackText reads later on the same thread.
 */
#include "http/steps.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#if __has_include(<backtrace.h>) && defined(FERRIX_HAVE_LIBBACKTRACE)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <fmt/format.h>
#include <boost/stacktrace.hpp>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/layout.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/strings.h"
#include "http/parse.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// The stack of the most recent throw on this thread, kept so that a report
// shows where a failure started rather than where it was caught.
constexpr int kMaxFrames = 64;
thread_local void* throw_frames[kMaxFrames];
// Zero means no recorded stack is waiting; otherwise this is the number of valid entries in
// throw_frames.
thread_local int throw_frame_count = 0;

// Must run on the thread that threw, as the frames are thread-local. Addresses are turned into
// names only here, so a throw pays just for collecting them.
std::string StackText() {
  std::string out;
  if (throw_frame_count > 0) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (int i = 0; i < throw_frame_count; ++i) {
      lines.push_back(boost::stacktrace::to_string(boost::stacktrace::frame(throw_frames[i])));
      // Leave out the throw hook and what it called.
      if (i < 4 && lines.back().find("__cxa_throw") != std::string::npos) start = lines.size();
    }
    for (size_t i = start; i < lines.size(); ++i) {
      out += fmt::format("#{:2} {}\n", i - start, lines[i]);
    }
    // Uses the stack up, so a later call without a new throw falls back to the current stack
    // instead of repeating an old one.
    throw_frame_count = 0;
    return out;
  }
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "µs" is C2 B5 73; B5 is
// skipped, which gives 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The width is a minimum, and longer text comes back whole. "12.3µs" has 6 characters in 7 bytes,
// so width 13 adds 7 spaces.
std::string PadLeft(std::string_view s, size_t width) {
  size_t n = CodePoints(s);
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string PadRight(std::string_view s, size_t width) {
  size_t n = CodePoints(s);
  return n >= width ? std::string(s) : std::string(s) + std::string(width - n, ' ');
}

}  // namespace

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  while (true) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // The name is decoded and lowercased for the comparison only: "%74oken" matches too, while the
    // output keeps the name as received. A name that fails to decode is compared raw.
    auto decoded = PercentDecode(name, true);
    const std::string lower = ToLower(decoded ? *decoded : std::string(name));
    bool secret = false;
    // A word matches alone or after '_' or '-'. In "api_key" the index 7 - 3 - 1 = 3 holds '_', so
    // "key" matches; "monkey" has 'n' before it and does not. The size check keeps that index from
    // wrapping below zero.
    for (std::string_view word : {"token", "password", "secret", "key"}) {
      // "token", "reset_token", "api-key" and the like
      if (lower == word || (lower.size() > word.size() && lower.ends_with(word) &&
                            (lower[lower.size() - word.size() - 1] == '_' ||
                             lower[lower.size() - word.size() - 1] == '-'))) {
        secret = true;
      }
    }
    // Without '=' there is no value to hide, so a bare "token" is copied unchanged.
    if (secret && eq != std::string_view::npos) {
      out.append(name).append("=REDACTED");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    // After a trailing '&' the rest is empty; one more round appends nothing and ends the loop.
    raw_query.remove_prefix(amp + 1);
  }
  return out;
}

// Escaping comes before padding, so the widths count the characters really printed. tag and
// time_text go in unescaped and must come from the program itself.
std::string FormatLogLine(std::string_view tag, const std::string& time_text, int status,
                          int64_t latency_ns, std::string_view client_ip, std::string_view method,
                          std::string_view path_and_query, const std::vector<std::string>& errors) {
  // Every value from outside is escaped: one request is one line.
  std::string out = fmt::format(
      "[{}] {} | {:3} | {} | {} | {} {}\n", tag, time_text, status,
      PadLeft(base::FormatDuration(latency_ns), 13), PadLeft(base::EscapeControl(client_ip), 15),
      PadRight(base::EscapeControl(method), 7), base::EscapeControl(path_and_query));
  for (size_t i = 0; i < errors.size(); ++i) {
    out += fmt::format("Error #{:02}: {}\n", i + 1, base::EscapeControl(errors[i]));
  }
  return out;
}

HandlerFunc RequestLogger(std::function<void(std::string_view)> sink) {
  return [sink = std::move(sink)](Context& ctx) {
    // The callback refers to the sink stored in this handler, so the handler must outlive the
    // requests it has seen.
    ctx.OnFinish([&sink](Context& c) {
      const auto latency = std::chrono::steady_clock::now() - c.StartTime();
      std::string path = c.Path();
      if (!c.RawQuery().empty()) path += "?" + RedactQuery(c.RawQuery());
      sink(FormatLogLine("FERRIX", LogTimeNow(), c.StatusCode(),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count(),
                         c.ClientIP(), c.Method(), path, c.Errors()));
    });
    ctx.Next();
  };
}

HandlerFunc JsonRequestLogger(std::function<void(std::string_view)> sink) {
  return [sink = std::move(sink)](Context& ctx) {
    ctx.OnFinish([&sink](Context& c) {
      const auto latency = std::chrono::steady_clock::now() - c.StartTime();
      std::string path = c.Path();
      if (!c.RawQuery().empty()) path += "?" + RedactQuery(c.RawQuery());
      nlohmann::ordered_json line = {
          {"time", base::FormatRFC3339Nano(base::Time::Now())},
          {"level", "info"},
          {"status", c.StatusCode()},
          {"latency_ms", std::chrono::duration<double, std::milli>(latency).count()},
          {"client", c.ClientIP()},
          {"method", c.Method()},
          {"path", path},
      };
      if (!c.Errors().empty()) line["errors"] = c.Errors();
      // Indent -1 gives one compact line without a newline at its end. The replace mode puts
      // U+FFFD in place of invalid UTF-8, which would make dump throw by default.
      sink(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    ctx.Next();
  };
}

HandlerFunc RequestMetrics() {
  return [](Context& ctx) {
    ctx.OnFinish([](Context& c) {
      static constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                                      "DELETE", "OPTIONS", "PATCH"};
      // The comparison is exact, so a lowercase "get" stays "other" too.
      std::string method = "other";
      for (std::string_view m : kMethods) {
        if (c.Method() == m) method = std::string(m);
      }
      auto& m = base::metrics::Server();
      m.http_requests.Add({method, std::to_string(c.StatusCode())});
      m.http_duration.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - c.StartTime()).count());
    });
    ctx.Next();
  };
}

HandlerFunc Recovery() {
  return Recovery([](std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      // write may take only part of the text, so the loop sends the remainder. An error or a zero
      // return ends it and drops what is left.
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
}

HandlerFunc Recovery(std::function<void(std::string_view)> sink) {
  return [sink = std::move(sink)](Context& ctx) {
    std::string what;
    try {
      ctx.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    sink(fmt::format("[Recovery] {} handler failed: {}\n{}\n", LogTimeNow(), what, StackText()));
    // Discards the half-built answer before Abort keeps the handlers further down the chain from
    // running.
    ctx.ResetAnswer(500);
    ctx.Abort();
  };
}

HandlerFunc SecurityHeaders(std::vector<std::pair<std::string, std::string>> headers,
                            std::vector<std::pair<std::string, std::string>> secure_headers) {
  // Next is not called here: returning without Abort lets the chain go on, with the headers
  // already set.
  return [headers = std::move(headers), secure_headers = std::move(secure_headers)](Context& ctx) {
    for (const auto& [name, value] : headers) ctx.SetHeader(name, value);
    if (ctx.IsSecure()) {
      for (const auto& [name, value] : secure_headers) ctx.SetHeader(name, value);
    }
  };
}

}  // namespace ferrix::http

// Records the stack of every throw (a few microseconds; throws are rare here)
// and hands over to the runtime's own __cxa_throw. g++ declares its type
// argument as void*, clang (through <cxxabi.h>) as std::type_info*.
#if defined(__clang__)
#include <cxxabi.h>
using ThrownType = std::type_info;
#else
using ThrownType = void;
#endif
// Being defined in the program, this takes the place of the C++ runtime's function for throw
// expressions. A bare "throw;" goes through __cxa_rethrow instead, so the frames of the original
// throw stay in place.
extern "C" __attribute__((noreturn)) void __cxa_throw(void* object, ThrownType* type,
                                                      void (*destroy)(void*)) {
  using Throw = void (*)(void*, ThrownType*, void (*)(void*));
  // RTLD_NEXT finds the next definition after this one, which avoids calling itself. Without it
  // the throw cannot be carried out, and this function may not return, hence the abort.
  static Throw real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  // Has to happen before the real throw, which unwinds the stack. Each throw overwrites the
  // previous frames, and stacks deeper than kMaxFrames are cut off.
  ferrix::http::throw_frame_count =
      ::backtrace(ferrix::http::throw_frames, ferrix::http::kMaxFrames);
  real(object, type, destroy);
  // The pointer's type does not say that the call never returns, so the compiler is told here.
  __builtin_unreachable();
}
