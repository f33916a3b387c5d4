/*
 * Draws the page from hand-made data and checks the request values its buttons carry. The helpers
 * collect the hx-vals attributes, undo the HTML escaping as a browser would and parse the JSON, so
 * the tests compare real values and fail on invalid JSON. A few checks look at the raw markup
 * instead, where key order or escaping is the point.
 */
#include "components/history.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ferrix::components {
namespace {

// What a browser reads from an attribute value written by the page.
std::string Unescape(std::string s) {
  // The ampersand has to come last. Replaced first, "&amp;lt;" would become "&lt;" and then "<",
  // though a browser reads it as the text "&lt;".
  const std::pair<const char*, const char*> entities[] = {
      {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // Searching on from at + 1 keeps a new "&" from being decoded twice: "&amp;amp;" ends as
    // "&amp;".
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::string(from).size(), to);
    }
  }
  return s;
}

std::vector<nlohmann::json> HxVals(const std::string& html) {
  std::vector<nlohmann::json> out;
  // The match can stop at the first double quote, since quotes inside the value are written as
  // entities.
  static const std::regex kVals("hx-vals=\"([^\"]*)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), kVals), end; it != end; ++it) {
    out.push_back(nlohmann::json::parse(Unescape((*it)[1])));
  }
  return out;
}

TEST(PageNumbersTest, WindowOfAtMostFivePages) {
  struct Case {
    int64_t current, total;
    std::vector<int64_t> pages;
  };
  // The cases cover the start, middle and end of ten pages, the shifted window at page 9, and
  // totals below five.
  const std::vector<Case> cases = {
      {1, 10, {1, 2, 3, 4, 5}},  {5, 10, {3, 4, 5, 6, 7}}, {10, 10, {6, 7, 8, 9, 10}},
      {9, 10, {6, 7, 8, 9, 10}}, {3, 3, {1, 2, 3}},        {2, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    Html h;
    pageNumbers(h, c.current, c.total, 25, "x");
    const std::string html = h.str();
    std::vector<int64_t> shown;
    for (const auto& vals : HxVals(html)) {
      EXPECT_EQ(vals["pageSize"], 25);
      EXPECT_EQ(vals["search"], "x");
      shown.push_back(vals["page"].get<int64_t>());
    }
    // The current page is a marked item, not a button.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, std::regex("aria-current=\"page\"[^>]*>([0-9]+)<")));
    // The current page has no request values, so its number is read from the marked item and
    // sorted in among the buttons.
    shown.push_back(std::stoll(m[1]));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.pages);
    EXPECT_EQ(html.find("hx-vals=\"{&#34;page&#34;:" + std::to_string(c.current) + ","),
              std::string::npos);
  }
}

TEST(HistoryContentTest, RequestValuesCarryAnySearchTextAsValidJson) {
  // The text mixes what could break JSON, an attribute or a script: quotes, a backslash, a closing
  // tag, a ready-made entity and the line separator U+2028.
  const std::string search = "say \"hi\" \\ </script>&amp; \xE2\x80\xA8 'q'";
  HistoryData d;
  // One run is enough to draw the list; without it the empty state would appear and no pagination.
  d.History.resize(1);
  d.History[0].Status = "completed";
  d.CurrentPage = 2;
  d.TotalPages = 3;
  d.PageSize = 50;
  d.Total = 130;
  d.SearchTerm = search;
  Html h;
  History(h, d);
  const auto all = HxVals(h.str());
  // Clear; mobile previous and next; previous, pages 1 and 3, next.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], nlohmann::json({{"pageSize", 50}}));
  // The first entry is the clear button, which carries no search, so the loop starts after it.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["search"], search);
    EXPECT_EQ(all[i]["pageSize"], 50);
  }
  EXPECT_EQ(all[1]["page"], 1);
  EXPECT_EQ(all[2]["page"], 3);
  // Keys in the order page, pageSize, search.
  EXPECT_NE(h.str().find("hx-vals=\"{&#34;page&#34;:1,&#34;pageSize&#34;:50,&#34;search&#34;:"),
            std::string::npos);
  EXPECT_EQ(h.str().find("</script>&amp;"), std::string::npos);
}

TEST(HistoryContentTest, EmptyPageBeyondTheFirst) {
  // No runs, no filter and a page past the first lead to the last case of the empty state.
  HistoryData d;
  d.CurrentPage = 3;
  d.TotalPages = 3;
  d.PageSize = 25;
  Html h;
  HistoryContent(h, d);
  EXPECT_NE(h.str().find("No more results on this page. "), std::string::npos);
  EXPECT_NE(h.str().find("hx-vals=\"{&#34;page&#34;:1,&#34;pageSize&#34;:25}\" "
                         "hx-include=\"#history-filters\">Return to first page</button>."),
            std::string::npos);
}

}  // namespace
}  // namespace ferrix::components
