#include "db/rclone_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"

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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory left open by an older version is closed.
  fs::permissions("configs", fs::perms(0755));
  // A second generation starts the file over; kinds that are not exact names
  // of a remote kind count as local, and the tool is never run for them.
  TransferConfig odd = LocalToLocal(7);
  odd.SourceType = "SFTP";
  odd.DestinationType = "";
  ASSERT_TRUE(GenerateRcloneConfig(odd));
  EXPECT_EQ(ReadFile("configs/config_7.conf"),
            "[source_7]\ntype = local\n\n[dest_7]\ntype = local\n");
  ASSERT_EQ(::stat("configs", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(Calls().empty());
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator("configs"), fs::directory_iterator()), 1);
}

// The real tool behind a wrapper that records each call's arguments.
class RealToolTest : public RcloneConfigTest {
 protected:
  void SetUp() override {
    RcloneConfigTest::SetUp();
    const fs::path wrapper = dir_ / "recording-rclone";
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << (dir_ / "calls").string()
                           << "'\nexec rclone \"$@\"\n";
    fs::permissions(wrapper, fs::perms(0755));
    tool_.emplace("RCLONE_PATH", wrapper.string());
  }
  std::vector<std::string> ToolCalls() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(dir_ / "calls");
    return lines;
  }
  // What the tool makes of a file: every remote with its options.
  static nlohmann::json Dump(const std::string& path) {
    base::ProcessResult r = base::RunCombined({"rclone", "config", "dump", "--config", path});
    EXPECT_TRUE(r.ok()) << r.output;
    return nlohmann::json::parse(r.output, nullptr, false);
  }
  static std::string Reveal(const std::string& obscured) {
    base::ProcessResult r = base::RunCombined({"rclone", "reveal", "--", obscured});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output.substr(0, r.output.find('\n'));
  }
  // The file with each obscured value checked against `passwords` (in order)
  // and replaced by "{P}".
  std::string WithPasswordsChecked(std::string text, const std::vector<std::string>& passwords) {
    size_t next = 0;
    for (size_t pos = 0; (pos = text.find("\npass = ", pos)) != std::string::npos;) {
      pos += 8;
      size_t end = text.find('\n', pos);
      const std::string obscured = text.substr(pos, end - pos);
      EXPECT_LT(next, passwords.size());
      if (next < passwords.size()) {
        EXPECT_EQ(Reveal(obscured), passwords[next]);
        EXPECT_NE(obscured, passwords[next]);
      }
      ++next;
      text.replace(pos, end - pos, "{P}");
    }
    EXPECT_EQ(next, passwords.size());
    return text;
  }
};

struct KindCase {
  const char* name;
  void (*fill)(TransferConfig&);  // fills the Source* fields
  std::string section;            // after the "[name]" line; "{P}" for an obscured value
  std::vector<std::string> passwords;
};

