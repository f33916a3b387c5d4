#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "db/records.h"

// What is said about a run's end, by mail and by webhook. Pure: building the
// texts needs nothing but the facts below.
namespace ferrix::notify {

inline constexpr std::string_view kEventFailed = "run.failed";
inline constexpr std::string_view kEventCompleted = "run.completed";
inline constexpr std::string_view kEventNoFiles = "run.no_files";

// At most this many file errors are quoted in a mail or a webhook.
inline constexpr size_t kQuotedErrors = 5;

// The facts of one ended run.
struct RunSummary {
  uint64_t JobID = 0;
  std::string JobName;
  uint64_t RunID = 0;
  std::string Status;
  base::Time StartTime;
  std::optional<base::Time> EndTime;
  int64_t FilesMoved = 0;
  int64_t FilesFailed = 0;
  int64_t Bytes = 0;
  std::vector<std::string> Errors;  // the first few, one line each
  std::string Link;                 // the run's details page
  bool Sample = false;              // sent by "Test notification"
};

// The event a run's end is: failed (also with errors or an archive error),
// no files (completed with nothing moved or failed), or completed.
std::string_view EventOf(const RunSummary& run);

// Whether the job asked to hear of this event.
bool Wanted(const db::Job& job, std::string_view event);

// The error lines of a run's error text, at most kQuotedErrors of them,
// without the "Transfer completed with N errors:" heading.
std::vector<std::string> FirstErrors(std::string_view error_message);

// "Job NAME failed" / "succeeded" / "found no files".
std::string Headline(const RunSummary& run);
// The one line a chat channel shows: headline, status, counts and link.
std::string SummaryLine(const RunSummary& run);

// The webhook's JSON document.
nlohmann::ordered_json WebhookDocument(const RunSummary& run);

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
std::string Signature(std::string_view secret, std::string_view body);

struct EmailContent {
  std::string Subject;  // "[Ferrix] Job NAME failed"
  std::string Text;     // the plain-text part
  std::string Html;     // the HTML part, every value escaped
};
EmailContent AlertEmail(const RunSummary& run);

// A whole multipart/alternative body with the two parts, and its content
// type (with the boundary).
struct MimeBody {
  std::string ContentType;
  std::string Body;
};
MimeBody Alternative(std::string_view text, std::string_view html);

}  // namespace ferrix::notify
