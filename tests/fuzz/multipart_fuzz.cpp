// multipart/form-data bodies (the restore upload and any form sent that way),
// read in chunks of varying size with small limits so that file parts spill
// to temporary files. No temporary file may outlive a run.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz.h"
#include "http/parse.h"

using namespace ferrix;

namespace {

std::string temp_dir;

bool DirEmpty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  ::closedir(d);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  temp_dir = fuzz::TempDir("multipart");
  ::setenv("TMPDIR", temp_dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (temp_dir.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 2 || size > 65536) return 0;
  // First byte: read chunk size and limits; then the boundary up to NUL; then the body.
  const uint8_t knobs = data[0];
  auto f = fuzz::Fields(data + 1, size - 1, 2);
  const std::string_view boundary = f[0];
  const std::string_view body = f[1];
  const size_t chunk = 1 + (knobs & 0x1F) * 7;

  http::MultipartLimits limits;
  limits.max_memory = (knobs & 0x20) ? 0 : 48;
  limits.max_value_bytes = (knobs & 0x40) ? 16 : 4096;
  limits.max_parts = (knobs & 0x80) ? 3 : 100;
  limits.max_header_bytes = 512;

  size_t pos = 0;
  http::ReadFunc read = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, chunk, body.size() - pos});
    if (k > 0) std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  };
  auto form = http::ParseMultipart(read, boundary, limits);
  if (form) {
    uint64_t total = 0;
    for (const auto& [name, file] : form->files) {
      if (!file.path.empty()) {
        fuzz::Check(::access(file.path.c_str(), F_OK) == 0, "spooled part file missing");
      } else {
        fuzz::Check(file.data.size() == file.size, "part size disagrees with its data");
      }
      total += file.size;
    }
    fuzz::Check(total <= body.size(), "parts larger than the body");
    form->RemoveFiles();
  }
  fuzz::Check(DirEmpty(temp_dir), "temporary file left behind", form ? "ok" : form.error().message);
  return 0;
}