TEST_F(RealToolTest, SectionsOfEachKindAsTheToolWroteThem) {
  const std::vector<KindCase> cases = {
      {"sftp with password and key",
       [](TransferConfig& c) {
         c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 2222;
         c.SourcePassword = "p w", c.SourceKeyFile = "/k";
       },
       "type = sftp\nhost = h\nuser = u\nport = 2222\npass = {P}\nkey_file = /k\n",
       {"p w"}},
      {"sftp without password or key",
       [](TransferConfig& c) {
         c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
       },
       "type = sftp\nhost = h\nuser = u\nport = 22\n",
       {}},
      {"sftp password that looks obscured already",
       [](TransferConfig& c) {
         c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
         c.SourcePassword = "0123456789abcdef0123456789abcdef";
       },
       "type = sftp\nhost = h\nuser = u\nport = 22\npass = {P}\n",
       {"0123456789abcdef0123456789abcdef"}},
      {"ftp passive, port never written",
       [](TransferConfig& c) {
         c.SourceType = "ftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 2121;
         c.SourcePassiveMode = true;
       },
       "type = ftp\nhost = h\nuser = u\npass = {P}\npassive = true\n",
       {""}},
      {"ftp active",
       [](TransferConfig& c) {
         c.SourceType = "ftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePassword = "pw";
       },
       "type = ftp\nhost = h\nuser = u\npass = {P}\n",
       {"pw"}},
      {"smb with domain, share never written",
       [](TransferConfig& c) {
         c.SourceType = "smb", c.SourceHost = "h", c.SourceUser = "u", c.SourcePassword = "pw";
         c.SourceDomain = "WG", c.SourceShare = "share";
       },
       "type = smb\nhost = h\nuser = u\npass = {P}\ndomain = WG\n",
       {"pw"}},
      {"smb without domain",
       [](TransferConfig& c) { c.SourceType = "smb", c.SourceHost = "h"; },
       "type = smb\nhost = h\nuser = \npass = {P}\n",
       {""}},
      {"s3 with endpoint: a compatible server, path-style; bucket never written",
       [](TransferConfig& c) {
         c.SourceType = "s3", c.SourceAccessKey = "AK", c.SourceSecretKey = "SK";
         c.SourceRegion = "eu-west-1", c.SourceEndpoint = "http://e", c.SourceBucket = "b";
       },
       "type = s3\nprovider = Other\nenv_auth = false\naccess_key_id = AK\n"
       "secret_access_key = SK\nregion = eu-west-1\nendpoint = http://e\nforce_path_style = true\n",
       {}},
      {"s3 without endpoint",
       [](TransferConfig& c) { c.SourceType = "s3", c.SourceRegion = "r"; },
       "type = s3\nprovider = AWS\nenv_auth = false\naccess_key_id = \nsecret_access_key = \n"
       "region = r\n",
       {}},
      {"minio always writes its endpoint",
       [](TransferConfig& c) {
         c.SourceType = "minio", c.SourceAccessKey = "AK", c.SourceSecretKey = "SK";
         c.SourceRegion = "ignored";
       },
       "type = s3\nprovider = Minio\nenv_auth = false\naccess_key_id = AK\n"
       "secret_access_key = SK\nendpoint = \n",
       {}},
      {"b2",
       [](TransferConfig& c) {
         c.SourceType = "b2", c.SourceAccessKey = "acct", c.SourceSecretKey = "appkey";
       },
       "type = b2\naccount = acct\nkey = appkey\n",
       {}},
  };
  for (const KindCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransferConfig src;
    src.ID = 3;
    tc.fill(src);
    src.DestinationType = "local";
    ASSERT_TRUE(GenerateRcloneConfig(src));
    EXPECT_EQ(WithPasswordsChecked(ReadFile("configs/config_3.conf"), tc.passwords),
              "[source_3]\n" + tc.section + "\n[dest_3]\ntype = local\n");
    // The tool ran once per password, and saw neither it nor any other value.
    EXPECT_EQ(ToolCalls(), std::vector<std::string>(tc.passwords.size(), "obscure -"));
    EXPECT_TRUE(Dump("configs/config_3.conf").contains("source_3"));

    // The same side as destination: the Dest* fields and the dest_ name.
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
    EXPECT_EQ(WithPasswordsChecked(ReadFile("configs/config_3.conf"), tc.passwords),
              "[source_3]\ntype = local\n\n[dest_3]\n" + tc.section);
    EXPECT_EQ(ToolCalls().size(), tc.passwords.size());
  }
}

// Values the tool's reader would trim or unquote are quoted so that it reads
// back exactly what was given.
TEST_F(RealToolTest, AwkwardValuesReadBackExactly) {
  const std::vector<std::string> values = {" lead",   "trail ",         "\tboth\t",   "`ticks`",
                                           "`",       "\"\"\"x\"\"\"",  "\"q\"",      "'s'",
                                           "a = b",   "#not a comment", "; nor this", "[section]",
                                           "x\u00a0", "back\\",         "$HOME",      "caf\u00e9"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    TransferConfig c = LocalToLocal(8);
    c.SourceType = "sftp", c.SourceHost = v, c.SourceUser = v, c.SourcePort = 22;
    c.SourcePassword = v, c.SourceKeyFile = v;
    c.DestinationType = "s3", c.DestAccessKey = v, c.DestSecretKey = v, c.DestRegion = v;
    ASSERT_TRUE(GenerateRcloneConfig(c));
    nlohmann::json dump = Dump("configs/config_8.conf");
    EXPECT_EQ(dump["source_8"]["host"], v);
    EXPECT_EQ(dump["source_8"]["user"], v);
    EXPECT_EQ(dump["source_8"]["key_file"], v);
    EXPECT_EQ(Reveal(dump["source_8"]["pass"].get<std::string>()), v);
    EXPECT_EQ(dump["dest_8"]["access_key_id"], v);
    EXPECT_EQ(dump["dest_8"]["secret_access_key"], v);
    EXPECT_EQ(dump["dest_8"]["region"], v);
    EXPECT_EQ(dump.size(), 2u);
  }
}

