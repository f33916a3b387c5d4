/*
 * Runs the transfer tool as a child process for each call and turns its text output into results.
 * A call builds its argument list, logs it, and hands it to Run, which takes the secrets out of
 * the output before anything else reads it. ToolReason then condenses a failure into one line,
 * while SizeSaysEmpty and ParseListing read the output of a success. The calls share only the
 * options and the stop flag that Run passes to the process runner. The text helpers keep no state,
 * so they can be tested without a process.
 */
#include "transfer/process_tool.h"

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"
#include "db/rclone_config.h"
#include "db/remote_paths.h"

namespace ferrix::transfer {
namespace {

using base::TrimSpace;

// For log lines only: items are not quoted, so an argument holding a space looks like two. The
// process gets the vector itself, not this text.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out;
}

// The output's lines, each with the indented lines after it (a message the
// tool wrote over several lines, like "Forbidden\n\tstatus code: 403") joined
// to it by a space.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Indentation has to be noted before TrimSpace removes it.
    const bool continues = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string_view line = TrimSpace(raw);
    // Blank lines vanish without ending a message, so an indented line after a blank one still
    // joins the last line kept.
    if (line.empty()) continue;
    // An indented line with nothing before it starts an entry of its own.
    if (continues && !lines.empty()) {
      lines.back() += ' ';
      lines.back() += line;
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

// Empty text is not a number, and neither is one with a sign: ParseListing tests "-1" separately.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "2006/01/02 15:04:05 " (and any fraction of a second) in front of a line.
std::string_view WithoutStamp(std::string_view line) {
  // Only the separators are checked. With "2006/01/02 15:04:05 x" the date ends at index 10 and
  // the search from 11 finds the space at 19, leaving "x"; a fraction of a second just moves that
  // space further right.
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':') {
    const size_t sp = line.find(' ', 11);
    if (sp != std::string_view::npos) return TrimSpace(line.substr(sp + 1));
  }
  return line;
}

}  // namespace

// Both searches run from the last line back, because the closing message sums up the failure after
// earlier per-file errors.
std::string ToolReason(std::string_view output, std::string_view fallback) {
  const std::vector<std::string> lines = Lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const size_t at = it->find("Failed to ");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(*it).substr(at);
    const size_t colon = rest.find(": ");
    // A "Failed to " line without a later ": " gives no reason, so the search goes on to earlier
    // lines.
    if (colon != std::string_view::npos) return std::string(TrimSpace(rest.substr(colon + 2)));
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const size_t at = it->find("ERROR : ");
    if (at != std::string::npos)
      return std::string(TrimSpace(std::string_view(*it).substr(at + 8)));
  }
  // Only this last resort needs the stamp removed; the two searches above cut everything up to
  // their marker, stamp included.
  if (!lines.empty()) return std::string(WithoutStamp(lines.back()));
  return std::string(fallback);
}

std::optional<bool> SizeSaysEmpty(std::string_view size_output) {
  std::string_view first = size_output.substr(0, size_output.find('\n'));
  first = TrimSpace(first);
  const size_t colon = first.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view second = first.substr(colon + 1);
  // Without a second colon find gives npos and the whole rest is kept. "Total objects: 0 (0)"
  // leaves "0 (0)", which is not "0" and so counts as not empty.
  second = second.substr(0, second.find(':'));
  return TrimSpace(second) == "0";
}

