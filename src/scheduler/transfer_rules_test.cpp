#include "scheduler/transfer_rules.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scheduler/run_test_util.h"

namespace ferrix::scheduler {
namespace {

using ::testing::HasSubstr;
using namespace ::ferrix::scheduler::testing;
namespace fs = std::filesystem;

TEST(ResolvePathTest, FollowsLinksDotsAndMissingParts) {
  TempWorkDir dir;
  const std::string cwd = dir.path().string();
  fs::create_directories(dir.path() / "data/ferrix");
  fs::create_directories(dir.path() / "in");
  fs::create_symlink(dir.path() / "data", dir.path() / "in/link");
  fs::create_symlink("../data/ferrix/new", dir.path() / "in/dangling");
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"in", cwd + "/in"},
      {"", cwd},
      {".", cwd},
      {"in/../data/./ferrix", cwd + "/data/ferrix"},
      {"in/link/ferrix", cwd + "/data/ferrix"},
      {"in/link/../in", cwd + "/in"},  // ".." of the link's target, as the kernel does
      {"in/dangling/x", cwd + "/data/ferrix/new/x"},
      {"not/yet/../there", cwd + "/not/there"},
      {"/../..", "/"},
      {"/tmp//x/", "/tmp/x"},
  };
  for (const Case& c : cases) {
    auto got = ResolvePath(c.path, cwd);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto loop = ResolvePath("loop1/x", cwd);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message, HasSubstr("too many levels of symbolic links"));
}

TEST(CheckLocalPathTest, ServerDirectoriesAndRoots) {
  TempWorkDir dir;
  fs::create_directories(dir.path() / "data/ferrix/backups");
  fs::create_directories(dir.path() / "static");
  fs::create_directories(dir.path() / "transfers/in");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "data/ferrix", dir.path() / "transfers/in/loot");
  fs::create_directories(dir.path() / "elsewhere/a/b/c/d");
  fs::create_symlink(dir.path() / "elsewhere/a/b/c/d", dir.path() / "transfers/in/deep");
  TransferRules rules;
  rules.LocalRoots = {"transfers"};
  const std::string parent = dir.path().parent_path().string();
  struct Case {
    std::string path;
    bool admin_ok, user_ok;
    std::string why;
  } cases[] = {
      {"transfers/in", true, true, ""},
      {(dir.path() / "transfers/new/dir").string(), true, true, ""},
      {"elsewhere", true, false, "outside the local roots (transfers)"},
      {"/srv/in", true, false, "outside the local roots"},
      {"data/ferrix", false, false, "lies in the server's data directory"},
      {"data/ferrix/backups", false, false, "lies in the server's data directory"},
      {"./data/../data/ferrix/config.json", false, false, "data directory"},
      {"transfers/in/loot", false, false, "lies in the server's data directory"},
      {"transfers/in/loot/../../static/x", false, false, "static folder"},
      {"transfers/../transfers/in/loot/x", false, false, "data directory"},
      // The system's reading ("..") of the link's target) and the tool's (text
      // first) both count.
      {"transfers/in/loot/..", false, false, "holds the server's data directory"},
      {"transfers/in/deep/../../../data/ferrix", false, false, "is not allowed"},
      {"configs", false, false, "remote definitions folder"},
      {"static/loot", false, false, "lies in the server's static folder"},
      {"data", false, false, "holds the server's data directory"},
      {"", false, false, "holds the server's data directory"},
      {".", false, false, "holds"},
      {"/", false, false, "holds"},
      {parent, false, false, "holds"},
  };
  for (const Case& c : cases) {
    auto admin = CheckLocalPath(rules, "source path", c.path, true);
    auto user = CheckLocalPath(rules, "source path", c.path, false);
    EXPECT_EQ(bool(admin), c.admin_ok) << c.path << (admin ? "" : ": " + admin.error().message);
    EXPECT_EQ(bool(user), c.user_ok) << c.path << (user ? "" : ": " + user.error().message);
    if (!c.why.empty()) {
      EXPECT_THAT(user.error().message, HasSubstr(c.why)) << c.path;
      EXPECT_THAT(user.error().message, HasSubstr("source path \"" + c.path + "\""));
    }
  }
  // A data directory configured elsewhere moves the refusal with it.
  rules.ServerDirs = {"elsewhere", "elsewhere/backups"};
  EXPECT_FALSE(CheckLocalPath(rules, "p", "elsewhere/x", true));
  EXPECT_TRUE(CheckLocalPath(rules, "p", "data/ferrix/x", true));
  // No roots: the local kind is closed to non-administrators.
  rules.LocalRoots.clear();
  auto none = CheckLocalPath(rules, "destination path", "transfers/in", false);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message, HasSubstr("only to administrators"));
}