TEST_F(RealToolTest, UnwritableValuesAreRefusedAndTheFileStays) {
  TransferConfig good = LocalToLocal(6);
  ASSERT_TRUE(GenerateRcloneConfig(good));
  const std::string before = ReadFile("configs/config_6.conf");
  struct Case {
    void (*spoil)(TransferConfig&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](TransferConfig& c) { c.SourceHost = "h\n[dest_6]\ntype = local"; },
       "failed to create source config: the value of host holds a line break or NUL character"},
      {[](TransferConfig& c) { c.SourcePassword = "Secret\rpass"; },
       "failed to create source config: the value of pass holds a line break or NUL character"},
      {[](TransferConfig& c) { c.SourceKeyFile = std::string("/k\0--config=x", 13); },
       "failed to create source config: the value of key_file holds a line break or NUL "
       "character"},
      {[](TransferConfig& c) { c.DestSecretKey = "Secret%(pass)s"; },
       "failed to create destination config: the value of secret_access_key holds "
       "\"%(...)s\", which the transfer tool would replace"},
      {[](TransferConfig& c) { c.DestAccessKey = "AK\n"; },
       "failed to create destination config: the value of access_key_id holds a line break or "
       "NUL character"},
  };
  for (const Case& tc : cases) {
    TransferConfig c = LocalToLocal(6);
    c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
    c.SourcePassword = "pw";
    c.DestinationType = "s3", c.DestAccessKey = "AK", c.DestSecretKey = "SK";
    tc.spoil(c);
    auto st = GenerateRcloneConfig(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, tc.error);
    EXPECT_THAT(st.error().message, Not(HasSubstr("Secret")));
    EXPECT_EQ(ReadFile("configs/config_6.conf"), before);
    auto checked = CheckRemoteValues(c);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, tc.error);
  }
  EXPECT_TRUE(ToolCalls().empty());
  // A password is written obscured: "%(...)s" in it is no reference.
  TransferConfig c = LocalToLocal(6);
  c.SourceType = "sftp", c.SourceHost = "h", c.SourcePassword = "p%(host)s";
  EXPECT_TRUE(CheckRemoteValues(c));
  ASSERT_TRUE(GenerateRcloneConfig(c));
  EXPECT_EQ(Reveal(Dump("configs/config_6.conf")["source_6"]["pass"].get<std::string>()),
            "p%(host)s");
}

TEST_F(RealToolTest, AnUpdateKeepsSavedSecretsOfTheSameKind) {
  TransferConfig c;
  c.ID = 2;
  c.SourceType = "sftp", c.SourceHost = "old", c.SourceUser = "u", c.SourcePort = 22;
  c.SourcePassword = "first-password";
  c.DestinationType = "s3", c.DestAccessKey = "AK", c.DestSecretKey = "first-secret";
  ASSERT_TRUE(GenerateRcloneConfig(c));
  const std::vector<RemoteSection> first = ReadRemoteFile("configs/config_2.conf");
  ASSERT_EQ(first.size(), 2u);
  ToolCalls();

  // Empty secrets, new host: the host changes, the secrets stay, the tool is not run.
  c.SourceHost = "new", c.SourcePassword = "", c.DestSecretKey = "";
  ASSERT_TRUE(GenerateRcloneConfig(c, EmptySecrets::kKeepSaved));
  nlohmann::json dump = Dump("configs/config_2.conf");
  EXPECT_EQ(dump["source_2"]["host"], "new");
  EXPECT_EQ(Reveal(dump["source_2"]["pass"].get<std::string>()), "first-password");
  EXPECT_EQ(dump["dest_2"]["secret_access_key"], "first-secret");
  EXPECT_TRUE(ToolCalls().empty());

  // A new secret replaces the saved one.
  c.SourcePassword = "second-password";
  ASSERT_TRUE(GenerateRcloneConfig(c, EmptySecrets::kKeepSaved));
  EXPECT_EQ(Reveal(Dump("configs/config_2.conf")["source_2"]["pass"].get<std::string>()),
            "second-password");

  // Another kind of remote, or a new configuration, starts without it.
  c.SourcePassword = "";
  c.SourceType = "ftp";
  c.DestinationType = "minio";
  ASSERT_TRUE(GenerateRcloneConfig(c, EmptySecrets::kKeepSaved));
  dump = Dump("configs/config_2.conf");
  EXPECT_EQ(Reveal(dump["source_2"]["pass"].get<std::string>()), "");
  EXPECT_EQ(dump["dest_2"]["secret_access_key"], "");
  c.SourceType = "sftp";
  c.DestinationType = "b2", c.DestSecretKey = "b2-key";
  ASSERT_TRUE(GenerateRcloneConfig(c));
  c.DestSecretKey = "";
  ASSERT_TRUE(GenerateRcloneConfig(c, EmptySecrets::kKeepSaved));
  dump = Dump("configs/config_2.conf");
  EXPECT_FALSE(dump["source_2"].contains("pass"));
  EXPECT_EQ(dump["dest_2"]["key"], "b2-key");
  ASSERT_TRUE(GenerateRcloneConfig(c));
  EXPECT_EQ(Dump("configs/config_2.conf")["dest_2"]["key"], "");
}

