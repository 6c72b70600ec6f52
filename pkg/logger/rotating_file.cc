/*
 * Appends log records to one file and moves it aside under a time-stamped name once a record would
 * push it past the size limit. Write opens the file on first use, rotates when needed, then
 * writes; OpenNew does the renaming and creating for both a first open and a rotation. mu_ guards
 * the descriptor and its size. Old backups are deleted on a separate thread, driven by two
 * counters under cleanup_mu_. Write can take cleanup_mu_ while holding mu_, so code must not lock
 * them the other way round.
 */
#include "pkg/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "common/core/text.h"
#include "common/core/time.h"
#include "pkg/logger/logger.h"

namespace ostrel::logger {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMb = 100;
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;
// "2006-01-02T15-04-05.000": colons would be awkward in file names.
constexpr size_t kBackupTimeLen = 23;

// "<op> <path>: <why>", the why in lower case as the agent's other I/O
// errors read ("open x: no such file or directory").
Status ErrnoStatus(std::string_view prefix, std::string_view op, std::string_view path, int err) {
  std::string text(prefix);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Status::Error(std::move(text));
}

// Creates `dir` and its missing parents.
Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return ErrnoStatus("", "mkdir", dir, ENOTDIR);
  }
  // Starts at 1 so that a leading slash does not give an empty name. For /var/log/x the steps are
  // /var, /var/log and /var/log/x; those that exist answer EEXIST and are passed over.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), kDirMode) == 0) {
      // Only directories made here get the promised mode, whatever the umask.
      (void)::chmod(part.c_str(), kDirMode);
    } else if (errno != EEXIST) {
      return ErrnoStatus("", "mkdir", part, errno);
    }
  }
  return Status::Ok();
}

bool ReadNumber(std::string_view s, size_t pos, size_t width, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads the rotation time written by BackupName; false when `s` is not one.
bool ParseBackupTime(std::string_view s, bool local, std::chrono::system_clock::time_point& out) {
  // The length check comes first because kShape and ReadNumber are indexed below without a bound
  // of their own.
  if (s.size() != kBackupTimeLen) return false;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] != 'd' && s[i] != kShape[i]) return false;
  }
  int year, mon, day, hour, min, sec, ms;
  if (!ReadNumber(s, 0, 4, year) || !ReadNumber(s, 5, 2, mon) || !ReadNumber(s, 8, 2, day) ||
      !ReadNumber(s, 11, 2, hour) || !ReadNumber(s, 14, 2, min) || !ReadNumber(s, 17, 2, sec) ||
      !ReadNumber(s, 20, 3, ms)) {
    return false;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime work out whether summer time applied at that local time.
  tm.tm_isdst = -1;
  const time_t secs = local ? std::mktime(&tm) : ::timegm(&tm);
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

// The pieces of a log path: "/var/log/agent.log" is in "/var/log", named
// "agent" with the extension ".log".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExtOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: /etc/log.d/agent has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string StemOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.size() - ExtOf(base).size());
}

}  // namespace

// The size limit is capped before the multiplication, so a huge setting cannot overflow int64_t;
// zero or less means 100 MB, or 104857600 bytes. dir_, stem_ and ext_ are derived from path_,
// which must therefore stay declared before them.
RotatingFile::RotatingFile(RotatingFileOptions options, const Clock& clock)
    : clock_(clock),
      path_(options.path.empty() ? std::string(kDefaultLogFile) : std::move(options.path)),
      dir_(DirOf(path_)),
      stem_(StemOf(path_)),
      ext_(ExtOf(path_)),
      max_bytes_(std::min(options.max_size_mb > 0 ? options.max_size_mb : kDefaultMaxSizeMb,
                          std::numeric_limits<int64_t>::max() / kMegabyte) *
                 kMegabyte),
      max_backups_(options.max_backups),
      max_age_days_(options.max_age_days),
      local_time_(options.local_time) {}

// stopping_ is set under the lock so that the clean-up thread cannot miss it between its test and
// its wait. The join happens with no lock held, as the loop has to take cleanup_mu_ again to
// finish; a scan already running is waited for.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  std::lock_guard lock(mu_);
  CloseLocked();
}

Status RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(record.size());
  // Checked before anything is opened or rotated, so an oversized record leaves the current file
  // alone. A record of exactly max_bytes_ still passes.
  if (len > max_bytes_) {
    return Status::Error("write length " + std::to_string(len) + " exceeds maximum file size " +
                         std::to_string(max_bytes_));
  }
  if (fd_ < 0) {
    Status s = OpenExistingOrNew(record.size());
    if (!s.ok()) return s;
  }
  // With a limit of 1048576, a size_ of 700000 and a record of 400000 the sum is 1100000, so the
  // record starts a new file instead of being split.
  if (size_ + len > max_bytes_) {
    Status s = RotateLocked();
    if (!s.ok()) return s;
  }
  // One call for the whole record; the loop only runs again after an
  // interrupted or short write, where finishing the record beats losing half.
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("", "write", path_, errno);
    }
    size_ += n;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestCleanup();
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    // ENOTDIR: a file stands where a directory should; OpenNew says which.
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    return ErrnoStatus("error getting log file info: ", "stat", path_, errno);
  }
  if (st.st_size + static_cast<int64_t>(write_len) > max_bytes_) return RotateLocked();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file we cannot reopen is moved aside rather than losing the record.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  // Content the file already had counts toward the limit.
  size_ = st.st_size;
  return Status::Ok();
}

