#include "db/rclone_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrix::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path PeersDir() {
  if (const char* src = std::getenv("FERRIX_SOURCE_DIR")) return fs::path(src) / "tests/peers";
  return fs::path(__FILE__).parent_path() / "../../tests/peers";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Runs each test in a fresh working directory, with the fake tool as RCLONE_PATH.
class RcloneConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "ferrix-rclone-config-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "fake");
    fs::current_path(dir_);
    fake_ = fs::canonical(PeersDir() / "fake-rclone");
    tool_.emplace("RCLONE_PATH", fake_.string());
    fake_dir_.emplace("FAKE_RCLONE_DIR", (dir_ / "fake").string());
  }
  void TearDown() override {
    tool_.reset();
    fake_dir_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  void Rules(const std::string& rules) { std::ofstream(dir_ / "fake" / "rules") << rules; }

  // The fake tool's calls, each as its argument list.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(dir_ / "fake" / "calls"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      size_t start = 0;
      for (;;) {
        size_t sep = line.find('\x1f', start);
        args.push_back(line.substr(start, sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

  static TransferConfig LocalToLocal(uint64_t id) {
    TransferConfig c;
    c.ID = id;
    c.SourceType = "local";
    c.SourcePath = "/data/in";
    c.DestinationType = "local";
    c.DestinationPath = "/data/out";
    return c;
  }

  fs::path old_cwd_;
  fs::path dir_;
  fs::path fake_;
  std::optional<ScopedEnv> tool_;
  std::optional<ScopedEnv> fake_dir_;
};

TEST_F(RcloneConfigTest, PathOfTheDefinitionsFile) {
  TransferConfig c;
  c.ID = 7;
  EXPECT_EQ(GetConfigRclonePath(c), "configs/config_7.conf");
  c.ID = 1234567;
  EXPECT_EQ(GetConfigRclonePath(c), "configs/config_1234567.conf");
  EXPECT_FALSE(fs::exists("configs"));  // no file access
}

TEST_F(RcloneConfigTest, LocalToLocalWritesBothSectionsWithPrivateMode) {
  ASSERT_TRUE(GenerateRcloneConfig(LocalToLocal(7)));
  EXPECT_EQ(ReadFile("configs/config_7.conf"),
            "[source_7]\ntype = local\n\n[dest_7]\ntype = local\n");
  struct stat st {};
  ASSERT_EQ(::stat("configs/config_7.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("configs", &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  // A second generation starts the file over; kinds that are not exact names
  // of a remote kind count as local, and the tool is never run for them.
  TransferConfig odd = LocalToLocal(7);
  odd.SourceType = "SFTP";
  odd.DestinationType = "";
  ASSERT_TRUE(GenerateRcloneConfig(odd));
  EXPECT_EQ(ReadFile("configs/config_7.conf"),
            "[source_7]\ntype = local\n\n[dest_7]\ntype = local\n");
  EXPECT_TRUE(Calls().empty());
}

struct CommandCase {
  const char* name;
  void (*fill)(TransferConfig&);
  std::vector<std::string> source_args;  // after the tool path
};

TEST_F(RcloneConfigTest, CommandLinesOfEachKind) {
  const std::vector<std::string> tail = {"--non-interactive", "--config", "configs/config_3.conf",
                                         "--log-level",       "ERROR",    "--obscure"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> optional) {
    head.insert(head.end(), tail.begin(), tail.end());
    head.insert(head.end(), optional.begin(), optional.end());
    return head;
  };
  const std::vector<CommandCase> cases = {
      {"sftp with password and key",
       [](TransferConfig& c) {
         c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 2222;
         c.SourcePassword = "p w", c.SourceKeyFile = "/k";
       },
       with({"config", "create", "source_3", "sftp", "host", "h", "user", "u", "port", "2222"},
            {"pass", "p w", "key_file", "/k"})},
      {"sftp without password or key",
       [](TransferConfig& c) {
         c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
       },
       with({"config", "create", "source_3", "sftp", "host", "h", "user", "u", "port", "22"}, {})},
      {"ftp passive, port never passed",
       [](TransferConfig& c) {
         c.SourceType = "ftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 2121;
         c.SourcePassiveMode = true;
       },
       with({"config", "create", "source_3", "ftp", "host", "h", "user", "u", "pass", ""},
            {"passive", "true"})},
      {"ftp active",
       [](TransferConfig& c) {
         c.SourceType = "ftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePassword = "pw";
       },
       with({"config", "create", "source_3", "ftp", "host", "h", "user", "u", "pass", "pw"}, {})},
      {"smb with domain, share never passed",
       [](TransferConfig& c) {
         c.SourceType = "smb", c.SourceHost = "h", c.SourceUser = "u", c.SourcePassword = "pw";
         c.SourceDomain = "WG", c.SourceShare = "share";
       },
       with({"config", "create", "source_3", "smb", "host", "h", "user", "u", "pass", "pw"},
            {"domain", "WG"})},
      {"smb without domain", [](TransferConfig& c) { c.SourceType = "smb", c.SourceHost = "h"; },
       with({"config", "create", "source_3", "smb", "host", "h", "user", "", "pass", ""}, {})},
      {"s3 with endpoint, bucket never passed",
       [](TransferConfig& c) {
         c.SourceType = "s3", c.SourceAccessKey = "AK", c.SourceSecretKey = "SK";
         c.SourceRegion = "eu-west-1", c.SourceEndpoint = "http://e", c.SourceBucket = "b";
       },
       with({"config", "create", "source_3", "s3", "provider", "AWS", "env_auth", "false",
             "access_key_id", "AK", "secret_access_key", "SK", "region", "eu-west-1"},
            {"endpoint", "http://e"})},
      {"s3 without endpoint", [](TransferConfig& c) { c.SourceType = "s3", c.SourceRegion = "r"; },
       with({"config", "create", "source_3", "s3", "provider", "AWS", "env_auth", "false",
             "access_key_id", "", "secret_access_key", "", "region", "r"},
            {})},
      {"minio always passes its endpoint",
       [](TransferConfig& c) {
         c.SourceType = "minio", c.SourceAccessKey = "AK", c.SourceSecretKey = "SK";
         c.SourceRegion = "ignored";
       },
       with({"config", "create", "source_3", "s3", "provider", "Minio", "env_auth", "false",
             "access_key_id", "AK", "secret_access_key", "SK", "endpoint", ""},
            {})},
      {"b2",
       [](TransferConfig& c) {
         c.SourceType = "b2", c.SourceAccessKey = "acct", c.SourceSecretKey = "appkey";
       },
       with({"config", "create", "source_3", "b2", "account", "acct", "key", "appkey"}, {})},
  };
  for (const CommandCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir_ / "fake" / "calls");
    TransferConfig src;
    src.ID = 3;
    tc.fill(src);
    src.DestinationType = "local";
    ASSERT_TRUE(GenerateRcloneConfig(src));
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> expected = tc.source_args;
    expected.insert(expected.begin(), fake_.string());
    std::vector<std::string> got = calls[0];
    got.insert(got.begin(), fake_.string());
    EXPECT_THAT(got, ElementsAreArray(expected));

    // The same side as destination: the Dest* fields and the dest_ name.
    fs::remove_all(dir_ / "fake" / "calls");
    TransferConfig dst;
    dst.ID = 3;
    tc.fill(dst);
    dst.DestinationType = dst.SourceType, dst.DestHost = dst.SourceHost;
    dst.DestUser = dst.SourceUser, dst.DestPort = dst.SourcePort;
    dst.DestPassword = dst.SourcePassword, dst.DestKeyFile = dst.SourceKeyFile;
    dst.DestPassiveMode = dst.SourcePassiveMode, dst.DestDomain = dst.SourceDomain;
    dst.DestAccessKey = dst.SourceAccessKey, dst.DestSecretKey = dst.SourceSecretKey;
    dst.DestRegion = dst.SourceRegion, dst.DestEndpoint = dst.SourceEndpoint;
    dst.SourceType = "local";
    dst.SourceHost = "other", dst.SourcePassword = "other";
    ASSERT_TRUE(GenerateRcloneConfig(dst));
    calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    expected = tc.source_args;
    expected[2] = "dest_3";
    EXPECT_THAT(calls[0], ElementsAreArray(expected));
  }
}

TEST_F(RcloneConfigTest, ToolFailuresAreWrappedWithoutSecrets) {
  TransferConfig c;
  c.ID = 5;
  c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
  c.SourcePassword = "Sup3rSecret";
  c.DestinationType = "s3", c.DestAccessKey = "AKIA1", c.DestSecretKey = "s3cr3tKey";

  // A failing source step stops before the destination, whose section stays.
  fs::create_directories("configs");
  std::ofstream("configs/config_5.conf") << "[dest_5]\ntype = local\n";
  Rules("*source_5*\t3\tbad value Sup3rSecret\\npass = Sup3rSecret\\n\n");
  auto st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create source config: exit status 3\nOutput: bad value ***\npass = ***\n");
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(ReadFile("configs/config_5.conf"), "[dest_5]\ntype = local\n");

  Rules("*dest_5*\t1\tstderr:{\"secret_access_key\": \"s3cr3tKey\"} failed\\n\n");
  st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create destination config: exit status 1\n"
            "Output: {\"secret_access_key\": \"***\"} failed\n");
  EXPECT_THAT(st.error().message, Not(HasSubstr("s3cr3tKey")));
}

TEST_F(RcloneConfigTest, ToolPathComesFromTheEnvironmentOnEveryCall) {
  TransferConfig c;
  c.ID = 9;
  c.SourceType = "ftp", c.SourceHost = "h";
  c.DestinationType = "local";

  // Unset or empty: "rclone" through PATH, here the fake under that name.
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(fake_, dir_ / "bin" / "rclone");
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  {
    ScopedEnv tool("RCLONE_PATH", "");
    ASSERT_TRUE(GenerateRcloneConfig(c));
    ASSERT_EQ(Calls().size(), 1u);
  }
  {
    ScopedEnv tool("RCLONE_PATH", std::nullopt);
    ASSERT_TRUE(GenerateRcloneConfig(c));
    ASSERT_EQ(Calls().size(), 2u);
  }
  // No tool anywhere: the process error names the executable.
  ScopedEnv bare_path("PATH", "/nonexistent");
  ScopedEnv tool("RCLONE_PATH", std::nullopt);
  auto st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create source config: exec: \"rclone\": executable file not found in "
            "$PATH\nOutput: ");
  ScopedEnv named("RCLONE_PATH", "/opt/none/rclone");
  st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create source config: fork/exec /opt/none/rclone: no such file or "
            "directory\nOutput: ");
}

TEST_F(RcloneConfigTest, FileSystemErrors) {
  std::ofstream("configs") << "not a directory";
  auto st = GenerateRcloneConfig(LocalToLocal(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create configs directory: mkdir configs: not a directory");
  fs::remove("configs");

  fs::create_directories("configs/config_1.conf");
  st = GenerateRcloneConfig(LocalToLocal(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to write source config: open configs/config_1.conf: is a directory");

  TransferConfig c = LocalToLocal(1);
  c.SourceType = "sftp";
  st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to open config file: open configs/config_1.conf: is a directory");
}

// Kind pairs against the real tool: which sections survive a generation.
TEST_F(RcloneConfigTest, KindPairsWithTheRealTool) {
  ScopedEnv tool("RCLONE_PATH", std::nullopt);
  TransferConfig c;
  c.ID = 4;
  c.SourceType = "sftp", c.SourceHost = "127.0.0.1", c.SourceUser = "u", c.SourcePort = 2022;
  c.SourcePassword = "0123456789abcdef0123456789abcdef";
  c.DestinationType = "local";
  auto st = GenerateRcloneConfig(c);
  ASSERT_TRUE(st) << st.error().message;
  std::string text = ReadFile("configs/config_4.conf");
  EXPECT_EQ(text.find("[source_4]\ntype = sftp\n"), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 22), "[dest_4]\ntype = local\n");
  // The tool keeps what the file held; every generation appends another local
  // destination section.
  ASSERT_TRUE(GenerateRcloneConfig(c));
  text = ReadFile("configs/config_4.conf");
  EXPECT_NE(text.find("[source_4]\ntype = sftp\n"), std::string::npos) << text;
  size_t first = text.find("[dest_4]\ntype = local\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("[dest_4]\ntype = local\n", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 22), "[dest_4]\ntype = local\n");
  // The password is never stored as given (the tool obscures it, even one
  // that looks like an obscured value).
  EXPECT_THAT(text, Not(HasSubstr(c.SourcePassword)));

  // Local source, other destination: the local section first, then the tool's.
  c.SourceType = "local";
  c.DestinationType = "minio", c.DestAccessKey = "AK", c.DestSecretKey = "SK";
  c.DestEndpoint = "http://127.0.0.1:9";
  ASSERT_TRUE(GenerateRcloneConfig(c));
  text = ReadFile("configs/config_4.conf");
  EXPECT_EQ(text.find("[source_4]\ntype = local\n\n[dest_4]\ntype = s3\n"), 0u) << text;
  EXPECT_THAT(text, HasSubstr("provider = Minio"));

  // Both remote: both sections created or replaced in the same file.
  c.SourceType = "b2", c.SourceAccessKey = "acct", c.SourceSecretKey = "k";
  ASSERT_TRUE(GenerateRcloneConfig(c));
  text = ReadFile("configs/config_4.conf");
  EXPECT_THAT(text, HasSubstr("[source_4]\ntype = b2\n"));
  EXPECT_THAT(text, HasSubstr("[dest_4]\ntype = s3\n"));
  EXPECT_THAT(text, Not(HasSubstr("type = local")));
}

TEST(RedactSecretsTest, ValuesAndOptionForms) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"login failed for hunter2!", {"hunter2"}, "login failed for ***!"},
      {"abcabc ab", {"ab", "abcabc"}, "*** ***"},
      {"pass = obscured\nuser = bob\n", {}, "pass = ***\nuser = bob\n"},
      {"{\"key\": \"k1\", \"account\":\"a1\"}", {}, "{\"key\": \"***\", \"account\":\"***\"}"},
      {"secret_access_key=xyz other", {}, "secret_access_key=***"},
      {"access_key_id = AKIA\npassword: pw\n", {}, "access_key_id = AKIA\npassword: ***\n"},
      {"monkey: banana, passive = true", {}, "monkey: banana, passive = true"},
      {"no secrets here", {""}, "no secrets here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactSecrets(c.in, c.secrets), c.out) << c.in;
  }
}

TEST_F(RcloneConfigTest, SecretsOfRemoteFileReadsSecretOptions) {
  std::ofstream("defs.conf") << "[source_1]\ntype = sftp\npass = OBSC\nuser = u\n\n"
                                "[dest_1]\ntype = s3\nsecret_access_key = SK\naccess_key_id = AK\n"
                                "[b]\naccount = acc\nkey = k\n";
  EXPECT_THAT(SecretsOfRemoteFile("defs.conf"), ElementsAreArray({"OBSC", "SK", "acc", "k"}));
  EXPECT_TRUE(SecretsOfRemoteFile("missing.conf").empty());
}

}  // namespace
}  // namespace ferrix::db
