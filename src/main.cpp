// Ferrix start-up: a fixed sequence; any failure is one fatal line, exit 1.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/encoding.h"
#include "auth/password.h"
#include "auth/sign_in.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "base/version.h"
#include "components/layout.h"
#include "config/config.h"
#include "db/db.h"
#include "db/file_check.h"
#include "db/rclone_config.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"
#include "http/steps.h"
#include "scheduler/placement.h"
#include "scheduler/scheduler.h"
#include "web/handlers/audit.h"
#include "web/handlers/store_gate.h"
#include "web/web.h"
#include "workers/registry.h"
#include "workers/secret_box.h"

namespace {

using namespace ferrix;

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// A password that passes the default rules: letters of both cases, digits and
// specials, long enough that guessing is hopeless.
base::Result<std::string> GeneratePassword() {
  auto bytes = auth::RandomBytes(18);
  if (!bytes) return base::Err(bytes.error());
  return auth::Base64Encode(*bytes, auth::Base64Encoding::kRawUrl) + "aZ9!";
}

// Writes the generated password where only the server's own account can read it.
base::Status WritePasswordFile(const std::string& path, const std::string& password) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("open {}: {}", path, std::strerror(errno));
  std::string text = password + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) return base::Err("write {}: {}", path, std::strerror(errno));
  return {};
}

// FERRIX_SIGNIN_BACKOFF_MS sets the first closure after repeated failed
// sign-ins (2 s by default; it doubles from there up to 15 minutes).
auth::BackoffPolicy SignInBackoff() {
  auth::BackoffPolicy policy;
  const std::string ms = EnvOr("FERRIX_SIGNIN_BACKOFF_MS", "");
  if (ms.empty()) return policy;
  char* end = nullptr;
  const long long v = std::strtoll(ms.c_str(), &end, 10);
  if (end == ms.c_str() || *end != '\0' || v < 1 || v > 15 * 60 * 1000) {
    FERRIX_FATAL("FERRIX_SIGNIN_BACKOFF_MS must be a number of milliseconds from 1 to 900000");
  }
  policy.base = std::chrono::milliseconds(v);
  return policy;
}

void CreateFirstAdmin(db::DB& store, const config::Config& cfg) {
  auto count = store.CountUsers();
  if (count && *count != 0) return;  // an error of the count reads as zero
  FERRIX_LOG("No users found, creating default admin user");

  std::string email = EnvOr("FERRIX_ADMIN_EMAIL", "admin@localhost");
  std::string password = EnvOr("FERRIX_ADMIN_PASSWORD", "");
  std::string password_file;
  if (password.empty()) {
    auto generated = GeneratePassword();
    if (!generated) FERRIX_FATAL("Failed to hash password: {}", generated.error());
    password = *generated;
    password_file = (std::filesystem::path(cfg.DataDir) / "initial-admin-password").string();
  }

  auto hash = auth::HashPassword(password);
  if (!hash) FERRIX_FATAL("Failed to hash password: {}", hash.error());
  db::User admin;
  admin.Email = email;
  admin.PasswordHash = *hash;
  admin.IsAdmin = true;
  admin.LastPasswordChange = base::Time::Now();
  if (auto st = store.CreateUser(admin); !st) {
    FERRIX_FATAL("Failed to create admin user: {}", st.error());
  }
  if (!password_file.empty()) {
    if (auto st = WritePasswordFile(password_file, password); !st) {
      FERRIX_FATAL("Failed to create admin user: {}", st.error());
    }
    FERRIX_LOG("Initial password of {} written to {}", email, password_file);
  }
  FERRIX_LOG("Default admin user created successfully");
}

// A duration in milliseconds from the environment, for tests that cannot
// wait for the real limits; not a documented setting.
std::chrono::milliseconds MillisFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) FERRIX_FATAL("Invalid {}: \"{}\"", name, v);
  return std::chrono::milliseconds(n);
}

