/*
 * Renders the reading of a cron schedule as one HTML block: an error, or the words with the next
 * firings, followed by a fixed note on the field formats. The error wins over the words, and when
 * both are empty only the note appears.
 */
#include "components/schedule_help.h"

#include "base/layout.h"

namespace ferrix::components {

void ScheduleHelp(Html& h, const ScheduleHelpData& data) {
  // This div is closed by the last Raw call, so each path in between has to leave its own tags
  // balanced.
  h.Raw(
      "<div id=\"schedule-help\" class=\"mt-2 space-y-2 text-xs text-gray-600\" "
      "aria-live=\"polite\">\n");
  if (!data.Error.empty()) {
    h.Raw(
         "<p class=\"schedule-error font-medium text-red-600 dark:text-red-400\" "
         "role=\"alert\">Invalid schedule: ")
        .Text(data.Error)
        .Raw("</p>\n");
  } else if (!data.Words.empty()) {
    h.Raw("<p class=\"schedule-words\">Runs <strong class=\"text-gray-900\">")
        .Text(data.Words)
        .Raw("</strong></p>\n");
    if (data.Next.empty()) {
      h.Raw("<p>It never fires within the next five years.</p>\n");
    } else {
      h.Raw(
          "<p>Next runs (server time):</p>\n<ol class=\"schedule-next ml-4 list-decimal "
          "font-mono\">\n");
      // The layout is a sample date in Go's reference style; the zone name at the end tells apart
      // firings on either side of a clock change.
      for (const base::Time& t : data.Next) {
        h.Raw("<li>").Text(base::FormatLayout(t, "Mon 2006-01-02 15:04:05 MST")).Raw("</li>\n");
      }
      h.Raw("</ol>\n");
    }
  }
  h.Raw(
      "<p class=\"text-gray-500\">Six fields start with seconds: second minute hour "
      "day-of-month month day-of-week (<code class=\"font-mono\">0 */15 * * * *</code>). Five "
      "fields get a leading 0, so they run at second 0 (<code class=\"font-mono\">*/15 * * * "
      "*</code>).</p>\n</div>\n");
}

}  // namespace ferrix::components
