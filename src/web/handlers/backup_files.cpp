#include "web/handlers/backup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/layout.h"
#include "components/format.h"

namespace ferrix::web::handlers {
namespace {

constexpr std::string_view kBackupPattern = "ferrix_backup_*.db";
constexpr size_t kTimestampLength = 15;  // "20060102_150405"

// The system's text for errno, lower-cased the way Go's errors read.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

base::Error Errno(std::string_view op, const std::string& path) {
  return base::Error{fmt::format("{} {}: {}", op, path, ErrnoText(errno))};
}

// Names in dir that match the backup pattern; empty when dir cannot be read.
std::vector<std::string> MatchingNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  const std::string pattern(kBackupPattern);
  while (dirent* e = ::readdir(d)) {
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).lexically_normal().string();
}

std::string BackupTimestamp(const base::Time& t) {
  return base::FormatLayout(t, "20060102_150405");
}

BackupClock& CurrentBackupClock() {
  static BackupClock clock = [] { return base::Time::Now(); };
  return clock;
}

std::string BackupTimestampNow() { return BackupTimestamp(CurrentBackupClock()()); }

std::optional<base::Time> ParseBackupTimestamp(std::string_view text) {
  if (text.size() != kTimestampLength || text[8] != '_' || !AllDigits(text.substr(0, 8)) ||
      !AllDigits(text.substr(9))) {
    return std::nullopt;
  }
  const int year = Number(text.substr(0, 4)), month = Number(text.substr(4, 2)),
            day = Number(text.substr(6, 2)), hour = Number(text.substr(9, 2)),
            minute = Number(text.substr(11, 2)), second = Number(text.substr(13, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's own rule for that date
  return base::Time::LocalFromUnix(std::mktime(&tm));
}

base::Status copyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(Errno("open", source));
  const int out = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    base::Error e = Errno("open", destination);
    ::close(in);
    return std::unexpected(e);
  }
  auto fail = [&](base::Error e) -> base::Status {
    ::close(in);
    ::close(out);
    return std::unexpected(std::move(e));
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("read", source));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Errno("write", destination));
      }
      done += w;
    }
  }
  base::Status synced;
  if (::fsync(out) != 0) synced = std::unexpected(Errno("sync", destination));
  ::close(in);
  ::close(out);
  return synced;
}

base::Status RenameDurably(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Err("rename {} {}: {}", from, to, ErrnoText(errno));
  }
  std::string dir = std::filesystem::path(to).parent_path().string();
  if (dir.empty()) dir = ".";
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

std::vector<components::BackupFile> getBackupFiles(const std::string& backup_dir) {
  std::vector<components::BackupFile> files;
  for (const std::string& name : MatchingNames(backup_dir)) {
    struct stat st {};
    if (::stat(JoinPath(backup_dir, name).c_str(), &st) != 0) continue;
    files.push_back(components::BackupFile{
        .Name = name,
        .Size = components::FormatSizeText(static_cast<int64_t>(st.st_size)),
        .ModTime =
            base::Time::LocalFromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)),
    });
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const components::BackupFile& a, const components::BackupFile& b) {
                     return a.ModTime.After(b.ModTime);
                   });
  return files;
}

BackupInfo getBackupInfo(const std::string& backup_dir) {
  BackupInfo info;
  for (const std::string& name : MatchingNames(backup_dir)) {
    ++info.count;
    if (name.size() < kBackupPrefix.size() + kTimestampLength) continue;
    auto t =
        ParseBackupTimestamp(std::string_view(name).substr(kBackupPrefix.size(), kTimestampLength));
    if (t && (!info.latest || t->After(*info.latest))) info.latest = t;
  }
  return info;
}

CheckedBackupName CheckBackupName(const std::string& backup_dir, std::string_view name) {
  if (!name.starts_with(kBackupPrefix) || !name.ends_with(".db")) {
    return {BackupNameError::kInvalidFilename, ""};
  }
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return {BackupNameError::kInvalidPath, ""};
  }
  return {BackupNameError::kNone, JoinPath(backup_dir, name)};
}

}  // namespace ferrix::web::handlers