// Room for the connection limit and the store, logs and tool pipes beside
// it: many systems start a process with 1024 descriptors, and running out of
// them stops the server from accepting anyone.
void RaiseDescriptorLimit(int connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(std::max(connections, 0)) + 512;
  if (lim.rlim_max != RLIM_INFINITY) want = std::min(want, lim.rlim_max);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    FERRIX_LOG("Could not raise the open file limit to {}: {}", want, std::strerror(errno));
  }
}

http::ServerOptions ServerOptionsOf(const config::Config& cfg) {
  http::ServerOptions o;
  o.max_connections = cfg.MaxConnections;
  o.max_connections_per_client = cfg.MaxConnectionsPerClient;
  o.trusted_proxies = cfg.TrustedProxies;
  o.tls_cert_file = cfg.TLSCertFile;
  o.tls_key_file = cfg.TLSKeyFile;
  o.assume_secure = cfg.CookieSecure;
  o.header_timeout = MillisFromEnv("FERRIX_HTTP_HEADER_TIMEOUT_MS", o.header_timeout);
  return o;
}

// What the pages need and no more: scripts and styles from here only (no
// inline script or handler: app.js acts on data attributes), plus
// 'unsafe-eval' because Alpine evaluates its x-data and x-on expressions, and
// htmx its hx-on attributes, with the Function constructor. Nothing framed,
// forms post only here.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'none'";

// Older versions created these readable by all; what is inside them (store,
// backups, remote definitions) is then private whatever its own mode.
void RestrictDirectories(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (::chmod(dir.c_str(), 0700) != 0) {
      FERRIX_LOG("Warning: could not restrict directory {} to its owner: {}", dir,
                 base::ErrnoText(errno));
    } else {
      FERRIX_LOG("Restricted directory {} to its owner (mode 0700)", dir);
    }
  }
}

std::string RemoteDefinitionsDir() {
  return std::filesystem::path(db::GetConfigRclonePath(db::TransferConfig{}))
      .parent_path()
      .string();
}

// The data, backup and static directories, made and kept to the server's
// own account.
void PrepareDirectories(const config::Config& cfg) {
  for (const std::string& dir : {cfg.DataDir, cfg.BackupDir, std::string("static"),
                                 std::string("static/css"), std::string("static/js")}) {
    if (auto st = base::MkdirAll(dir, 0700); !st)
      FERRIX_FATAL("Failed to create directory {}: {}", dir, st.error());
  }
  RestrictDirectories({cfg.DataDir, cfg.BackupDir, RemoteDefinitionsDir()});
  FERRIX_LOG("Required directories created");
}

// The store, migrated, with its first administrator and no run left claiming
// to be under way.
std::shared_ptr<db::DB> OpenStore(const std::string& db_path, const config::Config& cfg) {
  auto store = db::Initialize(db_path);
  if (!store) FERRIX_FATAL("Failed to initialize database: {}", store.error());
  FERRIX_LOG("Database initialized successfully");

  CreateFirstAdmin(**store, cfg);

  // A run cut short by a previous process end can never finish; close it so
  // the history and the dashboard tell the truth.
  if (auto closed = (*store)->FailRunningJobHistories(base::Time::Now(),
                                                      "Server stopped while the job was running");
      closed && *closed > 0) {
    FERRIX_LOG("Marked {} interrupted job run(s) as failed", *closed);
  }
  return std::move(*store);
}

// The router-wide steps, in order, then the static files.
void UseServerSteps(http::Router& router, std::shared_ptr<web::handlers::StoreGate> gate) {
  if (base::JsonLogs()) {
    router.Use(http::JsonRequestLogger([](std::string_view line) { base::StdoutJson(line); }));
  } else {
    router.Use(http::RequestLogger([](std::string_view text) { base::StdoutWriteSoon(text); }));
  }
  router.Use(http::RequestMetrics());
  router.Use(http::Recovery());
  router.Use(http::SecurityHeaders({{"X-Frame-Options", "DENY"},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"X-XSS-Protection", "1; mode=block"},
                                    {"Content-Security-Policy", kContentSecurityPolicy}},
                                   {{"Strict-Transport-Security", "max-age=31536000"}}));
  // Requests wait here while a restore swaps the store.
  router.Use(web::handlers::GateStep(std::move(gate)));
  // Indexed once here; the page shell links the fingerprinted names it found.
  auto files = http::StaticFiles::Load("./static");
  components::SetAssetNames(files->Fingerprints());
  router.Static("/static", std::move(files));
  FERRIX_LOG("Static file serving configured");
}

