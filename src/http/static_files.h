#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/context.h"

namespace ferrix::http {

// A static tree read once into an index: which names it serves, where each
// one really lies (symlinks resolved and confined to the tree when indexed),
// its precompressed variants ("name.gz", "name.br" beside it) and whether its
// name carries a content fingerprint. A name missing from the index is looked
// up again (same confinement), so files added later are served too. Answers
// never block: they suit the I/O threads.
class StaticFiles {
 public:
  // Indexes dir (which may be missing or empty). The asset step's
  // "vendor/fingerprints.json" (logical name -> fingerprinted name, both
  // relative to dir) marks the fingerprinted names, which are answered as
  // immutable.
  static std::shared_ptr<StaticFiles> Load(std::string dir);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Answers GET or HEAD of rest (decoded, relative to dir): the file or its
  // best variant for Accept-Encoding, with a strong ETag, Vary when variants
  // exist, and conditional requests and ranges as Context::File; 404 for
  // anything not served.
  void Serve(Context& c, std::string_view rest);

  // Logical name -> fingerprinted name, as the asset step wrote them.
  const std::map<std::string, std::string, std::less<>>& Fingerprints() const {
    return fingerprints_;
  }
  size_t IndexedCount() const;

  struct Entry {
    std::string real = {};  // relative to the root, links resolved
    std::string gz = {};    // variants, "" when none
    std::string br = {};
    bool immutable = false;
  };

  // A file opened for an answer: its stat, and its bytes when it is small
  // enough to be held in memory (file is then not open).
  struct Opened {
    FileHandle file = {};
    struct stat st = {};
    std::shared_ptr<const std::string> bytes = {};
  };

 private:
  explicit StaticFiles(std::string dir);
  void Index();
  std::optional<Entry> Lookup(const std::string& rel);
  std::optional<Entry> Recheck(const std::string& rel);
  std::optional<std::string> Confined(std::string_view rel) const;
  bool Open(const std::string& real, Opened& out);

  std::string dir_;
  std::string root_;  // dir_ resolved; "" when it did not exist
  int root_fd_ = -1;
  std::map<std::string, std::string, std::less<>> fingerprints_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> index_;
  // Small files' bytes by real place, with the stat they were read under.
  struct Held {
    struct stat st = {};
    std::shared_ptr<const std::string> bytes;
  };
  mutable std::shared_mutex held_mu_;
  std::unordered_map<std::string, Held> held_;
  size_t held_bytes_ = 0;
};

// The encodings an Accept-Encoding header accepts, of "br" and "gzip".
struct AcceptedEncodings {
  bool br = false;
  bool gzip = false;
};
AcceptedEncodings ParseAcceptEncoding(std::string_view header);

}  // namespace ferrix::http
