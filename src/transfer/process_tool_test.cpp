/*
 * Checks the text side of the tools without starting a process or a daemon: reading size checks
 * and listings, choosing the reason for a failure, building command lines and taking the transfer
 * count from flags. Each test feeds literal text or flags to a free function and compares the
 * whole result, so a changed argument order or separator shows up here.
 */
#include "transfer/process_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transfer/daemon_tool.h"

namespace ferrix::transfer {
namespace {

using ::testing::ElementsAre;

TEST(ProcessToolText, SizeSaysEmpty) {
  EXPECT_EQ(SizeSaysEmpty("Total objects: 0\nTotal size: 0 B\n"), true);
  EXPECT_EQ(SizeSaysEmpty("  Total objects:  0 \t\n"), true);
  // The value here is "0 (0)", not exactly "0", so the folder counts as not empty and the listing
  // gets its say.
  EXPECT_EQ(SizeSaysEmpty("Total objects: 0 (0)\nTotal size: 0 B (0 Byte)\n"), false);
  EXPECT_EQ(SizeSaysEmpty("Total objects: 3\n"), false);
  EXPECT_EQ(SizeSaysEmpty("a: 0: b\n"), true);  // the piece between the first two colons
  // Only the first line counts, even when a later one has the expected form.
  EXPECT_EQ(SizeSaysEmpty("no colon here\nTotal objects: 0\n"), std::nullopt);
  EXPECT_EQ(SizeSaysEmpty(""), std::nullopt);
}

TEST(ProcessToolText, ParseListing) {
  // Six lines go in and four entries come out: the empty line and the one holding a single space
  // are dropped.
  auto entries = ParseListing("4\ta.csv\n-1\tsub/\n12\tname\twith tab\nplain\n\n \n");
  // ASSERT and not EXPECT, because the indexing below needs all four entries to exist.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a.csv");
  EXPECT_EQ(entries[0].size, 4);
  EXPECT_FALSE(entries[0].is_dir);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].is_dir);
  EXPECT_EQ(entries[2].name, "name\twith tab");  // only the first tab separates
  EXPECT_EQ(entries[2].size, 12);
  EXPECT_EQ(entries[3].name, "plain");  // no size column: size unknown
  EXPECT_EQ(entries[3].size, -1);
  EXPECT_TRUE(ParseListing("").empty());
}

TEST(ProcessToolText, ToolReasonIsTheToolsOwnWords) {
  struct Case {
    const char* output;
    const char* reason;
  };
  // The cases follow the order of preference: a "Failed to" line, then an "ERROR : " line, then
  // the last line without its stamp, then the fallback. The second case has all kinds of line and
  // must give the text of the final one; the "Forbidden" case checks that an indented line is
  // joined before the reason is cut out.
  const Case cases[] = {
      {"2026/12/21 03:55:03 Failed to size: couldn't connect SSH: ssh: handshake failed: ssh: "
       "unable to authenticate, attempted methods [none password]\n",
       "couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted "
       "methods [none password]"},
      {"2026/12/21 03:55:03 ERROR : a.txt: Failed to copy: dial tcp 127.0.0.1:1: connect: "
       "connection refused\n2026/12/21 03:55:03 ERROR : Attempt 1/1 failed with 1 errors\n"
       "2026/12/21 03:55:03 Failed to moveto: dial tcp 127.0.0.1:1: connect: connection refused\n",
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"2026/12/21 03:55:03 ERROR : a.txt: something odd\n", "a.txt: something odd"},
      {"2026/12/21 03:55:03 NOTICE: slow\n", "NOTICE: slow"},
      {"2026/12/21 03:55:03 Failed to moveto: Forbidden: Forbidden\n\tstatus code: 403, request "
       "id: , host id: \n",
       "Forbidden: Forbidden status code: 403, request id: , host id:"},
      {"boom\n", "boom"},
      {"", "exit status 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToolReason(c.output, "exit status 1"), c.reason) << c.output;
}

TEST(ProcessToolText, CommandLines) {
  // The whole list is compared in order: the configured flags must sit between the fixed flags and
  // the two paths.
  EXPECT_THAT(MoveArgs("c.conf", {"--retries", "1"}, "source_1:/in/a", "dest_1:/out/b"),
              ElementsAre("--config", "c.conf", "moveto", "--progress", "--stats-one-line",
                          "--verbose", "--stats", "1s", "--ignore-times", "--retries", "1",
                          "source_1:/in/a", "dest_1:/out/b"));
  EXPECT_THAT(CopyArgs("c.conf", "dest_1:/out/b", "source_1:/arch/a"),
              ElementsAre("--config", "c.conf", "copyto", "--ignore-times", "dest_1:/out/b",
                          "source_1:/arch/a"));
  // The tab must arrive as one real character in its own argument, as no shell is there to
  // interpret an escape.
  EXPECT_THAT(ListArgs("c.conf", "source_1:/in", "*.csv"),
              ElementsAre("--config", "c.conf", "lsf", "--format", "sp", "--separator", "\t",
                          "--include", "*.csv", "source_1:/in"));
}

TEST(DaemonToolText, TransfersOf) {
  EXPECT_EQ(TransfersOf({}), 4);
  EXPECT_EQ(TransfersOf({"--transfers", "8"}), 8);
  EXPECT_EQ(TransfersOf({"--transfers=2", "-v"}), 2);
  // Numbers outside the range move to the nearest limit, 0 to 1 and 9999 to 64, while a value that
  // is not a number or is absent gives the default of 4.
  EXPECT_EQ(TransfersOf({"--transfers", "0"}), 1);
  EXPECT_EQ(TransfersOf({"--transfers", "9999"}), 64);
  EXPECT_EQ(TransfersOf({"--transfers", "x"}), 4);
  EXPECT_EQ(TransfersOf({"--transfers"}), 4);
}

}  // namespace
}  // namespace ferrix::transfer