TEST(CheckRcloneFlagsTest, AllowListOnly) {
  struct Case {
    std::string flags;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"--retries 1 --low-level-retries 1 --contimeout 1s", ""},
      {"--bwlimit=1M --checksum -v --exclude *.tmp --include=*.csv", ""},
      {"--max-transfer -1 --retries=-1", ""},
      {"--checksum=false --fast-list", ""},
      {"--config=/tmp/x", "rclone flag --config is not allowed"},
      {"--retries 1 --password-command=/x/evil.sh",
       "rclone flag --password-command is not allowed"},
      {"--log-file /tmp/log", "--log-file is not allowed"},
      {"--cache-dir=/tmp", "--cache-dir is not allowed"},
      {"--rc", "--rc is not allowed"},
      {"--rc-addr=:5572", "--rc-addr is not allowed"},
      {"--exclude-from /etc/passwd", "--exclude-from is not allowed"},
      {"--files-from=/etc/passwd", "--files-from is not allowed"},
      {"--temp-dir /tmp", "--temp-dir is not allowed"},
      {"--ca-cert x", "--ca-cert is not allowed"},
      {"--dump headers", "--dump is not allowed"},
      {"--copy-links", "--copy-links is not allowed"},
      {"--log_file=/tmp/x", "--log_file is not allowed"},
      {"--sftp-set-modtime", "not on the list of transfer flags"},
      {"-L", "rclone flag -L is not allowed"},
      {"-vL", "rclone flag -vL is not allowed"},
      {"--", "rclone flag -- is not allowed"},
      {"--retries", "rclone flag --retries needs a value"},
      {"--exclude --config=/x", "its value \"--config=/x\" must not start with \"-\""},
      {"--exclude=-x", "must not start with \"-\""},
      {"--checksum /etc", "\"/etc\" follows --checksum, which takes no separate value"},
      {"--bwlimit  1M", "unexpected argument \"1M\""},
      {"extra", "unexpected argument \"extra\""},
      {"--checksum ", "an extra space makes an empty argument"},
      {" --checksum", "an extra space makes an empty argument"},
      {"--exclude a\nb", "control characters"},
  };
  for (const Case& c : cases) {
    auto st = CheckRcloneFlags(c.flags, {});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.flags << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.flags;
      EXPECT_THAT(st.error().message, HasSubstr(c.error)) << c.flags;
    }
  }
  // Administrators add flags, but never one of the refused families.
  const std::vector<std::string> extra = {"--sftp-set-modtime", "drive-chunk-size", "--log-file"};
  EXPECT_TRUE(CheckRcloneFlags("--sftp-set-modtime --drive-chunk-size=64M", extra));
  EXPECT_FALSE(CheckRcloneFlags("--drive-chunk-size 64M", extra));
  EXPECT_FALSE(CheckRcloneFlags("--log-file=/tmp/x", extra));
}

