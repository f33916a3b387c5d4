#pragma once

#include <vector>

#include "components/html.h"
#include "db/records.h"

namespace ferrix::components {

// The run's alert deliveries, one row per try: channel, target, time,
// status code and outcome ("notification failed: ..."). Nothing when the run
// sent none.
void RunNotifications(Html& h, const std::vector<db::NotificationDelivery>& deliveries);

// What the "Test notification" button answers: one line per route.
void NotificationTestResult(Html& h, const std::vector<db::NotificationDelivery>& outcomes);

}  // namespace ferrix::components
