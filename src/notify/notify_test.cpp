/*
 * Checks the parts of the notifier through their results: how a run becomes an event, how messages
 * are built and signed, which webhook URLs and address lists pass, and which routes a job gets.
 * The message and check functions are called directly, while the route tests start a Notifier with
 * one worker but call RoutesOf and SendTest on the test's own thread, so nothing is queued and no
 * store is needed. EndedRun supplies the finished run that the event and message tests then
 * adjust.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "email/service.h"
#include "notify/checks.h"
#include "notify/message.h"
#include "notify/notifier.h"

namespace ferrix::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The times lie 125 seconds apart, which the JSON document must show as 125 and the mail as 2m5s
// (2 * 60 + 5). JobID and Errors stay at their defaults for a test to fill in.
RunSummary EndedRun(std::string status, int64_t moved, int64_t failed) {
  RunSummary r;
  r.JobName = "Nightly";
  r.RunID = 7;
  r.Status = std::move(status);
  r.FilesMoved = moved;
  r.FilesFailed = failed;
  r.StartTime = base::Time::LocalFromUnix(1'700'000'000);
  r.EndTime = base::Time::LocalFromUnix(1'700'000'125);
  r.Link = "http://ferrix.test/job-runs/7";
  return r;
}

// The status outranks the counts: "failed" with 3 files moved is still a failure. Only for
// "completed" does the moved count decide, 2 giving kEventCompleted and 0 giving kEventNoFiles.
TEST(NotifyEvent, FollowsTheStatusAndTheCounts) {
  struct Case {
    std::string status;
    int64_t moved, failed;
    std::string_view event;
  } cases[] = {
      {"failed", 0, 0, kEventFailed},
      {"failed", 3, 0, kEventFailed},
      {"completed_with_errors", 2, 1, kEventFailed},
      {"completed_with_archive_error", 2, 0, kEventFailed},
      {"completed", 2, 0, kEventCompleted},
      {"completed", 0, 0, kEventNoFiles},
  };
  for (const auto& c : cases) {
    // Two statuses occur in two rows each, so the moved count is printed too and tells which row
    // broke.
    EXPECT_EQ(EventOf(EndedRun(c.status, c.moved, c.failed)), c.event) << c.status << c.moved;
  }
  // Each switch lets through its own event only, so turning on failures must not bring no-files
  // alerts along.
  db::Job job;
  job.NotifyOnFailure = true;
  EXPECT_TRUE(Wanted(job, kEventFailed));
  EXPECT_FALSE(Wanted(job, kEventCompleted));
  EXPECT_FALSE(Wanted(job, kEventNoFiles));
  job.NotifyOnNoFiles = true;
  EXPECT_TRUE(Wanted(job, kEventNoFiles));
}

TEST(NotifyMessage, QuotesTheFirstErrorsWithoutTheHeading) {
  // The heading and the blank line between the errors are dropped, leaving two entries.
  EXPECT_THAT(FirstErrors("Transfer completed with 2 errors:\na.csv: denied\n\nb.csv: gone\n"),
              ElementsAre("a.csv: denied", "b.csv: gone"));
  // No heading of that kind opens this text, so its first line is content and must be kept.
  EXPECT_THAT(FirstErrors("File Listing Error: exit status 3\nOutput: no such host"),
              ElementsAre("File Listing Error: exit status 3", "Output: no such host"));
  // Nine errors have to exceed kQuotedErrors for the cap to show; raising the constant above 9
  // needs a longer text here.
  std::string many = "Transfer completed with 9 errors:";
  for (int i = 0; i < 9; ++i) many += "\nf" + std::to_string(i);
  EXPECT_EQ(FirstErrors(many).size(), kQuotedErrors);
  EXPECT_TRUE(FirstErrors("").empty());
}

// RFC 4231, test case 2.
TEST(NotifyMessage, SignsWithHmacSha256) {
  // The key is the first argument and the message the second; swapped, they give another digest.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NotifyMessage, WebhookDocumentCarriesTheRun) {
  // Some files moved, yet the run counts as failed, so both the event and the text line must say
  // so.
  RunSummary r = EndedRun("completed_with_errors", 2, 1);
  r.JobID = 3;
  r.Errors = {"a.csv: denied"};
  const auto doc = WebhookDocument(r);
  EXPECT_EQ(doc["event"], "run.failed");
  EXPECT_EQ(doc["job"]["id"], 3);
  EXPECT_EQ(doc["job"]["name"], "Nightly");
  EXPECT_EQ(doc["run"]["id"], 7);
  EXPECT_EQ(doc["run"]["duration_seconds"], 125);
  EXPECT_EQ(doc["run"]["files_failed"], 1);
  EXPECT_EQ(doc["run"]["errors"][0], "a.csv: denied");
  EXPECT_EQ(doc["link"], "http://ferrix.test/job-runs/7");
  EXPECT_EQ(doc["text"],
            "Job Nightly failed: status completed_with_errors, 2 files moved, 1 failed - "
            "http://ferrix.test/job-runs/7");
}

TEST(NotifyMessage, MailEscapesEveryValueAndKeepsTheSubjectOnOneLine) {
  RunSummary r = EndedRun("failed", 0, 0);
  // A line break left in the subject would begin a new header line, here a Bcc.
  r.JobName = "<script>alert(1)</script>\r\nBcc: x@evil.test";
  r.Errors = {"<b>boom</b> & more"};
  const EmailContent mail = AlertEmail(r);
  EXPECT_THAT(mail.Subject, Not(HasSubstr("\n")));
  // The subject is plain text, so markup stays as typed; only the HTML part escapes it, and the
  // text part below keeps it raw as well.
  EXPECT_THAT(mail.Subject, HasSubstr("[Ferrix] Job <script>"));
  EXPECT_THAT(mail.Html, Not(HasSubstr("<script>")));
  EXPECT_THAT(mail.Html, HasSubstr("&lt;b&gt;boom&lt;/b&gt; &amp; more"));
  EXPECT_THAT(mail.Text, HasSubstr("<b>boom</b> & more"));
  EXPECT_THAT(mail.Text, HasSubstr("Duration: 2m5s"));
  EXPECT_THAT(mail.Text, HasSubstr("Run details: http://ferrix.test/job-runs/7"));
  EXPECT_EQ(AlertEmail(EndedRun("completed", 1, 0)).Subject, "[Ferrix] Job Nightly succeeded");

  const MimeBody body = Alternative(mail.Text, mail.Html);
  // Takes the boundary from between the quotes of the content type. For boundary="abc" the quotes
  // are at 9 and 13, so it reads 13 - 9 - 1 = 3 characters from 10. This relies on the boundary
  // being the only quoted value.
  const std::string boundary = body.ContentType.substr(
      body.ContentType.find('"') + 1, body.ContentType.rfind('"') - body.ContentType.find('"') - 1);
  EXPECT_THAT(body.Body, HasSubstr("--" + boundary + "\r\nContent-Type: text/plain"));
  EXPECT_THAT(body.Body, HasSubstr("--" + boundary + "\r\nContent-Type: text/html"));
  // The last delimiter has two more hyphens at its end; without them a reader cannot tell that the
  // parts are complete.
  EXPECT_THAT(body.Body, HasSubstr("--" + boundary + "--\r\n"));
}

TEST(NotifyChecks, WebhookUrls) {
  // The server is known by its listening port and by its public URL. Loopback hosts are therefore
  // refused on port 18080 but accepted on 9999, and the public host is matched whatever its letter
  // case, with 443 implied by https.
  const ServerSelf self{":18080", "https://ferrix.example.org"};
  struct Case {
    std::string url;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"https://hooks.example.org/services/T0/B0/xyz", ""},
      {"http://127.0.0.1:9999/hook", ""},  // another service on this machine
      {"http://[::1]:9999/hook", ""},
      {"ftp://files.example.org/x", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
      {"javascript:alert(1)", ""},  // refused either way, by parser or scheme
      {"hooks.example.org/x", ""},
      {"http://user:pw@hooks.example.org/x", "no user name or password"},
      {"http://hooks.example.org/a b", "spaces or control characters"},
      {"https://ferrix.example.org/api", "this server itself"},
      {"https://FERRIX.example.org:443/x", "this server itself"},
      {"http://localhost:18080/login", "this server itself"},
      {"http://127.0.0.1:18080/", "this server itself"},
      {"http://0.0.0.0:18080/", "this server itself"},
      {"http://[::1]:18080/", "this server itself"},
  };
  for (const auto& c : cases) {
    auto st = CheckWebhookURL(c.url, self);
    // For these two only the refusal matters, not its wording. They must be handled before the
    // empty-refusal branch, which would take them as accepted.
    if (c.url == "javascript:alert(1)" || c.url == "hooks.example.org/x") {
      EXPECT_FALSE(st) << c.url;
      continue;
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_THAT(st.error().message, HasSubstr(c.refusal)) << c.url;
    }
  }
  // The URL is well formed, so its 3019 characters are the only ground for refusal.
  EXPECT_FALSE(CheckWebhookURL("http://example.org/" + std::string(3000, 'a'), self));
}

TEST(NotifyChecks, AddressLists) {
  // Commas, semicolons and line breaks all separate, and outer spaces are trimmed. Four addresses
  // go in and three come out: the second ops differs in letter case only, and the first spelling
  // is kept.
  auto list = ParseAddressList(" ops@example.org, Dev@example.org;ops@EXAMPLE.org\nx@y.z ");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre("ops@example.org", "Dev@example.org", "x@y.z"));
  // An empty text is a valid list without entries, not an error.
  EXPECT_TRUE(ParseAddressList("")->empty());
  // One bad address refuses the whole list, and the message quotes it.
  auto bad = ParseAddressList("ops@example.org, not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("invalid e-mail address \"not-an-address\""));
  EXPECT_FALSE(ParseAddressList("a@b.c<d@e.f>"));
}

TEST(NotifyChecks, ShownTargetLeavesThePathOut) {
  // The default port is written out, while path and query are cut because they may carry a token.
  EXPECT_EQ(ShownTarget("https://hooks.example.org/services/T0/B0/secret"),
            "https://hooks.example.org:443/...");
  EXPECT_EQ(ShownTarget("http://[::1]:9000/x?token=1"), "http://[::1]:9000/...");
}

TEST(NotifyRoutes, DefaultsOnlyForJobsThatNameNone) {
  NotifierSettings settings;
  settings.Workers = 1;
  // With no such directory, the secrets expected below can come only from the settings or the job
  // itself.
  settings.KeysDir = "/nonexistent";
  settings.Default = {{"team@example.org"}, "https://hooks.example.org/d", "dsecret"};
  auto n = Notifier::Start(settings);

  db::Job none;
  // An owner address is passed, but the job does not ask for its owner to be told, so it must not
  // appear.
  auto routes = n->RoutesOf(none, "owner@example.org");
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Address, "team@example.org");
  EXPECT_EQ(routes[1].Address, "https://hooks.example.org/d");
  EXPECT_EQ(routes[1].Secret, "dsecret");

  db::Job own;
  own.NotifyOwner = true;
  // The first address repeats the owner in capitals. Owner, b and the webhook make three routes,
  // with the owner first and in the spelling passed in.
  own.NotifyEmails = {"OWNER@example.org", "b@example.org"};
  own.WebhookURL = "https://hooks.example.org/j";
  own.WebhookSecret = "jsecret";
  routes = n->RoutesOf(own, "owner@example.org");
  ASSERT_EQ(routes.size(), 3u);  // the owner once, whatever the letter case
  EXPECT_EQ(routes[0].Address, "owner@example.org");
  EXPECT_EQ(routes[1].Address, "b@example.org");
  EXPECT_EQ(routes[2].Secret, "jsecret");

  // A webhook alone already counts as a route of the job's own, so the default mail address must
  // not be added.
  db::Job hook_only;
  hook_only.WebhookURL = "https://hooks.example.org/j";
  EXPECT_EQ(n->RoutesOf(hook_only, "owner@example.org").size(), 1u);
}

// A mail that cannot go is an outcome to show, never a fault of the caller.
TEST(NotifyRoutes, AMailThatCannotGoIsRecordedAsFailed) {
  NotifierSettings settings;
  settings.Workers = 1;
  settings.Email = std::make_shared<email::Service>(email::Settings{});  // disabled
  settings.Self = {":18080", "http://ferrix.test"};
  auto n = Notifier::Start(settings);
  db::Job job;
  job.NotifyEmails = {"ops@example.org"};
  job.WebhookURL = "http://127.0.0.1:18080/self";  // the server itself, as the store may say
  // The failed mail must not keep the webhook from its turn: both outcomes come back, in route
  // order.
  const auto outcomes = n->SendTest(job, "");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].Channel, db::kChannelEmail);
  EXPECT_THAT(outcomes[0].Error, HasSubstr("e-mail service is disabled"));
  EXPECT_EQ(outcomes[1].Channel, db::kChannelWebhook);
  EXPECT_THAT(outcomes[1].Error, HasSubstr("points at this server itself"));
  // Zero means that no HTTP answer was received, since the address was refused.
  EXPECT_EQ(outcomes[1].StatusCode, 0);
}

}  // namespace
}  // namespace ferrix::notify
