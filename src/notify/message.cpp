/*
 * Turns the facts of one ended run into the texts sent about it: the event name, a headline, a
 * chat line, the webhook's JSON and the two mail parts. The event is worked out in one place, and
 * the headline, JSON and mail build on it, so they agree on how the run ended. Signing and MIME
 * wrapping come last, on finished text. Nothing is kept between calls.
 */
#include "notify/message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/encoding.h"
#include "base/layout.h"
#include "base/strings.h"

namespace ferrix::notify {
namespace {

// Written as a sample date in the style of Go's time layouts, not as strftime codes.
constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05 MST";
constexpr std::string_view kErrorsHeading = "Transfer completed with ";

std::string ShownTime(const std::optional<base::Time>& t) {
  return t ? base::FormatLayout(*t, kTimeLayout) : std::string("-");
}

// Whole seconds: nobody needs the nanoseconds of a transfer in an alert.
std::string Duration(const RunSummary& run) {
  if (!run.EndTime) return "-";
  const int64_t ns = run.EndTime->Sub(run.StartTime);
  // Integer division drops the fraction before scaling back to nanoseconds: 1,999,999,999 ns
  // becomes 1,000,000,000, shown as one second and not rounded up to two.
  return base::FormatDuration(ns / 1'000'000'000 * 1'000'000'000);
}

std::string Hex(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  // The padding gives two digits for each byte (10 becomes "0a"), so the length is fixed at twice
  // n.
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string_view Verb(std::string_view event) {
  if (event == kEventFailed) return "failed";
  if (event == kEventNoFiles) return "found no files";
  return "succeeded";
}

}  // namespace

std::string_view EventOf(const RunSummary& run) {
  // The status is tested before the counts, so a run that failed without touching a file is a
  // failure and not a run without files.
  if (run.Status == db::kStatusFailed || run.Status == db::kStatusCompletedWithErrors ||
      run.Status == db::kStatusCompletedWithArchiveError) {
    return kEventFailed;
  }
  if (run.FilesMoved == 0 && run.FilesFailed == 0) return kEventNoFiles;
  return kEventCompleted;
}

// An event other than failed or no files follows the success setting, the same fallback Verb uses.
bool Wanted(const db::Job& job, std::string_view event) {
  if (event == kEventFailed) return job.NotifyOnFailure;
  if (event == kEventNoFiles) return job.NotifyOnNoFiles;
  return job.NotifyOnSuccess;
}

std::vector<std::string> FirstErrors(std::string_view error_message) {
  std::vector<std::string> out;
  bool first = true;
  // Each pass takes one line off the front of the view, and the last line leaves it empty, which
  // ends the loop. Blank lines do not count towards the limit: "a\n\nb" gives two entries.
  while (!error_message.empty() && out.size() < kQuotedErrors) {
    const size_t nl = error_message.find('\n');
    std::string_view line = error_message.substr(0, nl);
    error_message =
        nl == std::string_view::npos ? std::string_view() : error_message.substr(nl + 1);
    // Only the very first line can be the heading. A later line that starts with the same words is
    // kept as an error.
    if (first && line.starts_with(kErrorsHeading)) {
      first = false;
      continue;
    }
    first = false;
    line = base::TrimSpace(line);
    if (!line.empty()) out.push_back(base::CutText(std::string(line), 500));
  }
  return out;
}

std::string Headline(const RunSummary& run) {
  return fmt::format("Job {} {}", run.JobName, Verb(EventOf(run)));
}

std::string SummaryLine(const RunSummary& run) {
  std::string line =
      fmt::format("{}{}: status {}, {} files moved, {} failed", run.Sample ? "[test] " : "",
                  Headline(run), run.Status, run.FilesMoved, run.FilesFailed);
  if (!run.Link.empty()) line += " - " + run.Link;
  return line;
}

nlohmann::ordered_json WebhookDocument(const RunSummary& run) {
  // The ordered type writes keys in the order they are set here, where the plain json type would
  // sort them.
  nlohmann::ordered_json doc;
  doc["event"] = EventOf(run);
  doc["text"] = SummaryLine(run);
  doc["job"] = {{"id", run.JobID}, {"name", run.JobName}};
  // A run without an end time still has every key: ended_at is null and the duration is 0. Both
  // arms of the choice are wrapped in the JSON type because a conditional needs one common type.
  doc["run"] = {
      {"id", run.RunID},
      {"status", run.Status},
      {"started_at", base::FormatRFC3339(run.StartTime)},
      {"ended_at", run.EndTime ? nlohmann::ordered_json(base::FormatRFC3339(*run.EndTime))
                               : nlohmann::ordered_json(nullptr)},
      {"duration_seconds", run.EndTime ? run.EndTime->Sub(run.StartTime) / 1'000'000'000 : 0},
      {"files_moved", run.FilesMoved},
      {"files_failed", run.FilesFailed},
      {"bytes", run.Bytes},
      {"errors", run.Errors},
  };
  doc["link"] = run.Link;
  doc["test"] = run.Sample;
  return doc;
}

std::string Signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC stores the digest length in n, 32 bytes for SHA-256, so the result is "sha256=" and 64
  // hex digits. The receiver computes it over the raw body, so the body must be sent byte for byte
  // as signed.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  return "sha256=" + Hex(mac, n);
}

EmailContent AlertEmail(const RunSummary& run) {
  EmailContent out;
  out.Subject = fmt::format("[Ferrix] {}{}", run.Sample ? "Test: " : "", Headline(run));
  // A name is the user's: no line break of it may reach the header.
  for (char& c : out.Subject) {
    // A job name with "\r\n" in it gets two spaces instead and stays on one line. The cast matters
    // where char is signed: UTF-8 bytes would be negative there and turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // Shared by the text and HTML parts so that both show the same facts. The labels are fixed
  // words, so only the values are escaped in the HTML.
  const std::pair<std::string_view, std::string> rows[] = {
      {"Status", run.Status},
      {"Started", ShownTime(run.StartTime)},
      {"Duration", Duration(run)},
      {"Files moved", std::to_string(run.FilesMoved)},
      {"Files failed", std::to_string(run.FilesFailed)},
  };

  std::string& text = out.Text;
  if (run.Sample) text += "This is a test notification; no run took place.\n\n";
  text += Headline(run) + ".\n\n";
  for (const auto& [label, value] : rows) text += fmt::format("{}: {}\n", label, value);
  if (!run.Errors.empty()) {
    text += "\nFirst errors:\n";
    for (const auto& e : run.Errors) text += "- " + e + "\n";
  }
  if (!run.Link.empty()) text += "\nRun details: " + run.Link + "\n";

  std::string& html = out.Html;
  // The title takes the subject after its control characters were replaced, so the subject must be
  // finished by now.
  html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>" +
         base::EscapeHtml(out.Subject) +
         "</title>\n</head>\n<body style=\"font-family: -apple-system, 'Segoe UI', Helvetica, "
         "Arial, sans-serif; color: #1f2937;\">\n";
  if (run.Sample) html += "<p><em>This is a test notification; no run took place.</em></p>\n";
  html += "<h1 style=\"font-size: 20px;\">" + base::EscapeHtml(Headline(run)) + "</h1>\n<table>\n";
  for (const auto& [label, value] : rows) {
    html += fmt::format("<tr><th align=\"left\">{}</th><td>{}</td></tr>\n", label,
                        base::EscapeHtml(value));
  }
  html += "</table>\n";
  if (!run.Errors.empty()) {
    html += "<h2 style=\"font-size: 16px;\">First errors</h2>\n<ul>\n";
    // Error lines can hold file names, which may contain markup characters.
    for (const auto& e : run.Errors) html += "<li><code>" + base::EscapeHtml(e) + "</code></li>\n";
    html += "</ul>\n";
  }
  if (!run.Link.empty()) {
    html += "<p><a href=\"" + base::EscapeHtml(run.Link) + "\">View the run details</a></p>\n";
  }
  html += "</body>\n</html>\n";
  return out;
}

MimeBody Alternative(std::string_view text, std::string_view html) {
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) {
    for (unsigned char& b : random) b = 0x5a;
  }
  // Twelve bytes give 24 hex digits, 31 characters with the prefix, well within the 70 that MIME
  // allows. The boundary must not occur inside either part, as a reader would end the part there.
  const std::string boundary = "ferrix-" + Hex(random, sizeof random);
  MimeBody out;
  // The body can only be split with this exact boundary, so the two fields must be sent together.
  out.ContentType = fmt::format("multipart/alternative; boundary=\"{}\"", boundary);
  // Plain text comes first because a mail reader shows the last alternative it can handle. The
  // empty line after each part's headers ends them, and the final boundary closes the message with
  // two extra dashes.
  out.Body = fmt::format(
      "This is a message in MIME format.\r\n"
      "--{0}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"
      "\r\n{1}\r\n"
      "--{0}\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"
      "\r\n{2}\r\n"
      "--{0}--\r\n",
      boundary, text, html);
  return out;
}

}  // namespace ferrix::notify
