/*
 * Works out three dashboard figures with three separate store queries, so one failed read does not
 * stop the others. The day is fixed once and both midnights are derived from it, which keeps the
 * range one whole local day.
 */
#include "web/handlers/dashboard_counts.h"

#include <time.h>

#include <string>
#include <vector>

#include "base/layout.h"
#include "base/time.h"
#include "db/records.h"

namespace ferrix::web::handlers {
namespace {

// Local midnight of the day `days` after today's, by the server's clock;
// mktime takes care of days that are 23 or 25 hours long.
base::Time LocalMidnight(const base::Civil& today, int days) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(today.year) - 1900;
  tm.tm_mon = today.month - 1;
  // May run past the month's end: 31 January with days = 1 gives day 32, which mktime normalises
  // to 1 February.
  tm.tm_mday = today.day + days;
  tm.tm_isdst = -1;
  return base::Time::LocalFromUnix(static_cast<int64_t>(mktime(&tm)));
}

}  // namespace

std::vector<std::string> FailureStatuses() {
  return {std::string(db::kStatusFailed), std::string(db::kStatusCompletedWithErrors),
          std::string(db::kStatusCompletedWithArchiveError)};
}

DashboardCounts CountDashboard(db::DB& store, const db::Owner& owner, bool* complete,
                               const base::Civil* today) {
  DashboardCounts counts;
  // A failed read leaves the figure at its initial 0. *complete is only ever cleared here, so the
  // caller must set it beforehand.
  const auto take = [complete](const base::Result<int64_t>& n, int64_t& into) {
    if (n) {
      into = *n;
    } else if (complete) {
      *complete = false;
    }
  };
  take(store.CountActiveRuns(owner), counts.ActiveTransfers);
  const base::Civil day = today ? *today : base::ToCivil(base::Time::Now());
  take(store.CountJobHistoriesEndedBetween(db::kStatusCompleted, LocalMidnight(day, 0),
                                           LocalMidnight(day, 1), owner),
       counts.CompletedToday);
  take(store.CountJobHistoriesByStatus(FailureStatuses(), owner), counts.FailedTransfers);
  return counts;
}

}  // namespace ferrix::web::handlers