// The server's settings, with the hashing pool and the descriptor limit they
// need set up.
http::ServerOptions PrepareServing(const config::Config& cfg) {
  FERRIX_LOG("Starting server on {}", cfg.ServerAddress);
  // bcrypt gets one slot per core and as many waiting; the handler pool keeps
  // threads beyond both, so pages and files go on while sign-ins queue.
  const auth::HashingLimits hashing = auth::DefaultHashingLimits();
  auth::SetHashingLimits(hashing);
  http::ServerOptions server_options = ServerOptionsOf(cfg);
  server_options.worker_threads =
      std::max(server_options.worker_threads, hashing.workers + hashing.queue + 8);
  RaiseDescriptorLimit(cfg.MaxConnections);
  return server_options;
}

// Tells the service manager how the start went when it asked to be told
// ($NOTIFY_SOCKET, Type=notify); nothing otherwise. A datagram is the whole
// protocol, so no library is needed for it.
void NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@') || std::strlen(path) < 2) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               addr_len) < 0) {
    FERRIX_LOG("Could not notify the service manager: {}", std::strerror(errno));
  }
  ::close(fd);
}

// The worker hosts: their key (made on the first start), the registry that
// polls them, and the placement every scheduler asks for a worker.
std::shared_ptr<workers::Registry> StartWorkers(const config::Config& cfg, db::DB& store,
                                                std::shared_ptr<workers::SecretBox>* box_out) {
  const std::string key_path = (std::filesystem::path(cfg.DataDir) / "worker.key").string();
  auto box = workers::SecretBox::Open(key_path);
  if (!box) FERRIX_FATAL("Failed to open the worker key: {}", box.error());
  auto registry = workers::Registry::New(
      *box, {std::chrono::seconds(cfg.WorkersPollSeconds), std::chrono::seconds(5)});
  if (auto st = registry->Load(store); !st) FERRIX_FATAL("{}", st.error());
  registry->Start();
  scheduler::SetServerPlacement(registry);
  *box_out = std::move(*box);
  return registry;
}

constexpr char kUsage[] =
    R"(Usage: ferrix [--config PATH] [--listen ADDR] [COMMAND]

Without a command, runs the server.

Options:
  --config PATH   read the configuration from PATH instead of data/ferrix/config.json
  --listen ADDR   listen on ADDR (host:port or :port) instead of server_address
  --version       print the version and exit
  --help          print this help and exit

Commands (the server may be running or stopped):
  user reset-password EMAIL   give the account a one-time password (printed), unlock it
                              and make it choose a new password at its next sign-in
  user create-admin EMAIL     create an administrator with a one-time password (printed)
  backup PATH                 write a consistent copy of the database to PATH
  check                       validate the configuration and check the database
)";

struct Options {
  std::string config_path;  // empty: data/ferrix/config.json
  std::string listen;       // empty: server_address
  std::vector<std::string> command;
};

