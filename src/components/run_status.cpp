/*
 * Turns a run's stored status into words, a coloured badge and a progress line. Both StatusBadge
 * overloads end in Badge, which takes colours and icon from LookOf and its text from StatusWords.
 * A completed run that moved nothing is singled out by IsNoFiles, and that answer has to reach
 * both the look and the words for them to agree.
 */
#include "components/run_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "components/format.h"

namespace ferrix::components {
namespace {

struct Look {
  Literal classes;
  Literal icon;
};

constexpr Look kGreen{"badge bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100",
                      "fa-check"};
constexpr Look kAmber{"badge bg-amber-100 text-amber-900 dark:bg-amber-900 dark:text-amber-100",
                      "fa-exclamation-triangle"};
constexpr Look kRed{"badge bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100", "fa-times"};
constexpr Look kBlue{"badge bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100",
                     "fa-spinner fa-spin"};
constexpr Look kGrey{"badge bg-gray-100 text-gray-800 dark:bg-gray-700 dark:text-gray-100",
                     "fa-minus-circle"};

Look LookOf(std::string_view status, bool no_files) {
  // Must come first: such a run is stored as completed and would otherwise turn green. An unknown
  // status also ends up grey, through the last return.
  if (no_files) return kGrey;
  if (status == db::kStatusCompleted) return kGreen;
  if (status == db::kStatusCompletedWithErrors || status == db::kStatusCompletedWithArchiveError) {
    return kAmber;
  }
  if (status == db::kStatusFailed) return kRed;
  if (status == db::kStatusRunning) return kBlue;
  return kGrey;
}

void Badge(Html& h, std::string_view status, bool no_files, std::string_view words, bool large) {
  const Look look = LookOf(status, no_files);
  h.Raw("<span class=\"").Raw(look.classes);
  if (large) h.Raw(" px-3 py-1 text-sm");
  // The attribute carries the stored status, or no_files, and not the displayed words, so
  // rewording a label leaves it unchanged.
  h.Raw("\"").Attr("data-status", no_files ? std::string_view("no_files") : status);
  h.Raw("><i class=\"fas ").Raw(look.icon).Raw("\" aria-hidden=\"true\"></i>").Text(words);
  h.Raw("</span>");
}

}  // namespace

bool IsNoFiles(const db::JobHistory& run) {
  // Only a plain "completed" counts. A run that ended with errors and moved nothing keeps its
  // amber badge.
  return run.Status == db::kStatusCompleted && run.FilesTransferred == 0;
}

std::string StatusWords(std::string_view status) {
  if (status == db::kStatusCompleted) return "Completed";
  if (status == db::kStatusCompletedWithErrors) return "Completed with errors";
  if (status == db::kStatusCompletedWithArchiveError) return "Completed with archive errors";
  if (status == db::kStatusFailed) return "Failed";
  if (status == db::kStatusRunning) return "Running";
  return std::string(status);
}

std::string StatusWords(const db::JobHistory& run) {
  return IsNoFiles(run) ? std::string("No files") : StatusWords(run.Status);
}

void StatusBadge(Html& h, const db::JobHistory& run, bool large) {
  Badge(h, run.Status, IsNoFiles(run), StatusWords(run), large);
}

void StatusBadge(Html& h, std::string_view status, bool large) {
  // A bare status has no file count, so "completed" is always green here.
  Badge(h, status, false, StatusWords(status), large);
}

void ProgressLine(Html& h, const RunProgressView& p) {
  std::string figures;
  if (p.FilesTotal > 0) {
    figures = fmt::format("{} of {} files", p.FilesDone, p.FilesTotal);
  } else {
    figures = fmt::format("{} files", p.FilesDone);
  }
  if (p.FilesFailed > 0) figures += fmt::format(" ({} failed)", p.FilesFailed);
  figures += ", " + formatBytes(p.BytesDone);
  if (p.BytesTotal > 0) figures += " of " + formatBytes(p.BytesTotal);
  // Rates below one byte per second are left out; the cast drops the fraction, so 1.9 is shown as
  // 1.
  if (p.BytesPerSecond >= 1) {
    figures += ", " + formatBytes(static_cast<std::int64_t>(p.BytesPerSecond)) + "/s";
  }
  h.Raw("<div class=\"run-progress mt-1 space-y-1 text-xs text-gray-600\">");
  if (p.FilesTotal > 0) {
    // Failed files count as handled: with 10 in total, 3 done and 1 failed, the bar stands at (3 +
    // 1) * 100 / 10 = 40, while the text says "3 of 10 files (1 failed)". The clamp holds the bar
    // at 100 if more files are handled than the total says.
    const std::int64_t pct = std::clamp<std::int64_t>(
        (p.FilesDone + p.FilesFailed) * 100 / std::max<std::int64_t>(1, p.FilesTotal), 0, 100);
    // A <progress> element: the pages' style policy refuses inline widths.
    h.Raw(
         "<progress class=\"run-progress-bar h-1.5 w-full max-w-xs\" max=\"100\" "
         "aria-label=\"Run progress\"")
        .Attr("value", std::to_string(pct))
        .Raw(">")
        .Int(pct)
        .Raw("%</progress>");
  }
  h.Raw("<p class=\"progress-figures\">").Text(figures).Raw("</p>");
  if (!p.CurrentFile.empty()) {
    h.Raw("<p class=\"break-all\">Now: <span class=\"font-mono\">")
        .Text(p.CurrentFile)
        .Raw("</span></p>");
  }
  h.Raw("</div>");
}

}  // namespace ferrix::components
