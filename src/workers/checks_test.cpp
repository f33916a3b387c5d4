#include "workers/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workers/test_rcd.h"

namespace ferrix::workers {
namespace {

using ::testing::HasSubstr;

TEST(WorkerChecks, URLs) {
  struct Case {
    const char* in;
    const char* out;  // normalized, or the start of the error
  };
  const Case cases[] = {
      {"https://dmz.example.com:5572", "https://dmz.example.com:5572"},
      {" HTTPS://DMZ.example.com:5572/ ", "https://dmz.example.com:5572"},
      {"https://10.0.0.7", "https://10.0.0.7"},
      {"https://[2001:db8::1]:5572", "https://[2001:db8::1]:5572"},
      {"http://127.0.0.1:5572", "http://127.0.0.1:5572"},
      {"http://127.8.9.10:1", "http://127.8.9.10:1"},
      {"http://localhost:5572", "http://localhost:5572"},
      {"http://[::1]:5572", "http://[::1]:5572"},
      {"http://dmz.example.com:5572", kPlainHttpRefused.data()},
      {"http://10.0.0.7:5572", kPlainHttpRefused.data()},
      {"http://128.0.0.1:5572", kPlainHttpRefused.data()},
      {"http://localhost.evil.example:5572", kPlainHttpRefused.data()},
      {"http://127.0.0.1.nip.io:5572", kPlainHttpRefused.data()},
      {"http://[::2]:5572", kPlainHttpRefused.data()},
      {"ftp://127.0.0.1:21", kPlainHttpRefused.data()},
      {"https://user:pass@dmz.example.com", "URL must not hold a user name or password"},
      {"https://dmz.example.com/rc", "URL must not have a path"},
      {"https://dmz.example.com?x=1", "URL must not have a path"},
      {"https://dmz.example.com#x", "URL must not have a path"},
      {"https://dmz.example.com:0", "URL has an invalid port"},
      {"https://dmz.example.com:99999", "URL has an invalid port"},
      {"https://dmz.example.com:", "URL has an invalid port"},
      {"https://", "URL has an invalid host"},
      {"https://dmz_example.com", "URL has an invalid host"},
      {"https://[::1", "URL has an invalid host"},
      {"dmz.example.com:5572", "URL must look like"},
      {"", "URL is required"},
      {"https://dmz.example.com\n:5572", "URL must not contain spaces"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeURL(c.in);
    const std::string text = got ? *got : got.error().message;
    EXPECT_TRUE(text.starts_with(c.out)) << c.in << " -> " << text;
  }
}

TEST(WorkerChecks, CACertMustBePemCertificates) {
  testing::TestCA ca;
  EXPECT_TRUE(CheckCACert(""));
  EXPECT_TRUE(CheckCACert(ca.ca_pem));
  EXPECT_TRUE(CheckCACert(ca.ca_pem + "\n" + testing::ReadText(ca.cert) + "\n\n"));
  for (const std::string& bad :
       {std::string("hello"), ca.ca_pem.substr(0, ca.ca_pem.size() / 2),
        ca.ca_pem + "trailing words", testing::ReadText(ca.key),
        std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto st = CheckCACert(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message, HasSubstr("PEM certificates"));
  }
}

TEST(WorkerChecks, Records) {
  const auto good = [] {
    db::Worker w;
    w.Name = " dmz-1 ";
    w.URL = "https://dmz.example.com:5572/";
    w.User = "ferrix";
    w.Tags = {"dmz", "eu-1.a_b", "dmz"};
    w.LocalRoots = {"/srv/in", "/"};
    w.MaxRuns = 4;
    return w;
  };
  db::Worker w = good();
  ASSERT_TRUE(CheckWorker(w));
  EXPECT_EQ(w.Name, "dmz-1");
  EXPECT_EQ(w.URL, "https://dmz.example.com:5572");
  EXPECT_THAT(w.Tags, ::testing::ElementsAre("dmz", "eu-1.a_b"));

  struct Case {
    void (*bend)(db::Worker&);
    const char* error;
  };
  const Case cases[] = {
      {[](db::Worker& x) { x.Name = "  "; }, "Name is required"},
      {[](db::Worker& x) { x.Name = "a\nb"; }, "Name must be at most"},
      {[](db::Worker& x) { x.URL = "http://dmz.example.com"; }, kPlainHttpRefused.data()},
      {[](db::Worker& x) { x.User = "a:b"; }, "User must not contain"},
      {[](db::Worker& x) { x.Tags = {""}; }, "Tags must be words"},
      {[](db::Worker& x) { x.Tags = {"two words"}; }, "Tags must be words"},
      {[](db::Worker& x) { x.Tags = {"dmz,eu"}; }, "Tags must be words"},
      {[](db::Worker& x) { x.MaxRuns = 0; }, "MaxRuns must be from 1 to 64"},
      {[](db::Worker& x) { x.MaxRuns = 65; }, "MaxRuns must be from 1 to 64"},
      {[](db::Worker& x) { x.LocalRoots = {"srv/in"}; }, "LocalRoots must be absolute"},
      {[](db::Worker& x) { x.LocalRoots = {"/srv/../etc"}; }, "LocalRoots must be absolute"},
      {[](db::Worker& x) { x.LocalRoots = {""}; }, "LocalRoots must be absolute"},
      {[](db::Worker& x) { x.CACert = "not a cert"; }, "CACert must be"},
  };
  for (const Case& c : cases) {
    db::Worker bad = good();
    c.bend(bad);
    auto st = CheckWorker(bad);
    ASSERT_FALSE(st) << c.error;
    EXPECT_THAT(st.error().message, ::testing::StartsWith(c.error));
  }
  EXPECT_TRUE(CheckPassword("any thing at all"));
  EXPECT_FALSE(CheckPassword("line\nbreak"));
  EXPECT_FALSE(CheckPassword(std::string(2000, 'p')));
}

}  // namespace
}  // namespace ferrix::workers
