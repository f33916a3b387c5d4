/*
 * Pins down the password functions: the order of the strength rules and their exact messages,
 * whole-word matching against the common list, the moment a password expires, and bcrypt hashing
 * and comparison. The tests share no state and can run in any order. The bcrypt tests first check
 * hashes made by HashPassword, which differ on each call because of the salt, then fixed hash
 * strings that ComparePasswords must accept or refuse. Error messages are compared in full, so
 * rewording one breaks a test.
 */
#include "auth/password.h"

#include <set>

#include <gtest/gtest.h>

namespace ferrix::auth {
namespace {

// Rows that break several rules show which one answers: "Abcdef1" has 7 bytes and no special
// character, yet the length message must come back.
TEST(ValidatePassword, RulesInOrder) {
  struct Case {
    std::string_view password;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"Abcdef1", "password must be at least 8 characters long"},
      {"abc", "password must be at least 8 characters long"},  // length answers first
      {"Abcdefg1", "password must contain at least one special character"},
      {"Abcdefg1!", ""},
      {"abcdefg1", "password must contain at least one uppercase letter"},
      {"ABCDEFG1", "password must contain at least one lowercase letter"},
      {"Abcdefgh!", "password must contain at least one number"},
      {"Abcdefg1 ", ""},  // a space is special
      // Seven characters, eleven bytes: the two-byte letters are special.
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa9"
       "Aa1",
       ""},
      // Only ASCII letters count as upper- or lower-case.
      {"\xc3\x84"
       "bcdefg1!",
       "password must contain at least one uppercase letter"},
      {"\xc3\xa4"
       "BCDEFG1!",
       "password must contain at least one lowercase letter"},
      // A listed password with a capital, a digit and a mark appended is fine.
      {"Monkey1!", ""},
      {"Password1!", ""},
  };
  for (const Case& c : cases) {
    auto r = ValidatePassword(c.password, DefaultPasswordPolicy());
    if (c.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so r.error() is not
      // touched for an accepted password.
      EXPECT_TRUE(r.has_value()) << c.password << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.password;
      EXPECT_EQ(r.error().message, c.error) << c.password;
    }
  }

  // The minimum in the message must come from the policy passed in: "Abcdefg1!" has 9 bytes,
  // enough for the default of 8 but not for 12.
  PasswordPolicy loose = DefaultPasswordPolicy();
  loose.MinLength = 12;
  EXPECT_EQ(ValidatePassword("Abcdefg1!", loose).error().message,
            "password must be at least 12 characters long");
  // With length and character classes switched off, the common-password rule is the only one left
  // to answer; "MONKEY" also shows that it ignores case.
  loose = PasswordPolicy{.MinLength = 0, .DisallowCommon = true};
  EXPECT_EQ(ValidatePassword("MONKEY", loose).error().message,
            "password is too common or easily guessable");
  // The trailing space makes this a different string: the list is matched as a whole, without
  // trimming.
  EXPECT_TRUE(ValidatePassword("monkey ", loose).has_value());
  EXPECT_TRUE(ValidatePassword("", PasswordPolicy{}).has_value());
}

TEST(CommonPasswords, FitTheirDescriptionAndMatchWhole) {
  const auto list = CommonPasswords();
  EXPECT_EQ(list.size(), 36u);
  // A set drops duplicates, so an equal size proves that the entries are distinct.
  EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), 36u);
  for (std::string_view p : list) {
    EXPECT_GE(p.size(), 4u) << p;
    EXPECT_LE(p.size(), 9u) << p;
    for (char c : p) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << p;
    EXPECT_TRUE(isCommonPassword(p)) << p;
    // Under the policy in force an earlier rule already refuses each one.
    auto r = ValidatePassword(p, DefaultPasswordPolicy());
    // Stops the test here if the password was accepted, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_NE(r.error().message, "password is too common or easily guessable") << p;
  }
  EXPECT_TRUE(isCommonPassword("PassWord"));
  EXPECT_TRUE(
      isCommonPassword("Mon\xe2\x84\xaa"
                       "ey"));  // KELVIN SIGN lower-cases to "k"
  EXPECT_TRUE(isCommonPassword("Nimda"));
  EXPECT_FALSE(isCommonPassword("password!"));
  EXPECT_FALSE(isCommonPassword(" admin"));
  // An accented i is not folded to a plain one, and in the next case a stray invalid UTF-8 byte is
  // not dropped; either would turn the input into "admin".
  EXPECT_FALSE(isCommonPassword("adm\xc3\xadn"));
  EXPECT_FALSE(isCommonPassword("admin\xff"));
  EXPECT_FALSE(isCommonPassword(""));
}

