/*
 * Builds a destination name from a pattern in three passes: dates first, then the stem of the
 * source name, then its extension. Each pass reads the result of the one before, so their order
 * shows in the output. The overloads differ only in where the time comes from and end in the one
 * that takes a Clock.
 */
#include "scheduler/output_pattern.h"

#include "base/layout.h"

namespace ferrix::scheduler {
namespace {

constexpr std::string_view kDateOpen = "${date:";

// Every "${date:LAYOUT}" with a non-empty layout that holds no "}", left to
// right, without looking again at text already produced.
std::string ReplaceDates(std::string_view s, const Clock& clock) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t open = s.find(kDateOpen, pos);
    if (open == std::string_view::npos) break;
    const size_t layout_start = open + kDateOpen.size();
    // The first "}" ends the layout, even in a nested placeholder: "${date:${date:2006}}" has the
    // layout "${date:2006", and the last "}" is copied as plain text.
    const size_t close = s.find('}', layout_start);
    if (close == std::string_view::npos) break;  // no later match can close either
    if (close == layout_start) {
      // "${date:}" is no placeholder; a match may still start further on.
      out.append(s.substr(pos, open + 1 - pos));
      // Steps past the "$" alone, so the search goes on inside the text just rejected.
      pos = open + 1;
      continue;
    }
    out.append(s.substr(pos, open - pos));
    out.append(base::FormatLayout(clock(), s.substr(layout_start, close - layout_start)));
    pos = close + 1;
  }
  // Copies what follows the last match, including a placeholder left open; pos is at most s.size()
  // here, so substr cannot throw.
  out.append(s.substr(pos));
  return out;
}

// The search resumes after each match in s, so inserted text is not searched in this call. An
// empty from would match without advancing and loop forever.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// Scans back from the end and gives up at "/": "archive.tar.gz" gives ".gz", "dir.v2/file" gives
// nothing. The result points into name and is valid only as long as its characters are.
std::string_view FileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename,
                                 const Clock& clock) {
  std::string out = ReplaceDates(pattern, clock);
  const std::string_view ext = FileExtension(filename);
  // Stem and extension together are exactly filename, directories included; for ".env" the stem is
  // empty.
  const std::string_view stem = filename.substr(0, filename.size() - ext.size());
  out = ReplaceAll(out, "${filename}", stem);
  return ReplaceAll(out, "${ext}", ext);
}

std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename) {
  return ProcessOutputPattern(pattern, filename, Clock(&base::Time::Now));
}

std::string ProcessOutputPattern(std::string_view pattern, std::string_view filename,
                                 const base::Time& now) {
  return ProcessOutputPattern(pattern, filename, Clock([&now] { return now; }));
}

}  // namespace ferrix::scheduler
