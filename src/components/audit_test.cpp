/*
 * Checks the quoting and formula handling of AuditCsv and the HTML escaping of the audit page, by
 * searching the produced text for fragments that must or must not appear.
 */
#include "components/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests vary just the account and the details; the other fields are fixed so that expected
// rows can be spelled out.
db::AuditEvent Event(std::string email, std::string details) {
  db::AuditEvent e;
  e.CreatedAt = base::Time::LocalFromUnix(1700000000);
  e.UserID = 7;
  e.Email = std::move(email);
  e.ClientIP = "10.0.0.1";
  e.Action = "config.update";
  e.ObjectKind = "config";
  e.ObjectID = "3";
  e.Details = std::move(details);
  return e;
}

TEST(AuditCsv, QuotesWhatNeedsItAndDefusesFormulas) {
  const std::string csv = AuditCsv(
      {Event("a,b@x", R"({"Name":{"from":"x","to":"y"}})"), Event("=HYPERLINK(\"x\")", "{}")});
  EXPECT_THAT(csv,
              HasSubstr("time,user_id,email,client_ip,action,object_kind,object_id,details\r\n"));
  // The match starts at the user id, which leaves the formatted time out of the expectation.
  EXPECT_THAT(
      csv,
      HasSubstr(
          R"csv(,7,"a,b@x",10.0.0.1,config.update,config,3,"{""Name"":{""from"":""x"",""to"":""y""}}")csv"
          "\r\n"));
  EXPECT_THAT(csv, HasSubstr(R"csv(,"'=HYPERLINK(""x"")",)csv"));
}

TEST(AuditPage, EscapesEverythingItShows) {
  AuditData d;
  d.Events = {Event("<script>alert(1)</script>", R"({"x":"<img src=x onerror=alert(2)>"})")};
  // Unescaped, this filter would end the input's value attribute and open a tag.
  d.Email = "\"><b>";
  d.Actions = {"vacuum"};
  Html h;
  Audit(h, d);
  const std::string page = h.str();
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page, Not(HasSubstr("\"><b>")));
  // Shows that the account was written in escaped form, not merely left out.
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;"));
  EXPECT_THAT(page, HasSubstr("format=csv"));
}

}  // namespace
}  // namespace ferrix::components
