/*
 * Checks the run history list, the details page of one run and the cancel request by sending
 * requests through the router and reading the markup or JSON that comes back. The fixture seeds
 * the accounts, jobs and runs anew before each test, and the tests name a run by a short key such
 * as a5, which Link turns into its address and Ids into what LinkedRuns finds in a page. Expected
 * orders, totals and durations all rest on that seed, so a run added to it for one test changes
 * the numbers in the others. Helpers cut the page down to plain text or to one list item, so that
 * most checks do not depend on the layout around the words.
 */
#include <time.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/handlers/csrf.h"
#include "web/handlers/run_fixture_test.h"

namespace ferrix::web::handlers {
namespace {

using testing::RunFixture;

// The page's text without tags, white space collapsed, entities as written.
std::string TextOf(const std::string& html) {
  // Each tag becomes a space, not nothing, so that a label and its value in neighbouring elements
  // stay apart. The second pass then folds the runs of spaces this leaves. A tag before
  // punctuation shows too: "clear search</button>." reads "clear search ." here.
  std::string text = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  return text;
}

// The list item of the run linked as href, or "" when the page has none.
std::string ItemOf(const std::string& body, const std::string& href) {
  // The closing quote is part of the search, so a run's address does not match a longer one that
  // starts with it, as /job-runs/1 would /job-runs/12.
  const auto at = body.find("href=\"" + href + "\"");
  // An empty item satisfies every check that some text is absent, so a caller needs at least one
  // check for text that must be there.
  if (at == std::string::npos) return "";
  const auto begin = body.rfind("<li", at);
  const auto end = body.find("</li>", at);
  return body.substr(begin, end - begin);
}

// Written independently of the page code: strftime in the local zone.
std::string PageDate(const base::Time& t) {
  const time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%b %d, %Y %H:%M:%S", &tm);
  return buf;
}

class HistoryTest : public RunFixture {
 protected:
  // This override replaces the base set-up, which therefore has to be called by hand, and before
  // the seed that builds on it.
  void SetUp() override {
    RunFixture::SetUp();
    Seed();
  }
};

// Twelve runs at the default size of 10 give (12 + 9) / 10 = 2 pages.
TEST_F(HistoryTest, PagesNewestFirstAndClampsThePage) {
  const std::vector<std::string> page1 = {"a12", "a11", "a10", "a9", "a8",
                                          "a7",  "a6",  "a5",  "a4", "a3"};
  const std::vector<std::string> page2 = {"a2", "a1"};
  std::vector<std::string> all = page1;
  all.insert(all.end(), page2.begin(), page2.end());
  struct Case {
    std::string query;
    std::vector<std::string> runs;
    std::string showing;  // "" when no pagination bar is expected
  };
  // Page 99 is a readable number and is clamped to the last page, 2, at offset 10. The
  // twenty-digit page does not fit in 64 bits, so it counts as unreadable and falls back to page
  // 1, as do 0, -3 and abc. A pageSize other than 10, 25, 50 or 100 becomes 10. With 25 or 100 all
  // twelve runs fit on one page, so page 3 is clamped to 1 and no bar is drawn.
  const std::vector<Case> cases = {
      {"", page1, "Showing 1 to 10 of 12 results"},
      {"?page=2", page2, "Showing 11 to 12 of 12 results"},
      {"?page=99", page2, "Showing 11 to 12 of 12 results"},
      {"?page=99999999999999999999", page1, "Showing 1 to 10 of 12 results"},
      {"?page=0", page1, "Showing 1 to 10 of 12 results"},
      {"?page=-3", page1, "Showing 1 to 10 of 12 results"},
      {"?page=abc", page1, "Showing 1 to 10 of 12 results"},
      {"?pageSize=7", page1, "Showing 1 to 10 of 12 results"},
      {"?pageSize=abc&page=2", page2, "Showing 11 to 12 of 12 results"},
      {"?pageSize=25", all, ""},
      {"?pageSize=100&page=3", all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get("alice", "/history" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(LinkedRuns(r.body), Ids(c.runs));
    const std::string text = TextOf(r.body);
    // The total counts every run the filter matches, not the rows on the page, so it stays 12 even
    // where two rows are shown.
    EXPECT_NE(text.find("Total: 12 transfers"), std::string::npos);
    if (c.showing.empty()) {
      EXPECT_EQ(r.body.find("aria-label=\"Pagination\""), std::string::npos);
    } else {
      EXPECT_NE(text.find(c.showing), std::string::npos);
      EXPECT_NE(r.body.find("aria-label=\"Pagination\""), std::string::npos);
    }
  }
}

// The search text works as a pattern without regard to case: % stands for any text and _ for one
// character.
TEST_F(HistoryTest, SearchMatchesConfigurationNameOrStatusAsAPattern) {
  struct Case {
    std::string search;  // already escaped for the query string
    std::vector<std::string> runs;
  };
  // In "run_ing" the _ takes the place of the second n of "running". A lone %, sent as %25, finds
  // all twelve runs, among them a6, which neither configuration name finds because its
  // configuration is gone. The last case decodes to a quote and SQL words, which are looked for as
  // plain text and match no run.
  const std::vector<Case> cases = {
      {"fail", {"a8", "a2"}},
      {"error", {"a7", "a3"}},
      {"PHOTOS", {"a12", "a10", "a8", "a4", "a3"}},
      {"nightly+backup", {"a11", "a9", "a7", "a5", "a2", "a1"}},
      {"%25", {"a12", "a11", "a10", "a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2", "a1"}},
      {"run_ing", {"a10", "a5"}},
      {"%22RAW%22", {"a12", "a10", "a8", "a4", "a3"}},
      {"Gone", {}},
      {"Reports", {}},
      {"%27)+OR+1%3D1+--", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    // A size of 25 keeps every match on one page, so the list compared is the whole result.
    auto r = Get("alice", "/history?pageSize=25&search=" + c.search);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(LinkedRuns(r.body), Ids(c.runs));
  }
}

TEST_F(HistoryTest, SearchWithoutResultsOffersToClearIt) {
  // The search decodes to x"y<z, whose quote and angle bracket must come back as entities wherever
  // the page repeats it. The size is 50, not the default, so that finding 50 in the clear buttons
  // proves the request's size was carried over.
  auto r = Get("alice", "/history?pageSize=50&search=x%22y%3Cz");
  ASSERT_EQ(r.status, 200);
  const std::string text = TextOf(r.body);
  EXPECT_NE(text.find("No transfer history"), std::string::npos);
  EXPECT_NE(text.find("No results found for &#34;x&#34;y&lt;z&#34;. Try a different search term or "
                      "clear search ."),
            std::string::npos)
      << text;
  // The search box keeps the text; the clear buttons ask for the page size only.
  EXPECT_NE(r.body.find("value=\"x&#34;y&lt;z\""), std::string::npos);
  // The values are JSON inside a quoted attribute, hence the escaped quotes around the key and
  // none around the number.
  EXPECT_NE(r.body.find("hx-vals=\"{&#34;pageSize&#34;:50}\" "
                        "data-clear-form=\"history-filters\">clear search</button>"),
            std::string::npos);
  EXPECT_NE(r.body.find("hx-vals=\"{&#34;pageSize&#34;:50}\" data-clear-form=\"history-filters\" "
                        "hx-indicator=\"#clear-indicator\""),
            std::string::npos);
  // No matches still count as one page, so there is nothing to page through.
  EXPECT_EQ(r.body.find("aria-label=\"Pagination\""), std::string::npos);
}

TEST_F(HistoryTest, EveryoneSeesOnlyRunsOfTheirOwnJobs) {
  // The % matches any run, so it is the owner filter alone that narrows an administrator's list to
  // x1.
  EXPECT_EQ(LinkedRuns(Get("admin", "/history?search=%25").body), Ids({"x1"}));
  EXPECT_EQ(LinkedRuns(Get("bob", "/history").body), Ids({"b3", "b2", "b1"}));

  // An account without runs gets the hint about future runs, not the offer to clear a search,
  // since no search was sent.
  auto r = Get("carol", "/history");
  ASSERT_EQ(r.status, 200);
  const std::string text = TextOf(r.body);
  EXPECT_NE(text.find("Total: 0 transfers"), std::string::npos);
  EXPECT_NE(text.find("No transfer history"), std::string::npos);
  EXPECT_NE(text.find("Transfer history will appear here once jobs have run."), std::string::npos);
  EXPECT_EQ(r.body.find("aria-label=\"Pagination\""), std::string::npos);
}

TEST_F(HistoryTest, HtmxRequestsGetTheFragmentAlone) {
  // Page 2 is asked for because the pagination bar has to come with the fragment: it changes with
  // the rows, while the total and the search box stay outside.
  auto fragment = Get("alice", "/history?page=2", {{"HX-Request", "true"}});
  ASSERT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(LinkedRuns(fragment.body), Ids({"a2", "a1"}));
  for (const char* absent : {"<html", "Total:", "id=\"history-page\"", "id=\"history-content\"",
                             "<nav class=\"sticky", "name=\"search\""}) {
    EXPECT_EQ(fragment.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(TextOf(fragment.body).find("Showing 11 to 12 of 12 results"), std::string::npos);

  // Only the exact value "true" selects the fragment; other spellings, and an empty header, get
  // the full page.
  for (const char* value : {"True", "1", "false", ""}) {
    SCOPED_TRACE(value);
    auto page = Get("alice", "/history", {{"HX-Request", value}});
    EXPECT_NE(page.body.find("<title>Transfer History - Ferrix</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<div id=\"history-content\">"), std::string::npos);
  }
}

TEST_F(HistoryTest, RowsShowStatusTimesSizesAndErrors) {
  auto r = Get("alice", "/history?pageSize=25");
  ASSERT_EQ(r.status, 200);

  const std::string a1 = ItemOf(r.body, Link("a1"));
  EXPECT_NE(a1.find(">Nightly</p>"), std::string::npos);
  EXPECT_NE(a1.find(">Config: Nightly Backup</p>"), std::string::npos);
  EXPECT_NE(a1.find("data-status=\"completed\""), std::string::npos);
  EXPECT_NE(a1.find("Completed"), std::string::npos);
  EXPECT_NE(a1.find("Started: " + PageDate(runs_.at("a1").StartTime)), std::string::npos);
  EXPECT_NE(a1.find("Duration: 1 h 2 min"), std::string::npos);
  EXPECT_NE(a1.find("1.5 KB transferred"), std::string::npos);
  EXPECT_EQ(a1.find("Error: "), std::string::npos);

  const std::string a2 = ItemOf(r.body, Link("a2"));
  EXPECT_NE(a2.find("data-status=\"failed\""), std::string::npos);
  EXPECT_NE(a2.find("Failed"), std::string::npos);
  EXPECT_NE(a2.find("Error: disk full"), std::string::npos);
  // A run that moved no bytes leaves the size out of its row, though its details page does print 0
  // B.
  EXPECT_EQ(a2.find("transferred"), std::string::npos);

  const std::string a3 = ItemOf(r.body, Link("a3"));
  EXPECT_NE(a3.find("bg-amber-100"), std::string::npos);
  EXPECT_NE(
      a3.find("fa-exclamation-triangle\" aria-hidden=\"true\"></i>Completed with errors</span>"),
      std::string::npos);
  // The match starts right after a tag, so it is the row's heading that carries the
  // configuration's name, with its quotes and brackets escaped.
  EXPECT_NE(a3.find(">Photos &#34;RAW&#34; &lt;Sync&gt;</p>"), std::string::npos);
  EXPECT_NE(a3.find("2.0 KB transferred"), std::string::npos);

  EXPECT_NE(ItemOf(r.body, Link("a4")).find("Duration: 400 ms"), std::string::npos);
  EXPECT_NE(ItemOf(r.body, Link("a12")).find("Duration: 2 min"), std::string::npos);

  const std::string a5 = ItemOf(r.body, Link("a5"));
  EXPECT_NE(a5.find("fa-spinner fa-spin\" aria-hidden=\"true\"></i>Running</span>"),
            std::string::npos);
  // Without an end time the row has no duration to show; only the details page counts the time so
  // far.
  EXPECT_EQ(a5.find("Duration:"), std::string::npos);

  // The run whose configuration is gone keeps its row, under its job's name.
  const std::string a6 = ItemOf(r.body, Link("a6"));
  EXPECT_NE(a6.find(">Job on a deleted configuration</p>"), std::string::npos);
  EXPECT_EQ(a6.find("Config: "), std::string::npos);
}

// The lookup goes run, job, access, configuration, and the first step that fails decides the
// answer.
TEST_F(HistoryTest, DetailsRefusals) {
  struct Case {
    std::string as;
    std::string target;
    int status;
    std::string body;
  };
  // The words abc and -1 are not ids, 999999 is one without a run, and the twenty-digit number is
  // too large for 64 bits; all four answer alike. Alice gets as far as the missing configuration
  // of a6 because she passes the access check before it; someone else's account would be refused
  // with 403 there.
  const std::vector<Case> cases = {
      {"alice", "/job-runs/abc", 404, "Job not found"},
      {"alice", "/job-runs/-1", 404, "Job not found"},
      {"alice", "/job-runs/999999", 404, "Job not found"},
      {"alice", "/job-runs/99999999999999999999", 404, "Job not found"},
      {"alice", Link("d1"), 404, "Job not found"},
      {"bob", Link("a1"), 403, "You don't have permission to view this job run"},
      {"alice", Link("x1"), 403, "You don't have permission to view this job run"},
      {"alice", Link("a6"), 404, "Configuration not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as + " " + c.target);
    auto r = Get(c.as, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  // Administrators may see (and stop) every account's runs.
  EXPECT_EQ(Get("admin", Link("x1")).status, 200);
  // The details page is wider than the list here: the list shows an administrator only their own
  // runs, while a link opens anyone's.
  EXPECT_EQ(Get("admin", Link("a1")).status, 200);
}

TEST_F(HistoryTest, DetailsOfAFinishedRun) {
  auto r = Get("alice", Link("a1"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Job Run Details - Ferrix</title>"), std::string::npos);
  const std::string text = TextOf(r.body);
  // Each string joins a label to its value with the single space TextOf leaves between them, so a
  // value shown under the wrong label fails the check.
  for (const std::string& want : std::vector<std::string>{
           "Back to History", "Job Run Details", "Nightly Config: Nightly Backup", "Completed",
           "Start Time " + PageDate(runs_.at("a1").StartTime),
           "End Time " + PageDate(*runs_.at("a1").EndTime), "Duration 1 h 2 min",
           "Data Transferred 1.5 KB", "Files Transferred 3", "Job Schedule 0 0 2 * * *",
           "Source Type local", "Destination Type local", "Source Path /data/in",
           "Destination Path /data/out", "File Pattern *", "Archive Path /data/archive",
           "View All Jobs", "Edit Job"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_NE(r.body.find("href=\"/jobs/" + std::to_string(jobs_.at("nightly").ID) + "\""),
            std::string::npos);
  EXPECT_EQ(text.find("Error Details"), std::string::npos);
}

TEST_F(HistoryTest, DetailsOfARunWithoutJobNameOnSftp) {
  auto r = Get("alice", Link("a4"));
  ASSERT_EQ(r.status, 200);
  const std::string text = TextOf(r.body);
  // With no job name the configuration's name becomes the heading, and the separate "Config: "
  // line, which would repeat it, is left out.
  EXPECT_NE(text.find("Photos &#34;RAW&#34; &lt;Sync&gt; Run now Completed"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Config: "), std::string::npos);
  EXPECT_NE(text.find("Duration 400 ms"), std::string::npos);
  EXPECT_NE(text.find("Source Path u@h:/in"), std::string::npos);
  EXPECT_NE(text.find("Destination Path /photos"), std::string::npos);
  EXPECT_EQ(text.find("Archive Path"), std::string::npos);
}

TEST_F(HistoryTest, DetailsOfARunningAndOfAFailedRun) {
  auto running = Get("alice", Link("a5"));
  ASSERT_EQ(running.status, 200);
  const std::string text = TextOf(running.body);
  EXPECT_NE(text.find("End Time Still running..."), std::string::npos);
  // Started 47 h 10 min before the fixture's "now".
  EXPECT_TRUE(std::regex_search(text, std::regex("Duration 47 h 1[01] min \\(ongoing\\)"))) << text;
  EXPECT_NE(running.body.find("</i>Running</span>"), std::string::npos);

  auto failed = Get("alice", Link("a2"));
  const std::string failed_text = TextOf(failed.body);
  EXPECT_NE(failed_text.find("Data Transferred 0 B"), std::string::npos);
  EXPECT_NE(failed_text.find("Error Details"), std::string::npos);
  EXPECT_NE(failed.body.find(">disk full</pre>"), std::string::npos);
}

TEST_F(HistoryTest, CancelIsForTheOwnerOrAnAdministratorOfARunUnderWay) {
  // A state-changing request has to carry proof that it comes from our own pages, so this builds
  // both halves by hand: the session cookie and the CSRF header. Both must derive from the one
  // token, and from the secret the handlers hold, or the request would be refused before it
  // reached the cancel handler.
  const auto post = [this](const std::string& as, const std::string& target) {
    http::TestRequest r;
    r.method = "POST";
    r.target = target;
    const db::User& u = users_.at(as);
    const std::string token = h_.GenerateJWT(u.ID, u.Email, u.IsAdmin, u.TokenVersion).value();
    r.WithCookie(auth::kTokenCookie, token);
    r.WithHeader(std::string(kCsrfHeader), CsrfTokenFor(token, h_.JWTSecret));
    return http::Perform(router_, std::move(r));
  };
  // The refusals use the same words as the details page but as JSON. The first two cases end
  // before the scheduler is asked; the 409 cases pass the access check and get their answer from
  // it, so the fixture needs a scheduler. A finished run such as a1 and a row merely marked
  // running are the same to it: neither is under way.
  struct Case {
    std::string as, target;
    int status;
    std::string body;
  } cases[] = {
      {"bob", Link("a5") + "/cancel", 403,
       R"({"error":"You don't have permission to view this job run"})"},
      {"alice", "/job-runs/abc/cancel", 404, R"({"error":"Job not found"})"},
      // A row still "running" whose run is not under way in this process.
      {"alice", Link("a5") + "/cancel", 409, R"({"error":"This run is not under way"})"},
      {"admin", Link("a5") + "/cancel", 409, R"({"error":"This run is not under way"})"},
      {"alice", Link("a1") + "/cancel", 409, R"({"error":"This run is not under way"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as + " " + c.target);
    auto r = post(c.as, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The row is left as it was.
  EXPECT_EQ(h_.DB->GetJobHistory(runs_.at("a5").ID)->Status, "running");
}

}  // namespace
}  // namespace ferrix::web::handlers