TEST(CheckFieldValuesTest, ValuesFitTheirKind) {
  auto sftp = [] {
    db::TransferConfig c;
    c.Name = "n";
    c.SourceType = "sftp";
    c.SourceHost = "files.example.test";
    c.SourcePort = 22;
    c.SourceUser = "u";
    c.DestinationType = "s3";
    c.DestRegion = "eu-west-1";
    c.DestEndpoint = "http://127.0.0.1:9000";
    return c;
  };
  EXPECT_TRUE(CheckFieldValues(sftp()));
  struct Case {
    std::function<void(db::TransferConfig&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.SourceHost = "127.0.0.1"; }, ""},
      {[](auto& c) { c.SourceHost = "[::1]"; }, ""},
      {[](auto& c) { c.SourcePort = 0; }, ""},
      {[](auto& c) { c.SourceUser = "user@example.com"; }, ""},
      {[](auto& c) { c.DestEndpoint = "https://s3.example.test/base"; }, ""},
      {[](auto& c) { c.SourceHost = "h\n[evil]\ntype = local"; }, "source host must not contain"},
      {[](auto& c) { c.SourcePassword = std::string("p\0w", 3); }, "source password must not"},
      {[](auto& c) { c.Name = "a\rb"; }, "name must not contain control"},
      {[](auto& c) { c.DestBucket = "b\xc2\x85x"; }, "destination bucket must not"},
      {[](auto& c) { c.SourceHost = "evil host"; }, "source host \"evil host\" is not a host"},
      {[](auto& c) { c.SourceHost = "a/b"; }, "is not a host"},
      {[](auto& c) { c.SourceHost = "u@h"; }, "is not a host"},
      {[](auto& c) { c.SourceHost = "--config=x"; }, "is not a host"},
      {[](auto& c) { c.SourcePort = 65536; }, "source port 65536 is out of range"},
      {[](auto& c) { c.SourcePort = -1; }, "out of range"},
      {[](auto& c) { c.SourceUser = "-oProxyCommand"; }, "source user"},
      {[](auto& c) { c.SourceKeyFile = "--password-command=/x"; }, "must not start with \"-\""},
      {[](auto& c) { c.SourceKeyFile = "~/.ssh/id_rsa"; }, "must not start with \"~\""},
      {[](auto& c) { c.SourceKeyFile = "${FERRIX}/k"; }, "or hold \"$\""},
      {[](auto& c) { c.DestRegion = "eu west"; }, "destination region"},
      {[](auto& c) { c.DestRegion = "EU-WEST-1"; }, "lower-case"},
      {[](auto& c) { c.DestEndpoint = "s3.example.test"; }, "not an http:// or https:// URL"},
      {[](auto& c) { c.DestEndpoint = "http://a b"; }, "not an http"},
      {[](auto& c) { c.DestEndpoint = "http://u@h"; }, "not an http"},
      {[](auto& c) { c.DestEndpoint = "http://h:99999"; }, "not an http"},
      {[](auto& c) {
         c.SourceType = "smb";
         c.SourceShare = "a/b";
       },
       "source share"},
      {[](auto& c) {
         c.SourceType = "smb";
         c.SourceDomain = "WORK GROUP";
       },
       "source domain"},
  };
  for (const Case& c : cases) {
    db::TransferConfig config = sftp();
    c.edit(config);
    auto st = CheckFieldValues(config);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_THAT(st.error().message, HasSubstr(c.error));
    }
  }
}

TEST(CheckTransferConfigTest, KindsDecideWhichPathsAreLocal) {
  TempWorkDir dir;
  TransferRules rules;
  db::TransferConfig c;
  c.SourceType = "sftp";
  c.SourcePath = "data/ferrix";  // a path on the remote host
  c.SourceHost = "h";
  c.DestinationType = "local";
  c.DestinationPath = "/srv/out";
  EXPECT_TRUE(CheckTransferConfig(rules, c, true));
  EXPECT_FALSE(CheckTransferConfig(rules, c, false));  // no roots
  // An unknown kind becomes a local remote: its path is local.
  c.SourceType = "LOCAL";
  EXPECT_FALSE(CheckTransferConfig(rules, c, true));
  c.SourceType = "local";
  c.SourcePath = "/srv/in";
  c.ArchiveEnabled = true;
  c.ArchivePath = "static/loot";
  EXPECT_FALSE(CheckTransferConfig(rules, c, true));
  c.ArchiveEnabled = false;  // not used, so not checked
  EXPECT_TRUE(CheckTransferConfig(rules, c, true));
  c.DestinationType = "sftp";
  c.DestHost = "h";
  c.DestKeyFile = "data/ferrix/config.json";
  auto key = CheckTransferConfig(rules, c, true);
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message, HasSubstr("destination key file"));
  // An uploaded key is the one path inside the data directory a
  // configuration may name, and only its own.
  c.ID = 7;
  c.DestKeyFile = ManagedKeyPath(rules, 7, false);
  EXPECT_EQ(c.DestKeyFile, "data/ferrix/keys/config_7_dest.key");
  EXPECT_TRUE(CheckTransferConfig(rules, c, true));
  c.DestKeyFile = ManagedKeyPath(rules, 8, false);
  EXPECT_FALSE(CheckTransferConfig(rules, c, true));
  c.DestKeyFile = ManagedKeyPath(rules, 7, true);
  EXPECT_FALSE(CheckTransferConfig(rules, c, true));
  c.DestKeyFile.clear();
  // Output names that climb out of a local destination are caught per file.
  c.DestinationType = "local";
  c.DestinationPath = "/srv/out";
  EXPECT_FALSE(CheckLocalDestinationFile(
      rules, c, "../../" + dir.path().string().substr(1) + "/data/ferrix/config.json", true));
  EXPECT_TRUE(CheckLocalDestinationFile(rules, c, "2025/a.txt", true));
}

