/*
 * Checks pattern expansion against a fixed moment, so the expected names do not depend on when the
 * tests run. A table covers the placeholders and malformed or unknown ones, a ticking clock shows
 * how often the time is read, and the last test covers dots in directory names.
 */
#include "scheduler/output_pattern.h"

#include <gtest/gtest.h>

namespace ferrix::scheduler {
namespace {

// 8 March 2025, 05:51:03 local time (+01:00).
base::Time MarchEighth() {
  base::Time t;
  // unix_sec counts from the epoch in UTC, so the hour of offset is taken off again: 05:51:03 at
  // +01:00 is 04:51:03 UTC.
  t.unix_sec = base::DaysFromCivil(2025, 3, 8) * 86400 + 5 * 3600 + 51 * 60 + 3 - 3600;
  t.offset = 3600;
  t.zone = "CET";
  return t;
}

// Unclosed, empty or differently cased placeholders are expected to come out unchanged, and a
// layout without time elements, such as "YYYY-MM-DD", as its own text. The extension keeps its
// dot, so "trailing." splits into "trailing" and ".".
TEST(ProcessOutputPattern, Placeholders) {
  struct {
    std::string_view pattern;
    std::string_view file;
    std::string_view want;
  } cases[] = {
      {"${filename}_${date:20060102}${ext}", "report.csv", "report_20250308.csv"},
      {"${date:2006-01-02_15:04:05}-${filename}${ext}", "a.txt", "2025-03-08_05:51:03-a.txt"},
      {"${filename}${ext}", "report.csv", "report.csv"},
      {"${filename}|${ext}", "README", "README|"},
      {"${filename}|${ext}", "archive.tar.gz", "archive.tar|.gz"},
      {"${filename}|${ext}", ".env", "|.env"},
      {"${filename}|${ext}", "dir.v2/file", "dir.v2/file|"},
      {"${filename}|${ext}", "trailing.", "trailing|."},
      {"${date:}${filename}", "a.txt", "${date:}a"},
      {"${date:}x${date:06}", "a.txt", "${date:}x25"},
      {"${date:2006", "a.txt", "${date:2006"},
      {"${date:YYYY-MM-DD}", "a.txt", "YYYY-MM-DD"},
      {"${FILENAME}${EXT}${Date:2006}", "a.txt", "${FILENAME}${EXT}${Date:2006}"},
      {"${date:2006/01/02}/${filename}${ext}", "report.csv", "2025/03/08/report.csv"},
      {"fixed.dat", "report.csv", "fixed.dat"},
      {"${filename}-${filename}${ext}${ext}", "a.b", "a-a.b.b"},
      // A layout ends at the first "}", and produced text is not read again.
      {"${date:${date:2006}}", "a", "${date:2025}"},
      // Names are replaced before extensions, so a name holding "${ext}" has it replaced.
      {"${filename}", "x${ext}.csv", "x.csv"},
  };
  for (const auto& c : cases) {
    // The pattern and file are printed on failure, since all cases share this line.
    EXPECT_EQ(ProcessOutputPattern(c.pattern, c.file, MarchEighth()), c.want)
        << c.pattern << " / " << c.file;
  }
}

TEST(ProcessOutputPattern, ReadsTheClockForEachPlaceholder) {
  base::Time t = MarchEighth();
  // Returns the current value and then moves it on a second, so the two reads give 03 and 04; a
  // single shared read would give "03-03.log".
  const Clock clock = [&t] {
    const base::Time now = t;
    t = t.AddNanos(1'000'000'000);
    return now;
  };
  EXPECT_EQ(ProcessOutputPattern("${date:05}-${date:05}${ext}", "f.log", clock), "03-04.log");
}

// In "a/b.c/d" the only dot belongs to a directory, so there is no extension.
TEST(FileExtension, LastDotOfTheLastPathElement) {
  EXPECT_EQ(FileExtension("a/b.c/d"), "");
  EXPECT_EQ(FileExtension("a/b.c/d.e"), ".e");
  EXPECT_EQ(FileExtension(""), "");
}

}  // namespace
}  // namespace ferrix::scheduler
