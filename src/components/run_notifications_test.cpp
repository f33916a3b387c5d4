/*
 * Checks that hostile text cannot get into the pages as markup. The same string is put into the
 * free-text fields of deliveries, jobs and alert defaults, and the rendered HTML is searched for a
 * raw script tag.
 */
#include "components/run_notifications.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "components/alert_defaults.h"
#include "components/job_run_settings.h"

namespace ferrix::components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kNasty = "<script>alert(1)</script>\"'&";

TEST(RunNotifications, EscapesWhatReceiversAndAddressesSay) {
  db::NotificationDelivery d;
  d.Channel = std::string(db::kChannelWebhook);
  d.Target = std::string(kNasty);
  d.Error = std::string(kNasty);
  d.StatusCode = 500;
  d.Attempt = 2;
  // Both renderers get the same record, since each writes the target itself and shares only the
  // outcome text.
  for (const bool test_result : {false, true}) {
    Html h;
    if (test_result) {
      NotificationTestResult(h, {d});
    } else {
      RunNotifications(h, {d});
    }
    EXPECT_THAT(h.str(), Not(HasSubstr("<script>")));
    // Finding the escaped form proves that the error was written and not merely dropped.
    EXPECT_THAT(h.str(), HasSubstr("notification failed: &lt;script&gt;"));
  }
  Html none;
  RunNotifications(none, {});
  EXPECT_EQ(none.str(), "");
}

TEST(JobRunSettings, ShowsNoSecretAndEscapesTheRoutes) {
  db::Job job;
  job.ID = 4;
  job.Name = std::string(kNasty);
  job.NotifyEmails = {"a@example.org", std::string(kNasty)};
  job.WebhookURL = std::string(kNasty);
  job.WebhookSecret = "the-saved-secret-value";
  Html h;
  JobRunSettings(h, job, /*is_new=*/false, /*has_secret=*/true);
  EXPECT_THAT(h.str(), Not(HasSubstr("<script>")));
  EXPECT_THAT(h.str(), Not(HasSubstr("the-saved-secret-value")));
  EXPECT_THAT(h.str(), HasSubstr("A secret is saved"));
  // The addresses are joined with a comma and a space inside one attribute value.
  EXPECT_THAT(h.str(), HasSubstr("value=\"a@example.org, &lt;script&gt;"));
  // Quotes within the attribute appear as &#34;, and ID 4 is sent as a string.
  EXPECT_THAT(h.str(), HasSubstr("&#34;job_id&#34;: &#34;4&#34;"));

  Html shown;
  WebhookSecretShown(shown, job, kNasty, true);
  EXPECT_THAT(shown.str(), Not(HasSubstr("<script>")));

  Html defaults;
  AlertDefaults(defaults, {{std::string(kNasty)}, std::string(kNasty), true});
  EXPECT_THAT(defaults.str(), Not(HasSubstr("<script>")));
}

}  // namespace
}  // namespace ferrix::components