TEST(IsPasswordExpired, NinetyDaysToTheSecond) {
  // The quarter second appears on both sides of the comparisons below, so the first one lands
  // exactly on last + 90 days. That instant is still valid; one second later is expired.
  const base::Time last = base::Time::LocalFromUnix(1700000000, 250'000'000);
  const int64_t ninety_days = 90LL * 24 * 60 * 60;
  const PasswordPolicy policy = DefaultPasswordPolicy();
  EXPECT_FALSE(IsPasswordExpired(last, policy,
                                 base::Time::LocalFromUnix(1700000000 + ninety_days, 250'000'000)));
  EXPECT_TRUE(IsPasswordExpired(last, policy,
                                base::Time::LocalFromUnix(1700000001 + ninety_days, 250'000'000)));
  EXPECT_FALSE(IsPasswordExpired(last, policy, last));
  PasswordPolicy never = policy;
  // Zero days switches expiry off, whatever the date of the last change.
  never.ExpirationDays = 0;
  EXPECT_FALSE(IsPasswordExpired(base::Time{}, never, base::Time::Now()));
  // The overload without a time reads the clock itself, so the change is put 90 days and one
  // second back. The product is computed in 64 bits: 7,776,000 s is 7.776e15 ns, far beyond a
  // 32-bit int.
  EXPECT_TRUE(IsPasswordExpired(
      base::Time::Now().AddNanos(-ninety_days * 1'000'000'000 - 1'000'000'000), policy));
  EXPECT_FALSE(IsPasswordExpired(base::Time::Now(), policy));
}

TEST(Bcrypt, RoundTripAtCostTen) {
  auto h1 = HashPassword("Correct horse 1!");
  auto h2 = HashPassword("Correct horse 1!");
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(h1->substr(0, 7), "$2a$10$");
  // 7 characters of prefix and cost, 22 of salt and 31 of hash make 60.
  EXPECT_EQ(h1->size(), 60u);
  EXPECT_NE(*h1, *h2);  // fresh salt each time
  EXPECT_TRUE(ComparePasswords(*h1, "Correct horse 1!"));
  EXPECT_TRUE(ComparePasswords(*h2, "Correct horse 1!"));
  EXPECT_FALSE(ComparePasswords(*h1, "Correct horse 1"));
  EXPECT_FALSE(ComparePasswords(*h1, ""));

  // An empty password is hashed like any other; refusing it is the job of ValidatePassword.
  auto empty = HashPassword("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(ComparePasswords(*empty, ""));
  EXPECT_FALSE(ComparePasswords(*empty, "x"));
}

TEST(Bcrypt, SeventyTwoBytesAtMost) {
  const std::string p72(72, 'x');
  auto h = HashPassword(p72);
  ASSERT_TRUE(h);
  EXPECT_TRUE(ComparePasswords(*h, p72));
  // bcrypt itself would ignore everything past 72 bytes and say yes.
  EXPECT_FALSE(ComparePasswords(*h, p72 + "y"));

  auto r = HashPassword(std::string(73, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bcrypt: password length exceeds 72 bytes");
  // The explicit length 5 keeps the zero byte and what follows it; without it the string would end
  // at "ab" and be hashed normally.
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)).has_value());
}

TEST(Bcrypt, ReadsHashesMadeElsewhere) {
  // Published vectors of another bcrypt implementation; the 8-bit password
  // gives the same hash under all three prefixes.
  const std::string high("\xff\xff\xa3");
  // These hashes have cost 5, not kBcryptCost: the cost has to be read from the hash itself. Bytes
  // above 0x7f also catch an implementation that sign-extends char.
  EXPECT_TRUE(
      ComparePasswords("$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high));
  EXPECT_TRUE(
      ComparePasswords("$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high));
  EXPECT_TRUE(
      ComparePasswords("$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", high));
  EXPECT_FALSE(
      ComparePasswords("$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff"));
  EXPECT_TRUE(
      ComparePasswords("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(
      ComparePasswords("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*"));
  // The vector of a password longer than 72 bytes: its first 72 bytes match,
  // the whole password is refused.
  const std::string long_pw =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
      "ignored";
  const std::string long_hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
  // Cutting at exactly 72 bytes shows that the limit is inclusive, and that the refusal below
  // comes from the length rather than from a wrong hash.
  EXPECT_TRUE(ComparePasswords(long_hash, long_pw.substr(0, 72)));
  EXPECT_FALSE(ComparePasswords(long_hash, long_pw));

  // Not bcrypt hashes of a kind we read.
  for (std::string_view bad : {
           "",
           "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
           "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3",
           "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e!",
           "$2b$99$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e",
           "$1$deadbeef$0Huu6KHrKLVWfqa4WljDE0",
       }) {
    // The password is the one that matches the well-formed hash, so the variants of it fail for
    // their form alone: an unread prefix, 59 or 61 characters instead of 60, or cost 99, above
    // bcrypt's maximum of 31.
    EXPECT_FALSE(ComparePasswords(bad, high)) << bad;
  }
}

}  // namespace
}  // namespace ferrix::auth
