// A log file that is moved aside when it would grow past a size limit.
//
//   RotatingFile file({.path = "/var/log/agent/agent.log", .max_size_mb = 100}, SystemClock());
//   Status s = file.Write("{...}\n");
//
// At the first write the directory is created (mode 0744) and an existing
// file is appended to if the record still fits. Before a write that would take
// the file past the limit, the file is renamed in its directory to
// <name-without-ext>-YYYY-MM-DDThh-mm-ss.mmm<ext> (the rotation time, UTC
// unless local_time) and a new file is created with mode 0644, or the mode
// and owner of the file it replaces. After the first write and after every
// rotation, rotated files beyond the newest max_backups, and those whose name
// time is older than max_age days, are removed by a background thread.
//
// Every record is written with one write(2) under the writer's mutex, so
// records never interleave and a rotation never splits one. A record larger
// than the limit is refused.
//
// Thread safety: all methods may be called from any thread. The background
// thread is started by the first clean-up and stopped and joined by the
// destructor; a clean-up is one directory scan, so destruction never waits
// long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/core/clock.h"
#include "common/core/status.h"

namespace ostrel::logger {

struct RotatingFileOptions {
  std::string path;          // the live file; empty means kDefaultLogFile
  int64_t max_size_mb = 0;   // limit in MiB; 0 or less means 100
  int64_t max_backups = 0;   // rotated files kept; 0 or less keeps all
  int64_t max_age_days = 0;  // 0 or less: no age limit
  bool local_time = false;   // rotated names in local time instead of UTC
};

class RotatingFile {
 public:
  // `clock` must outlive the writer; it names rotated files and measures
  // their age.
  RotatingFile(RotatingFileOptions options, const Clock& clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `record` to the file with a single write(2), opening or rotating
  // the file first when needed. On error the record is lost; the file is
  // opened again at the next write.
  Status Write(std::string_view record);

  // Moves the current file aside now and starts a new one.
  Status Rotate();

  // Blocks until every clean-up asked for so far has run.
  void WaitForCleanup();

  const std::string& path() const { return path_; }
  int64_t max_bytes() const { return max_bytes_; }

  // The rotated name for a rotation at `t`: dir/agent.log ->
  // dir/agent-2024-01-05T10-20-30.123.log.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Status OpenExistingOrNew(size_t write_len);  // requires mu_
  Status OpenNew();                            // requires mu_
  Status RotateLocked();                       // requires mu_
  void CloseLocked();                          // requires mu_
  void RequestCleanup();
  void CleanupLoop();
  void CleanupOnce();

  // Constant after construction.
  const Clock& clock_;
  const std::string path_;
  const std::string dir_;
  const std::string stem_;  // file name without the extension
  const std::string ext_;   // extension with its dot, or empty
  const int64_t max_bytes_;
  const int64_t max_backups_;
  const int64_t max_age_days_;
  const bool local_time_;

  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // bytes in the open file; guarded by mu_

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::thread cleanup_thread_;      // started once; guarded by cleanup_mu_
  uint64_t cleanup_requested_ = 0;  // guarded by cleanup_mu_
  uint64_t cleanup_done_ = 0;       // guarded by cleanup_mu_
  bool stopping_ = false;           // guarded by cleanup_mu_
};

}  // namespace ostrel::logger