TEST_F(RealToolTest, AnEndpointKeepsTheS3SecretAndSavedSecretsSayWhatIsKept) {
  TransferConfig c;
  c.ID = 4;
  c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
  c.DestinationType = "s3", c.DestAccessKey = "AK", c.DestSecretKey = "saved-secret";
  EXPECT_FALSE(SavedSecretsOf(c).dest_secret_key);  // nothing saved yet
  ASSERT_TRUE(GenerateRcloneConfig(c));
  SavedSecrets saved = SavedSecretsOf(c);
  EXPECT_FALSE(saved.source_password);  // saved empty
  EXPECT_TRUE(saved.dest_secret_key);
  // A file written for the AWS provider keeps its secret when an endpoint
  // moves the kind to the generic provider.
  c.DestEndpoint = "http://127.0.0.1:9", c.DestSecretKey = "";
  EXPECT_TRUE(SavedSecretsOf(c).dest_secret_key);
  ASSERT_TRUE(GenerateRcloneConfig(c, EmptySecrets::kKeepSaved));
  nlohmann::json dump = Dump("configs/config_4.conf");
  EXPECT_EQ(dump["dest_4"]["provider"], "Other");
  EXPECT_EQ(dump["dest_4"]["secret_access_key"], "saved-secret");
  c.DestinationType = "minio";
  EXPECT_FALSE(SavedSecretsOf(c).dest_secret_key);
  c.ID = 0;
  EXPECT_FALSE(SavedSecretsOf(c).dest_secret_key);
}

TEST_F(RcloneConfigTest, ToolFailuresAreWrappedWithoutSecrets) {
  TransferConfig c;
  c.ID = 5;
  c.SourceType = "sftp", c.SourceHost = "h", c.SourceUser = "u", c.SourcePort = 22;
  c.SourcePassword = "Sup3rSecret";
  c.DestinationType = "ftp", c.DestPassword = "ftpSecret";

  // A failing step leaves the file as it was.
  fs::create_directories("configs");
  std::ofstream("configs/config_5.conf") << "[dest_5]\ntype = local\n";
  Rules("obscure -\t3\tbad value Sup3rSecret\\npass = Sup3rSecret\\n\n");
  auto st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create source config: rclone obscure: exit status 3\n"
            "Output: bad value ***\npass = ***\n");
  EXPECT_EQ(ReadFile("configs/config_5.conf"), "[dest_5]\ntype = local\n");

  // Whatever the tool says, only an obscured value is written.
  Rules("obscure -\t0\tstderr:{\"pass\": \"ftpSecret\"}\\n\n");
  c.SourceType = "local";
  st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create destination config: rclone obscure: unexpected output: "
            "{\"pass\": \"***\"}\n");
  EXPECT_EQ(ReadFile("configs/config_5.conf"), "[dest_5]\ntype = local\n");

  // Notices before the value are passed over.
  Rules("obscure -\t0\tNOTICE: something\\nAbCdEfGhIjKlMnOpQrStUv-_09\\n\n");
  ASSERT_TRUE(GenerateRcloneConfig(c));
  EXPECT_THAT(ReadFile("configs/config_5.conf"), HasSubstr("pass = AbCdEfGhIjKlMnOpQrStUv-_09\n"));
  for (const auto& call : Calls()) EXPECT_THAT(call, ElementsAreArray({"obscure", "-"}));
}

