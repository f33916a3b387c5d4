/*
 * Checks the HTML and wording that a transfer run gets for its state and its progress. MakeRun
 * builds the history records, a table of them goes through StatusBadge, and a direct StatusWords
 * call covers the plain text. The second test renders ProgressLine once and looks for the counts,
 * the bar's value and the escaped file name.
 */
#include "components/run_status.h"

#include <string>

#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

// With ended = false EndTime stays unset, which is how the running cases are built; the other
// cases get the current time.
db::JobHistory MakeRun(std::string status, int64_t files, bool ended = true) {
  db::JobHistory run;
  run.Status = std::move(status);
  run.FilesTransferred = files;
  if (ended) run.EndTime = base::Time::Now();
  return run;
}

TEST(RunStatusTest, EveryStatusHasWordsALookAndAnIcon) {
  struct Case {
    db::JobHistory run;
    const char* words;
    const char* colour;
    const char* icon;
  } cases[] = {
      {MakeRun("completed", 2), "Completed", "bg-green-100", "fa-check"},
      {MakeRun("completed", 0), "No files", "bg-gray-100", "fa-minus-circle"},
      {MakeRun("completed_with_errors", 1), "Completed with errors", "bg-amber-100",
       "fa-exclamation-triangle"},
      {MakeRun("completed_with_archive_error", 1), "Completed with archive errors", "bg-amber-100",
       "fa-exclamation-triangle"},
      {MakeRun("failed", 0), "Failed", "bg-red-100", "fa-times"},
      {MakeRun("running", 0, false), "Running", "bg-blue-100", "fa-spinner fa-spin"},
      {MakeRun("<odd>", 0), "&lt;odd&gt;", "bg-gray-100", "fa-minus-circle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.Status);
    Html h;
    StatusBadge(h, c.run);
    const std::string html = h.str();
    EXPECT_NE(html.find(c.colour), std::string::npos) << html;
    // Icon, words and closing tag are matched as one string, so nothing may come between them. The
    // "<odd>" case also shows that an unknown status is printed as escaped text.
    EXPECT_NE(html.find(std::string(c.icon) + "\" aria-hidden=\"true\"></i>" + c.words + "</span>"),
              std::string::npos)
        << html;
  }
  // A running run is never "No files", whatever its count says so far.
  EXPECT_EQ(StatusWords(MakeRun("running", 0, false)), "Running");
}

TEST(RunStatusTest, ProgressLineSaysWhatIsDoneAndWhatIsMoving) {
  Html h;
  ProgressLine(h, {.FilesTotal = 10,
                   .FilesDone = 3,
                   .FilesFailed = 1,
                   .BytesDone = 1536,
                   .BytesTotal = 0,
                   .CurrentFile = "<b>.csv",
                   .BytesPerSecond = 2048});
  const std::string html = h.str();
  // 1536 / 1024 gives 1.5 KB and 2048 / 1024 gives 2.0 KB/s. With BytesTotal at 0 no byte total is
  // printed.
  EXPECT_NE(html.find("3 of 10 files (1 failed), 1.5 KB, 2.0 KB/s"), std::string::npos) << html;
  // Failed files count as progress: (3 done + 1 failed) of 10 is 40 percent.
  EXPECT_NE(html.find("value=\"40\""), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;b&gt;.csv"), std::string::npos);
}

}  // namespace
}  // namespace ferrix::components