TEST(PatternChecks, FilePatternsTheToolReads) {
  struct {
    std::string_view pattern, error;  // "" for accepted
  } cases[] = {
      {"*.csv", ""},
      {"", ""},  // the store's default
      {"*.{csv,txt}", ""},
      {"report[0-9].txt", ""},
      {"[]]x", ""},
      {"a\\[b", ""},
      {"*.{csv", "file pattern \"*.{csv\": \"{\" without its \"}\""},
      {"*.csv}", "file pattern \"*.csv}\": \"}\" without its \"{\""},
      {"{a,{b}}", "file pattern \"{a,{b}}\": \"{\" groups cannot be nested"},
      {"[abc", "file pattern \"[abc\": \"[\" without its \"]\""},
      {"a]", "file pattern \"a]\": \"]\" without its \"[\""},
      {"a\tb", "file pattern must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto st = CheckFilePattern(c.pattern);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.pattern;
  }
}

TEST(PatternChecks, OutputPatternsMakePlainNames) {
  struct {
    std::string_view pattern, error_part;  // "" for accepted
  } cases[] = {
      {"", ""},
      {"${filename}_${date:2006-01-02}${ext}", ""},
      {"fixed.txt", ""},
      {"${filename}${ext}.bak", ""},
      {"${name}.txt", "\"${name}\" is not a placeholder"},
      {"${date:}x", "\"${date:}\" is not a placeholder"},
      {"${filename", "\"${filename\" is not a placeholder"},
      {"${ext}", "makes an empty file name for \"report\""},
      {"${date:2006/01}/${filename}", "a name may not hold \"/\""},
      {"../${filename}", "a name may not hold \"/\""},
  };
  for (const auto& c : cases) {
    auto st = CheckOutputPattern(c.pattern);
    if (c.error_part.empty()) {
      EXPECT_TRUE(st) << c.pattern << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.pattern;
      EXPECT_THAT(st.error().message, HasSubstr(c.error_part)) << c.pattern;
    }
  }
}

TEST(FieldChecks, EachProblemByItsFieldAndSavedSecretsCount) {
  TransferRules rules;
  db::TransferConfig c;
  c.Name = "n";
  c.SourceType = "sftp", c.SourcePath = "in", c.SourcePort = 22;
  c.DestinationType = "s3", c.DestinationPath = "out", c.DestRegion = "r";
  c.DestAccessKey = "AK";
  c.OutputPattern = "${filename";
  std::vector<std::string> fields;
  for (const auto& p : CheckConfigFields(rules, c, true, {})) fields.push_back(p.field);
  EXPECT_EQ(fields, (std::vector<std::string>{"source_host", "source_user", "source_password",
                                              "dest_bucket", "dest_secret_key", "output_pattern"}));
  c.SourceHost = "h", c.SourceUser = "u", c.DestBucket = "b", c.OutputPattern = "";
  db::SavedSecrets saved;
  saved.source_password = saved.dest_secret_key = true;
  EXPECT_TRUE(CheckConfigFields(rules, c, true, saved).empty());
}

}  // namespace
}  // namespace ferrix::scheduler