TEST_F(RcloneConfigTest, ToolPathComesFromTheEnvironmentOnEveryCall) {
  TransferConfig c;
  c.ID = 9;
  c.SourceType = "ftp", c.SourceHost = "h";
  c.DestinationType = "local";
  Rules("obscure -\t0\tAbCdEfGhIjKlMnOpQrStUv\\n\n");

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
            "failed to create source config: rclone obscure: exec: \"rclone\": executable file "
            "not found in $PATH\nOutput: ");
  ScopedEnv named("RCLONE_PATH", "/opt/none/rclone");
  st = GenerateRcloneConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to create source config: rclone obscure: fork/exec /opt/none/rclone: no such "
            "file or directory\nOutput: ");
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
            "failed to write remote definitions: replace configs/config_1.conf: is a directory");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator("configs"), fs::directory_iterator()), 1);
}

TEST_F(RcloneConfigTest, RemovingTakesTheFileAndTheKeysOfThatConfigurationOnly) {
  fs::create_directories("configs");
  fs::create_directories("keys");
  for (const char* f :
       {"configs/config_1.conf", "configs/.config_1.conf.Ab12Cd", "configs/config_12.conf",
        "configs/config_1.conf.bak", "keys/config_1_id_ed25519.key", "keys/config_1_b.key",
        "keys/config_12_a.key", "keys/config_1_a.txt", "keys/config_1_.key"}) {
    std::ofstream(f) << "x";
  }
  ASSERT_TRUE(RemoveRemoteDefinitions(1, "keys"));
  std::vector<std::string> left;
  for (const char* d : {"configs", "keys"}) {
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAreArray({"configs/config_1.conf.bak", "configs/config_12.conf",
                                      "keys/config_12_a.key", "keys/config_1_.key",
                                      "keys/config_1_a.txt"}));
  // Nothing to remove, no key folder: fine.
  EXPECT_TRUE(RemoveRemoteDefinitions(1, "no-such-folder"));
  EXPECT_TRUE(RemoveRemoteDefinitions(99, "keys"));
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

TEST(RedactSecretsTest, ShortSecretsOnlyAsTokensLongOnesAnywhere) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Case> cases = {
      // A one-letter secret leaves the words that hold the letter alone.
      {"directory not found", {"y"}, "directory not found"},
      {"Failed to copy: directory not found: r", {"r"}, "Failed to copy: directory not found: ***"},
      {"sftp://bob:r@127.0.0.1:22/ refused", {"r"}, "sftp://bob:***@127.0.0.1:22/ refused"},
      {"r", {"r"}, "***"},
      {"\"r\" rejected; 'r' too", {"r"}, "\"***\" rejected; '***' too"},
      {"r_x xr r1 ýr", {"r"}, "r_x xr r1 ýr"},
      // Edges that are not letters or digits bound themselves.
      {"tried p@ss!word", {"!"}, "tried p@ss***word"},
      {"code 42 and 421", {"42"}, "code *** and 421"},
      // A real secret in an error text of the tool.
      {"ERROR : s3: SignatureDoesNotMatch for key wJalrXUtnFEMI/K7MDENG (check the secret)",
       {"wJalrXUtnFEMI/K7MDENG"},
       "ERROR : s3: SignatureDoesNotMatch for key *** (check the secret)"},
      // Eight bytes or more: taken even inside other text.
      {"auth=hunter22secretXYZ;", {"hunter22secret"}, "auth=***XYZ;"},
      {"prefixS3cr3tV4lue", {"S3cr3tV4lue"}, "prefix***"},
      {"short7x inside ashort7x", {"short7x"}, "*** inside ashort7x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactSecrets(c.in, c.secrets), c.out) << c.in;
  }
}

TEST_F(RcloneConfigTest, SecretsOfRemoteFileReadsSecretOptions) {
  std::ofstream("defs.conf") << "[source_1]\ntype = sftp\npass = OBSC\nuser = u\n\n"
                                "[dest_1]\ntype = s3\nsecret_access_key = ` SK `\n"
                                "access_key_id = AK\n"
                                "[b]\naccount = acc\nkey = k\n";
  EXPECT_THAT(SecretsOfRemoteFile("defs.conf"), ElementsAreArray({"OBSC", " SK ", "acc", "k"}));
  EXPECT_TRUE(SecretsOfRemoteFile("missing.conf").empty());
}

}  // namespace
}  // namespace ferrix::db
