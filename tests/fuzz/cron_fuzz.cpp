// Cron expressions as users type them into the job form and the JSON API.
#include <cstring>
#include <string>

#include "base/time.h"
#include "fuzz.h"
#include "scheduler/cron.h"
#include "scheduler/cron_words.h"

using namespace ferrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  (void)scheduler::SplitFields(spec);
  // The job form reads back whatever is typed, five fields or six.
  auto words = scheduler::DescribeSchedule(spec);
  if (words) fuzz::Check(!words->empty(), "schedule described with no words", spec);
  auto schedule = scheduler::ParseCron(spec);
  if (!schedule) {
    fuzz::Check(!schedule.error().message.empty(), "cron error without text", spec);
    return 0;
  }
  // Activation search over the whole range of instants a job can carry,
  // including far past, far future and around a daylight-saving change.
  for (int64_t after : {int64_t{0}, int64_t{1711846799}, int64_t{1729990800}, int64_t{253402300000},
                        base::Time::kZeroUnix}) {
    base::Time t = base::Time::LocalFromUnix(after);
    base::Time next = schedule->Next(t);
    if (!next.IsZero()) fuzz::Check(next.unix_sec > after, "next activation not after start", spec);
  }
  return 0;
}
