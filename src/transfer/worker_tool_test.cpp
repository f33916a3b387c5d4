// The configuration's flags as the options of every call on a worker.

#include "transfer/worker_tool.h"

#include <gtest/gtest.h>

namespace ferrix::transfer {
namespace {

using nlohmann::json;

// Cuts only at single spaces, so "--transfers x" gives two arguments and "--checkers=3" one. An
// empty string gives an empty list, a trailing space adds nothing, and two spaces in a row would
// yield an empty argument.
std::vector<std::string> Split(std::string_view flags) {
  std::vector<std::string> out;
  while (!flags.empty()) {
    const size_t sp = flags.find(' ');
    out.emplace_back(flags.substr(0, sp));
    // The last piece has no space after it. Without the npos case, sp + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    flags.remove_prefix(sp == std::string_view::npos ? flags.size() : sp + 1);
  }
  return out;
}

TEST(WorkerCallConfigTest, MapsTheFlagsAWorkerCanTake) {
  struct Case {
    std::string flags;
    json want;
  };
  // IgnoreTimes is expected in every case, even without flags. Durations become nanoseconds: 1m30s
  // is 90 s, so 90'000'000'000. Sizes stay the text that was given, and the two retries flags
  // leave no key behind.
  const std::vector<Case> cases = {
      {"", {{"IgnoreTimes", true}}},
      {"--transfers 8 --checkers=3", {{"IgnoreTimes", true}, {"Transfers", 8}, {"Checkers", 3}}},
      {"--timeout 1m30s --contimeout=250ms",
       {{"IgnoreTimes", true}, {"Timeout", 90'000'000'000LL}, {"ConnectTimeout", 250'000'000}}},
      {"--buffer-size=32M --max-transfer 1G --cutoff-mode soft",
       {{"IgnoreTimes", true},
        {"BufferSize", "32M"},
        {"MaxTransfer", "1G"},
        {"CutoffMode", "soft"}}},
      {"--ignore-checksum --fast-list -u --size-only=false",
       {{"IgnoreTimes", true},
        {"IgnoreChecksum", true},
        {"UseListR", true},
        {"UpdateOlder", true},
        {"SizeOnly", false}}},
      {"--low-level-retries 3 --retries 5 --retries-sleep 2s --tpslimit 2.5 -vv",
       {{"IgnoreTimes", true}, {"LowLevelRetries", 3}, {"TPSLimit", 2.5}, {"LogLevel", "DEBUG"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto got = WorkerCallConfig(Split(c.flags));
    // Has to stop the test here, since the next line reads the value, which a failed result does
    // not have.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WorkerCallConfigTest, RefusesWhatAWorkerCannotTake) {
  // Errors name the flag without its value, and a valid flag in front, as in "--transfers 2
  // --max-age=1h", does not save the list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--bwlimit 1M",
       "flag --bwlimit is not supported on a worker (it limits the whole worker: give it on the "
       "worker's own command line)"},
      {"--transfers 2 --max-age=1h", "flag --max-age is not supported on a worker"},
      {"--include *.txt", "flag --include is not supported on a worker"},
      {"--timeout soon", "flag --timeout: \"soon\" is not a valid value"},
      {"--transfers x", "flag --transfers: \"x\" is not a valid value"},
      {"--checkers", "flag --checkers needs a value"},
  };
  for (const auto& [flags, error] : cases) {
    SCOPED_TRACE(flags);
    auto got = WorkerCallConfig(Split(flags));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, error);
  }
}

TEST(WorkerCallConfigTest, RemoteNamesCarryTheRun) {
  EXPECT_EQ(WorkerRemoteName(42, "source_7"), "fxr42_source_7");
}

}  // namespace
}  // namespace ferrix::transfer
