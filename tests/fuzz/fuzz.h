#pragma once

// Shared helpers of the fuzz targets. Each target defines LLVMFuzzerTestOneInput;
// with clang it links libFuzzer, with g++ replay_main.cpp replays files through it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace ferrix::fuzz {

// Splits the input on NUL bytes into at most max_parts fields (the last one
// keeps any further NULs), so one input can carry several arguments.
inline std::vector<std::string_view> Fields(const uint8_t* data, size_t size, size_t max_parts) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_parts) {
    size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(max_parts);
  return out;
}

// A broken property: report it and abort, so the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property failed: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// A new folder "ferrix-fuzz-<name>-XXXXXX" under TMPDIR (or the system's
// temporary folder), removed with everything in it when the process exits.
inline std::string TempDir(std::string_view name) {
  static std::vector<std::string> made;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / ("ferrix-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  if (made.empty()) {
    std::atexit([] {
      for (const auto& dir : made) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    });
  }
  made.push_back(tmpl);
  return tmpl;
}

}  // namespace ferrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
