// The server writes answers' heads itself; they must stay byte for byte what
// Beast's serializer wrote for the same header list.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>

#include "http/util.h"
#include "http/wire.h"

namespace ferrix::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kDate = "Mon, 21 Dec 2026 08:00:00 GMT";

// The head as the server built it with Beast before.
std::string BeastHead(const ResponseData& r, bool keep_alive, bool http10) {
  bhttp::response<bhttp::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  std::string_view reason = StatusText(r.status);
  std::string unknown = "status code " + std::to_string(r.status);
  res.reason(reason.empty() ? std::string_view(unknown) : reason);
  bool has_date = false;
  for (const auto& [k, v] : r.headers) {
    if (EqualsIgnoreCase(k, "Connection")) continue;
    if (EqualsIgnoreCase(k, "Date")) has_date = true;
    res.insert(k, v);
  }
  if (!has_date) res.set(bhttp::field::date, kDate);
  if (!keep_alive) {
    res.set(bhttp::field::connection, "close");
  } else if (http10) {
    res.set(bhttp::field::connection, "keep-alive");
  }
  std::ostringstream out;
  out << res.base();
  return out.str();
}

TEST(ResponseHead, MatchesBeastsSerializer) {
  struct Case {
    int status;
    HeaderList headers;
  };
  const Case cases[] = {
      {200, {}},
      {200, {{"Content-Type", "text/html"}, {"Content-Length", "5"}}},
      // Repeated names are grouped after the first of their name, in order.
      {302,
       {{"Set-Cookie", "a=1"},
        {"Location", "/x"},
        {"set-cookie", "b=2"},
        {"X-Other", "y"},
        {"Set-Cookie", "c=3"},
        {"location", "/y"}}},
      // Blanks around values go; inner ones stay; an empty value stays.
      {200, {{"X-A", "  padded\t "}, {"X-B", "in ner"}, {"X-Empty", ""}, {"X-Blank", " \t"}}},
      // The handlers' Date is kept; their Connection is replaced.
      {404, {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Connection", "keep-alive"}}},
      {204, {{"connection", "close"}, {"Vary", "Accept-Encoding"}}},
      // Codes without a reason text.
      {299, {{"X", "1"}}},
      {999, {}},
      {101, {{"Upgrade", "x"}}},
  };
  for (const Case& c : cases) {
    ResponseData r;
    r.status = c.status;
    r.headers = c.headers;
    for (bool keep_alive : {true, false}) {
      for (bool http10 : {false, true}) {
        EXPECT_EQ(ResponseHead(r, keep_alive, http10, kDate), BeastHead(r, keep_alive, http10))
            << c.status << " keep_alive=" << keep_alive << " http10=" << http10;
      }
    }
  }
}

TEST(ResponseHead, RefusesFieldsBeastCouldNotHold) {
  ResponseData r;
  r.headers = {{"X-Long", std::string(70'000, 'a')}};
  EXPECT_THROW(ResponseHead(r, true, false, kDate), std::length_error);
}

}  // namespace
}  // namespace ferrix::http