std::vector<ListedEntry> ParseListing(std::string_view output) {
  std::vector<ListedEntry> out;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Only the line end is cut, not other blanks, since spaces can belong to a file's name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (TrimSpace(line).empty()) continue;
    ListedEntry e;
    const size_t tab = line.find('\t');
    // Only the text before the first tab can be a size: "12\tname\twith tab" gives 12 and keeps
    // the second tab in the name. If that text is no size, the whole line is the name.
    if (tab != std::string_view::npos && IsDigits(line.substr(0, tab))) {
      e.size = std::stoll(std::string(line.substr(0, tab)));
      line.remove_prefix(tab + 1);
    } else if (tab != std::string_view::npos && line.substr(0, tab) == "-1") {
      e.size = -1;
      line.remove_prefix(tab + 1);
    } else {
      e.size = -1;
    }
    e.name = std::string(line);
    if (!e.name.empty() && e.name.back() == '/') {
      e.is_dir = true;
      // The slash only marks a folder; callers get the bare name.
      e.name.pop_back();
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> SizeArgs(const std::string& config_path, const std::string& folder,
                                  const std::string& include) {
  return {"--config", config_path, "size", "--include", include, folder};
}

std::vector<std::string> ListArgs(const std::string& config_path, const std::string& folder,
                                  const std::string& include) {
  // The format "sp" puts the size before the path and the separator is a tab, which is the layout
  // ParseListing splits. Change the two together.
  return {"--config",    config_path, "lsf",       "--format", "sp",
          "--separator", "\t",        "--include", include,    folder};
}

std::vector<std::string> MoveArgs(const std::string& config_path,
                                  const std::vector<std::string>& flags, const std::string& from,
                                  const std::string& to) {
  std::vector<std::string> args{"--config",         config_path, "moveto",  "--progress",
                                "--stats-one-line", "--verbose", "--stats", "1s",
                                "--ignore-times"};
  // The configured flags come after the fixed ones and before the paths, which must stay last,
  // source first.
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(from);
  args.push_back(to);
  return args;
}

std::vector<std::string> CopyArgs(const std::string& config_path, const std::string& from,
                                  const std::string& to) {
  return {"--config", config_path, "copyto", "--ignore-times", from, to};
}

// Runs one process to its end, the deadline or a stop. `error` is set exactly when the runner
// reported one, and `output` is filled in either case so that callers can log it.
ProcessTool::Outcome ProcessTool::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{o_.tool};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunLimits limits{o_.deadline};
  // The runner gets the flag's address, so a Stop from another thread reaches a process already
  // running.
  limits.stop = &stop_;
  base::ProcessResult r = base::RunCombined(argv, limits);
  Outcome out;
  out.output = db::RedactSecrets(r.output, o_.secrets);
  if (r.error) {
    // After a timeout the output is passed over, since its last line would be ordinary progress
    // and not the cause; ToolReason then falls back to the runner's message. That message has not
    // been through RedactSecrets yet, hence the second pass.
    out.error =
        db::RedactSecrets(ToolReason(r.timed_out ? "" : out.output, r.error->message), o_.secrets);
  }
  return out;
}

base::Result<std::optional<bool>> ProcessTool::Empty(const std::string& folder,
                                                     const std::string& include) {
  const auto args = SizeArgs(o_.config_path, folder, include);
  Outcome size = Run(args);
  Log(fmt::format("Running rclone size: [{}]\nOutput: {}\n", Join(args), size.output));
  if (size.error) {
    Log(fmt::format("Error running rclone size: {}\nOutput: {}\n", *size.error, size.output));
    return base::Err("{}", *size.error);
  }
  // A successful run can still give nullopt, when the first line has no colon.
  return SizeSaysEmpty(size.output);
}

base::Result<std::vector<ListedEntry>> ProcessTool::List(const std::string& folder,
                                                         const std::string& include) {
  const auto args = ListArgs(o_.config_path, folder, include);
  Log(fmt::format("Listing files for job {}: rclone {}\n", o_.job_id, Join(args)));
  Outcome listing = Run(args);
  if (listing.error) {
    Log(fmt::format("Error listing files for job {}: {}\nOutput: {}\n", o_.job_id, *listing.error,
                    listing.output));
    return base::Err("{}", *listing.error);
  }
  return ParseListing(listing.output);
}

base::Result<int64_t> ProcessTool::MoveFile(const FileCall& call) {
  const auto args =
      MoveArgs(o_.config_path, o_.flags, db::RemoteFile(call.src_folder, call.src_name),
               db::RemoteFile(call.dst_folder, call.dst_name));
  Log(fmt::format("Executing rclone transfer command for job {}, file {}: rclone {}\n", o_.job_id,
                  call.src_name, Join(args)));
  Outcome move = Run(args);
  Log(fmt::format("Output for file {}: {}\n", call.src_name, move.output));
  if (move.error) return base::Err("{}", *move.error);
  // One process, one file: what it carried is the file as listed.
  return std::max<int64_t>(call.size, 0);
}

base::Result<int64_t> ProcessTool::CopyFile(const FileCall& call) {
  const auto args = CopyArgs(o_.config_path, db::RemoteFile(call.src_folder, call.src_name),
                             db::RemoteFile(call.dst_folder, call.dst_name));
  Log(fmt::format("Executing rclone archive command for job {}, file {}: rclone {}\n", o_.job_id,
                  call.dst_name, Join(args)));
  Outcome copy = Run(args);
  Log(fmt::format("Output for file {}: {}\n", call.dst_name, copy.output));
  if (copy.error) return base::Err("{}", *copy.error);
  // An unknown size is listed as -1 and counts as 0 bytes, so it cannot lower a total.
  return std::max<int64_t>(call.size, 0);
}

}  // namespace ferrix::transfer
