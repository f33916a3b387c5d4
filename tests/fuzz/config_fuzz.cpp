// The configuration file as an operator may write it.
#include <string>

#include "config/config.h"
#include "fuzz.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config cfg;
  if (!config::DecodeJson(text, cfg)) return 0;
  // What was read is written back and read again to the same values.
  std::string encoded = config::EncodeJson(cfg);
  config::Config again;
  auto st = config::DecodeJson(encoded, again);
  fuzz::Check(st.has_value(), "encoded configuration does not decode", encoded);
  fuzz::Check(config::EncodeJson(again) == encoded, "configuration does not round-trip", encoded);
  return 0;
}
