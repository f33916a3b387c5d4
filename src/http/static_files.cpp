#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "http/parse.h"
#include "http/router.h"
#include "http/util.h"

namespace ferrix::http {
namespace {

// Bounds the start-up walk of a tree someone filled by mistake.
constexpr size_t kMaxIndexed = 100'000;
constexpr std::string_view kFingerprints = "vendor/fingerprints.json";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Files up to this size are held in memory once read, up to kHeldTotal bytes
// in all: an answer then costs one stat instead of open, stat, read, close.
constexpr off_t kHeldFile = 32 << 10;
constexpr size_t kHeldTotal = 8 << 20;

std::atomic<bool> have_openat2{true};

// Opens rel below the root directory. The kernel keeps the walk beneath the
// root (links included), so a directory swapped for a link after indexing
// still cannot lead outside. O_NONBLOCK keeps a FIFO from hanging the open;
// regular files ignore it.
int OpenBeneath(int root_fd, const std::string& rel) {
  if (have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    have_openat2.store(false, std::memory_order_relaxed);
  }
  return ::openat(root_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

// A strong validator from what changes with the content: inode, size and
// modification time to the nanosecond.
std::string EtagOf(const struct stat& st) {
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                         static_cast<uint64_t>(st.st_mtim.tv_nsec));
}

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// Same inode, unchanged since st was taken: ctime moves with every write and
// every utimes, so equal times mean equal bytes once the file has settled
// (see Open).
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool HasCodingName(std::string_view rel) { return rel.ends_with(".gz") || rel.ends_with(".br"); }

}  // namespace

AcceptedEncodings ParseAcceptEncoding(std::string_view header) {
  AcceptedEncodings out;
  std::optional<bool> br, gzip, any;
  size_t i = 0;
  while (i <= header.size()) {
    size_t end = header.find(',', i);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = base::Trim(header.substr(i, end - i));
    i = end + 1;
    std::string_view name = item;
    bool allowed = true;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      name = base::Trim(item.substr(0, semi));
      std::string_view params = item.substr(semi + 1);
      if (size_t q = params.find("q="); q != std::string_view::npos) {
        std::string_view v = base::Trim(params.substr(q + 2));
        // q=0, q=0.0, q=0.000: refused; anything else counts.
        allowed = !(v.starts_with("0") && v.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (EqualsIgnoreCase(name, "br")) {
      br = allowed;
    } else if (EqualsIgnoreCase(name, "gzip") || EqualsIgnoreCase(name, "x-gzip")) {
      gzip = allowed;
    } else if (name == "*") {
      any = allowed;
    }
  }
  out.br = br.value_or(any.value_or(false));
  out.gzip = gzip.value_or(any.value_or(false));
  return out;
}

std::shared_ptr<StaticFiles> StaticFiles::Load(std::string dir) {
  std::shared_ptr<StaticFiles> files(new StaticFiles(std::move(dir)));
  files->Index();
  return files;
}

StaticFiles::StaticFiles(std::string dir) : dir_(std::move(dir)) {
  char buf[PATH_MAX];
  if (::realpath(dir_.c_str(), buf) != nullptr) {
    root_ = buf;
    root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
}

StaticFiles::~StaticFiles() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

size_t StaticFiles::IndexedCount() const {
  std::shared_lock lock(mu_);
  return index_.size();
}

// The real place of rel relative to the root, when it is a regular file
// inside the tree (the same rule as ResolveStaticPath).
std::optional<std::string> StaticFiles::Confined(std::string_view rel) const {
  if (root_.empty()) return std::nullopt;
  std::optional<std::string> real = ResolveStaticPath(root_, rel);
  if (!real) return std::nullopt;
  const std::string inside = root_ == "/" ? root_ : root_ + "/";
  return real->substr(inside.size());
}

void StaticFiles::Index() {
  if (root_fd_ < 0) return;
  // Names as requested, walked through the tree's own directory links; each
  // real directory once, so a link loop ends.
  std::set<std::string> seen_dirs;
  std::vector<std::string> pending = {""};
  std::unordered_map<std::string, Entry> index;
  while (!pending.empty() && index.size() < kMaxIndexed) {
    const std::string rel_dir = std::move(pending.back());
    pending.pop_back();
    const std::string path = rel_dir.empty() ? root_ : root_ + "/" + rel_dir;
    char real_buf[PATH_MAX];
    if (::realpath(path.c_str(), real_buf) == nullptr || !seen_dirs.insert(real_buf).second) {
      continue;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + e->d_name;
      struct stat st {};
      if (::stat((root_ + "/" + rel).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(rel);
      } else if (S_ISREG(st.st_mode)) {
        if (auto real = Confined(rel))
          index.emplace(rel, Entry{.real = std::move(*real), .gz = {}, .br = {}});
      }
    }
    ::closedir(d);
  }
  // Variants beside their files, then the fingerprinted names.
  for (auto& [rel, entry] : index) {
    if (HasCodingName(rel)) continue;
    if (auto it = index.find(rel + ".gz"); it != index.end()) entry.gz = it->second.real;
    if (auto it = index.find(rel + ".br"); it != index.end()) entry.br = it->second.real;
  }
  if (auto it = index.find(std::string(kFingerprints)); it != index.end()) {
    std::ifstream in(root_ + "/" + it->second.real);
    nlohmann::json names = nlohmann::json::parse(in, nullptr, false);
    if (names.is_object()) {
      for (const auto& [logical, hashed] : names.items()) {
        if (!hashed.is_string()) continue;
        auto target = index.find(hashed.get<std::string>());
        if (target == index.end()) continue;
        target->second.immutable = true;
        fingerprints_.emplace(logical, hashed.get<std::string>());
      }
    } else {
      FERRIX_LOG("static: {} is not a JSON object; no file is served as immutable", kFingerprints);
    }
  }
  std::unique_lock lock(mu_);
  index_ = std::move(index);
}

std::optional<StaticFiles::Entry> StaticFiles::Lookup(const std::string& rel) {
  {
    std::shared_lock lock(mu_);
    if (auto it = index_.find(rel); it != index_.end()) return it->second;
  }
  return Recheck(rel);
}

// A name the index does not hold (or no longer finds): checked as at start-up
// and kept when it is a file of the tree now.
std::optional<StaticFiles::Entry> StaticFiles::Recheck(const std::string& rel) {
  std::optional<std::string> real = Confined(rel);
  if (!real) {
    std::unique_lock lock(mu_);
    index_.erase(rel);
    return std::nullopt;
  }
  Entry entry{.real = std::move(*real), .gz = {}, .br = {}};
  if (!HasCodingName(rel)) {
    if (auto gz = Confined(rel + ".gz")) entry.gz = std::move(*gz);
    if (auto br = Confined(rel + ".br")) entry.br = std::move(*br);
  }
  std::unique_lock lock(mu_);
  if (auto it = index_.find(rel); it != index_.end()) entry.immutable = it->second.immutable;
  if (index_.size() < kMaxIndexed || index_.contains(rel)) index_[rel] = entry;
  return entry;
}

// Opens real (relative to the root) for an answer. A held file whose stat is
// unchanged is answered from memory: the same inode, which was opened beneath
// the root when it was read, so no walk outside the tree can reach it. False
// (errno set) when it cannot be opened; out.st is then unset.
bool StaticFiles::Open(const std::string& real, Opened& out) {
  std::shared_ptr<const std::string> held;
  struct stat held_st {};
  {
    std::shared_lock lock(held_mu_);
    if (auto it = held_.find(real); it != held_.end()) {
      held = it->second.bytes;
      held_st = it->second.st;
    }
  }
  if (held && ::fstatat(root_fd_, real.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(out.st, held_st)) {
    out.bytes = std::move(held);
    return true;
  }
  out.file = FileHandle(OpenBeneath(root_fd_, real));
  if (!out.file) return false;
  if (::fstat(out.file.fd(), &out.st) != 0) {
    out.file = FileHandle();
    return false;
  }
  if (!S_ISREG(out.st.st_mode) || out.st.st_size > kHeldFile) return true;
  // A file changed within the last second or two could change again with
  // the same times (they tick coarsely): held only once it has settled.
  const time_t now = std::time(nullptr);
  if (out.st.st_ctim.tv_sec + 1 >= now || out.st.st_mtim.tv_sec + 1 >= now) return true;
  // Read whole and kept only when the file did not change meanwhile.
  auto bytes = std::make_shared<std::string>(static_cast<size_t>(out.st.st_size), '\0');
  size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::pread(out.file.fd(), bytes->data() + done, bytes->size() - done,
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    done += static_cast<size_t>(n);
  }
  struct stat after {};
  if (::fstat(out.file.fd(), &after) != 0 || !SameFile(after, out.st)) return true;
  std::unique_lock lock(held_mu_);
  auto it = held_.find(real);
  if (it != held_.end()) {
    held_bytes_ -= it->second.bytes->size();
    held_.erase(it);
  }
  if (held_bytes_ + bytes->size() <= kHeldTotal) {
    held_bytes_ += bytes->size();
    held_.emplace(real, Held{out.st, bytes});
  }
  lock.unlock();
  out.file = FileHandle();
  out.bytes = std::move(bytes);
  return true;
}

void StaticFiles::Serve(Context& c, std::string_view rest) {
  auto not_found = [&c] { c.Data(404, "text/plain", "404 page not found"); };
  if (rest.find('\0') != std::string_view::npos) return not_found();
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  const std::string rel(rest);
  std::optional<Entry> entry = Lookup(rel);
  if (!entry) return not_found();
  Opened file;
  if (!Open(entry->real, file) && errno == ENOENT) {
    // Moved or replaced since it was indexed: look again once.
    entry = Recheck(rel);
    if (!entry) return not_found();
    Open(entry->real, file);
  }
  if ((!file.file && !file.bytes) || !S_ISREG(file.st.st_mode)) return not_found();
  struct stat& st = file.st;

  Context::FileFacts facts{.size = static_cast<uint64_t>(st.st_size),
                           .mtime = st.st_mtim.tv_sec,
                           .content_type = std::string(ContentTypeByExtension(rel))};
  if (!entry->gz.empty() || !entry->br.empty()) {
    c.SetHeader("Vary", "Accept-Encoding");
    const AcceptedEncodings accepted = ParseAcceptEncoding(c.Header("Accept-Encoding"));
    // A variant older than its file is left over from an earlier build.
    for (auto [ok, variant, coding] : {std::tuple{accepted.br, &entry->br, "br"},
                                       std::tuple{accepted.gzip, &entry->gz, "gzip"}}) {
      if (!ok || variant->empty()) continue;
      Opened packed;
      if (!Open(*variant, packed) || !S_ISREG(packed.st.st_mode) ||
          !Newer(packed.st.st_mtim, st.st_mtim)) {
        continue;
      }
      file = std::move(packed);
      facts.size = static_cast<uint64_t>(st.st_size);
      c.SetHeader("Content-Encoding", coding);
      break;
    }
  }
  facts.etag = EtagOf(st);
  facts.bytes = file.bytes;
  if (entry->immutable) c.SetHeader("Cache-Control", std::string(kImmutable));
  c.OpenedFile(std::move(file.file), facts);
}

}  // namespace ferrix::http