// Exits with 2 and the usage on a malformed command line.
Options ParseOptions(int argc, char** argv) {
  Options o;
  auto usage_error = [](const std::string& text) {
    std::cerr << "ferrix: " << text << "\n\n" << kUsage;
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::string {
      const std::string prefix = std::string(name) + "=";
      if (arg.starts_with(prefix)) return std::string(arg.substr(prefix.size()));
      if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", name));
      return argv[++i];
    };
    if (!o.command.empty()) {
      o.command.emplace_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "ferrix " << base::Version() << "\n";
      std::exit(0);
    } else if (arg == "--config" || arg.starts_with("--config=")) {
      o.config_path = value("--config");
      if (o.config_path.empty()) usage_error("--config needs a path");
    } else if (arg == "--listen" || arg.starts_with("--listen=")) {
      o.listen = value("--listen");
      if (o.listen.empty()) usage_error("--listen needs an address");
    } else if (arg.starts_with("-")) {
      usage_error(fmt::format("unknown option {}", arg));
    } else {
      o.command.emplace_back(arg);
    }
  }
  if (o.command.empty()) return o;
  const auto& c = o.command;
  const bool known =
      (c[0] == "user" && c.size() == 3 && (c[1] == "reset-password" || c[1] == "create-admin")) ||
      (c[0] == "backup" && c.size() == 2) || (c[0] == "check" && c.size() == 1);
  if (!known) usage_error(fmt::format("unknown command or wrong arguments: {}", fmt::join(c, " ")));
  return o;
}

std::shared_ptr<config::Config> LoadConfig(const Options& o) {
  auto cfg = o.config_path.empty() ? config::Load() : config::LoadFile(o.config_path);
  if (!cfg) FERRIX_FATAL("Failed to load configuration: {}", cfg.error());
  if (!o.listen.empty()) (*cfg)->ServerAddress = o.listen;
  return *cfg;
}

std::string StorePath(const config::Config& cfg) {
  return (std::filesystem::path(cfg.DataDir) / "ferrix.db").string();
}

// What the command line leaves in the audit log.
const web::handlers::audit::Actor kCommandLine{0, "", "command line"};

// A one-time password for an account: set, unlocked, every session and reset
// link ended, and a change due at the next sign-in.
int GiveOneTimePassword(db::DB& store, db::User user, bool create) {
  auto password = GeneratePassword();
  if (!password) FERRIX_FATAL("Failed to generate a password: {}", password.error());
  auto hash = auth::HashPassword(*password);
  if (!hash) FERRIX_FATAL("Failed to hash password: {}", hash.error());
  user.PasswordHash = *hash;
  user.LastPasswordChange = base::Time::Now();
  user.MustChangePassword = true;
  if (create) {
    user.IsAdmin = true;
    if (auto st = store.CreateUser(user); !st)
      FERRIX_FATAL("Failed to create user: {}", st.error());
  } else {
    if (auto st = store.SaveUser(user); !st) FERRIX_FATAL("Failed to update user: {}", st.error());
    if (auto st = store.ClearFailedLogins(user.ID); !st) {
      FERRIX_FATAL("Failed to unlock user: {}", st.error());
    }
    if (auto st = store.InvalidatePasswordResetTokens(user.ID); !st) {
      FERRIX_FATAL("Failed to end reset links: {}", st.error());
    }
    if (auto v = store.BumpTokenVersion(user.ID); !v) {
      FERRIX_FATAL("Failed to end sessions: {}", v.error());
    }
  }
  web::handlers::audit::Write(store, kCommandLine, create ? "user.create" : "password.reset",
                              {"user", std::to_string(user.ID)},
                              {{"email", user.Email}, {"via", "command line"}});
  std::cout << "One-time password for " << user.Email << ": " << *password << "\n"
            << "It must be changed at the next sign-in.\n";
  return 0;
}

