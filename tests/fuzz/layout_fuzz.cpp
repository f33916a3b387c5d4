// Reference-time layouts (the ${date:...} part of output patterns) with
// arbitrary instants, fractions and offsets.
#include <cstring>
#include <string>

#include "base/layout.h"
#include "base/time.h"
#include "fuzz.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16 || size > 4096) return 0;
  int64_t sec;
  int32_t nsec;
  int32_t offset;
  std::memcpy(&sec, data, 8);
  std::memcpy(&nsec, data + 8, 4);
  std::memcpy(&offset, data + 12, 4);
  base::Time t;
  // Years 0001 to 9999, the range a stored time can have.
  t.unix_sec =
      base::Time::kZeroUnix + static_cast<int64_t>(static_cast<uint64_t>(sec) % 315537897600ull);
  t.nsec = static_cast<int32_t>(static_cast<uint32_t>(nsec) % 1000000000u);
  t.offset = static_cast<int32_t>(offset % (26 * 3600));
  t.zone = (offset & 1) ? "" : "CET";
  std::string_view layout(reinterpret_cast<const char*>(data + 16), size - 16);
  std::string out = base::FormatLayout(t, layout);
  fuzz::Check(out.size() <= layout.size() * 16 + 64, "layout output blew up", layout);
  // The fixed layouts agree with the dedicated formatters.
  fuzz::Check(base::FormatLayout(t, base::kLayoutRFC3339) == base::FormatRFC3339(t),
              "RFC 3339 layout disagrees");
  fuzz::Check(base::FormatLayout(t, base::kLayoutRFC3339Nano) == base::FormatRFC3339Nano(t),
              "RFC 3339 nano layout disagrees");
  return 0;
}
