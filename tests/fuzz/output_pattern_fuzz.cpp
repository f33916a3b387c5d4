// Output patterns (job form) applied to file names as the listing reports them.
#include <string>

#include "base/layout.h"
#include "base/time.h"
#include "fuzz.h"
#include "scheduler/output_pattern.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto f = fuzz::Fields(data, size, 2);
  const std::string_view pattern = f[0];
  const std::string_view filename = f[1];
  const base::Time now = base::Time::WithOffset(1741409463, 123456789, 3600);
  std::string out = scheduler::ProcessOutputPattern(pattern, filename, now);
  // Each placeholder grows by at most the file name or a formatted date.
  fuzz::Check(out.size() <= (pattern.size() + 1) * (filename.size() + 64), "output pattern blew up",
              pattern);
  std::string_view ext = scheduler::FileExtension(filename);
  fuzz::Check(ext.empty() || (ext[0] == '.' && filename.ends_with(ext)), "extension not a suffix",
              filename);
  return 0;
}