int RunCommand(const Options& o) {
  const auto& c = o.command;
  auto cfg = LoadConfig(o);
  const std::string db_path = StorePath(*cfg);
  if (c[0] == "check") {
    std::cout << "configuration: ok\n";
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) {
      std::cout << "store " << db_path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    if (auto ok = db::CheckDatabaseFile(db_path); !ok) {
      std::cout << "store " << db_path << ": " << ok.error().message << "\n";
      return 1;
    }
    std::cout << "store " << db_path << ": ok\n";
    return 0;
  }
  auto store = db::Initialize(db_path);
  if (!store) FERRIX_FATAL("Failed to initialize database: {}", store.error());
  if (c[0] == "backup") {
    const std::string& target = c[1];
    if (std::filesystem::exists(target)) FERRIX_FATAL("{} exists already", target);
    if (auto st = (*store)->BackupTo(target); !st) FERRIX_FATAL("Backup failed: {}", st.error());
    web::handlers::audit::Write(**store, kCommandLine, "backup.create", {"backup", target},
                                {{"via", "command line"}});
    std::cout << "Database backed up to " << target << "\n";
    return 0;
  }
  const std::string& email = c[2];
  auto user = (*store)->GetUserByEmail(email);
  if (c[1] == "create-admin") {
    if (user) FERRIX_FATAL("An account {} exists already; use user reset-password", email);
    if (!user.error().Is(base::ErrorCode::kNotFound)) FERRIX_FATAL("{}", user.error());
    db::User admin;
    admin.Email = email;
    return GiveOneTimePassword(**store, admin, true);
  }
  if (!user) {
    FERRIX_FATAL("{}", user.error().Is(base::ErrorCode::kNotFound)
                           ? fmt::format("No account {}", email)
                           : user.error().message);
  }
  return GiveOneTimePassword(**store, *user, false);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // Everything the server writes (store, backups, exports, remote
  // definitions) is for its own account only; what the tool delivers is not
  // the server's and keeps the mask the server was started with.
  base::SetChildUmask(::umask(077));
  // A client that hangs up during a send from the page cache (sendfile has no
  // MSG_NOSIGNAL) must give that connection an error, not end the process.
  // Children get every signal's default back before they start.
  std::signal(SIGPIPE, SIG_IGN);
  if (!options.command.empty()) return RunCommand(options);

  std::shared_ptr<config::Config> cfg = LoadConfig(options);
  base::SetJsonLogs(cfg->LogFormat == "json");
  FERRIX_LOG("Starting Ferrix server...");
  FERRIX_LOG("Configuration loaded successfully");
  PrepareDirectories(*cfg);

  const std::string db_path = StorePath(*cfg);
  std::shared_ptr<db::DB> store = OpenStore(db_path, *cfg);

  scheduler::ServerRunAdmission()->SetLimit(cfg->Transfer.MaxConcurrentRuns);
  std::shared_ptr<workers::SecretBox> worker_keys;
  auto registry = StartWorkers(*cfg, *store, &worker_keys);
  auto sched = scheduler::New(store, scheduler::RulesFromConfig(*cfg));
  FERRIX_LOG("Scheduler initialized successfully");

  http::Router router;
  auto gate = std::make_shared<web::handlers::StoreGate>();
  UseServerSteps(router, gate);

  // The handler set holds the only references: a restore replaces both, and
  // waits for the old scheduler to be released by the runs still using it.
  auto handler = web::NewHandler(std::move(store), std::move(sched), cfg->JWTSecret, db_path,
                                 cfg->BackupDir, cfg);
  if (!handler) FERRIX_FATAL("Failed to initialize web handlers: {}", handler.error());
  handler->handlers->Gate = gate;
  handler->handlers->Workers = registry;
  handler->handlers->WorkerKeys = worker_keys;
  handler->handlers->SignIns = std::make_shared<auth::SignInGuard>(SignInBackoff());
  handler->InitializeRoutes(router);
  handler->handlers->StartAuditPruning();
  FERRIX_LOG("Web handlers initialized successfully");

  http::Server server(router, PrepareServing(*cfg));
  if (auto st = server.Listen(cfg->ServerAddress); !st) {
    FERRIX_FATAL("Failed to start server: {}", st.error());
  }
  if (server.Tls()) {
    server.ReloadTlsOnSignal(SIGHUP);
    FERRIX_LOG("TLS enabled with {} (SIGHUP reloads it)", cfg->TLSCertFile);
  }
  NotifyServiceManager("READY=1\nSTATUS=Serving");
  if (auto st = server.Serve(); !st) FERRIX_FATAL("Failed to start server: {}", st.error());
  NotifyServiceManager("STOPPING=1");

  handler->handlers->Scheduler->Stop();
  registry->Stop();
  scheduler::SetServerPlacement(nullptr);
  (void)handler->handlers->DB->Close();
  return 0;
}
