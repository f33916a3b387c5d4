/*
 * Feeds the worker list and form with text full of markup and checks that it comes out as text.
 * The same string fills the string fields on both pages, so one unescaped spot is enough to fail.
 */
#include "components/workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrix::components {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Begins by closing an attribute and its tag, then closes a text area, so it covers each context
// the pages write into.
constexpr char kHostile[] = "\"><img src=x onerror=alert(1)></textarea><script>x</script>";

TEST(WorkersPage, EscapesEverythingAWorkerHolds) {
  WorkersData d;
  WorkerRow row;
  row.ID = 3;
  row.Name = row.URL = row.Version = row.LastError = kHostile;
  row.MaxRuns = 2;
  row.Tags = {kHostile};
  d.Workers = {row};
  Html list;
  Workers(list, d);
  Html form;
  WorkerForm(form, {.ID = 3,
                    .Name = kHostile,
                    .URL = kHostile,
                    .User = kHostile,
                    .CACert = kHostile,
                    .HasPassword = true,
                    .Tags = {kHostile},
                    .LocalRoots = {kHostile}});
  for (const std::string& page : {list.str(), form.str()}) {
    EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
    EXPECT_THAT(page, Not(HasSubstr("<script>x")));
    // The form's own closing tags are followed by a line break, so this sequence can only come
    // from the value.
    EXPECT_THAT(page, Not(HasSubstr("</textarea><")));
    // Proves the value was printed escaped, not dropped.
    EXPECT_THAT(page, HasSubstr("&lt;img src=x"));
  }
  // A down worker never polled has no time to show.
  EXPECT_THAT(list.str(), HasSubstr(">Down</span>"));
  // The password field is never filled in.
  EXPECT_THAT(form.str(), HasSubstr("type=\"password\" class=\"form-input\" value=\"\""));
  EXPECT_THAT(form.str(), HasSubstr("A password is saved"));
}

}  // namespace
}  // namespace ferrix::components