// Expects no open descriptor, since fd_ is overwritten at the end. A file found at path_ is first
// renamed to a backup, and its mode and, where possible, its owner carry over to the new one. old
// is only filled when that file existed, which is what replaced records.
Status RotatingFile::OpenNew() {
  if (Status s = MakeDirs(dir_); !s.ok()) {
    return Status::Error("can't make directories for new logfile: " + s.message());
  }
  mode_t mode = kFileMode;
  bool replaced = false;
  struct stat old;
  if (::stat(path_.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    replaced = true;
    const std::string backup = BackupName(clock_.Now());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return ErrnoStatus("can't rename log file: ", "rename", path_, errno);
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoStatus("can't open new logfile: ", "open", path_, errno);
  // The umask must not narrow the promised mode. Keeping the old owner only
  // works with privileges; without them the file stays ours, which is fine.
  (void)::fchmod(fd, mode);
  if (replaced && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return Status::Ok();
}

// If OpenNew fails after the close, fd_ stays -1 and the next Write starts over with
// OpenExistingOrNew. Clean-up is requested only once the new backup is in place, so the scan
// counts it.
Status RotatingFile::RotateLocked() {
  CloseLocked();
  Status s = OpenNew();
  if (!s.ok()) return s;
  RequestCleanup();
  return Status::Ok();
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

// /var/log/agent.log rotated at 10:20:30.123 on 5 January 2024 becomes
// /var/log/agent-2024-01-05T10-20-30.123.log. ParseBackupTime reads this form back, so the two
// have to change together and use the same local_time_.
std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  const std::string stamp =
      FormatFileNameTime(local_time_ ? Time::LocalFromSystem(t) : Time::FromSystem(t, 0));
  std::string name = dir_;
  if (name.back() != '/') name += '/';
  name.append(stem_).append("-").append(stamp).append(ext_);
  return name;
}

void RotatingFile::RequestCleanup() {
  // Without either limit nothing is deleted, so the thread is not even started.
  if (max_backups_ <= 0 && max_age_days_ <= 0) return;
  std::lock_guard lock(cleanup_mu_);
  if (stopping_) return;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  ++cleanup_requested_;
  cleanup_cv_.notify_all();
}

void RotatingFile::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_done_ >= cleanup_requested_; });
}

void RotatingFile::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_done_ < cleanup_requested_; });
    if (stopping_) break;
    // Requests that pile up while a scan runs are served by the next scan.
    const uint64_t target = cleanup_requested_;
    lock.unlock();
    CleanupOnce();
    lock.lock();
    // If three requests were counted when the scan began and two more arrived meanwhile, this
    // stores 3, which is below 5, and a single further scan settles both.
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
  cleanup_done_ = cleanup_requested_;
  cleanup_cv_.notify_all();
}

// Runs without either lock and uses members set at construction, so writers are not held up by a
// scan.
void RotatingFile::CleanupOnce() {
  struct Backup {
    std::chrono::system_clock::time_point time;
    std::string name;
  };
  std::vector<Backup> backups;
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  const std::string prefix = stem_ + "-";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_DIR) continue;
    std::string_view name = entry->d_name;
    // For agent.log a backup name has 6 + 23 + 4 = 33 characters. The length check keeps the
    // current file out of the list and makes the substr below cover exactly the stamp.
    if (name.size() != prefix.size() + kBackupTimeLen + ext_.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext_)) {
      continue;
    }
    Backup b;
    if (!ParseBackupTime(name.substr(prefix.size(), kBackupTimeLen), local_time_, b.time)) {
      continue;
    }
    b.name = name;
    backups.push_back(std::move(b));
  }
  ::closedir(dir);

  // Newest first, so the indexes from keep on are the oldest. With max_backups_ of 3 and five
  // backups, 3 and 4 go; the age limit can remove more.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });
  size_t keep = backups.size();
  if (max_backups_ > 0) keep = std::min(keep, static_cast<size_t>(max_backups_));
  const auto cutoff = clock_.Now() - std::chrono::hours(24) * max_age_days_;
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = i >= keep;
    const bool too_old = max_age_days_ > 0 && backups[i].time < cutoff;
    if (!too_many && !too_old) continue;
    // Nobody is waiting for this result; a file that cannot be removed now
    // is tried again at the next clean-up.
    (void)::unlink((dir_ + "/" + backups[i].name).c_str());
  }
}

}  // namespace ostrel::logger
