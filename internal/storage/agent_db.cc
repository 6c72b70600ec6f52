#include "internal/storage/agent_db.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/utils/metrics.h"
#include "pkg/logger/logger.h"

namespace ostrel::storage {
namespace {

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

// LevelDB's own text ("IO error: ...", "Corruption: ...") is kept as it is:
// operators recognise it and it names the file at fault. Only not-found has a
// fixed text of the agent's.
Status FromLevelDb(const leveldb::Status& s) {
  if (s.ok()) return Status::Ok();
  if (s.IsNotFound()) return Status::NotFound(std::string(kNotFound));
  if (s.IsCorruption()) return Status::Corruption(s.ToString());
  return Status::Error(s.ToString());
}

Status Closed() { return Status::Closed(std::string(kClosed)); }

// One "<file>: dropping <n> bytes; <why>" report of LevelDB's log reader, as
// it writes it while recovering a log at open or in a repair (with
// "(ignoring error) " in front when the open goes on regardless).
struct Drop {
  std::string file;
  uint64_t bytes = 0;
  std::string why;
};

std::optional<Drop> ParseDrop(std::string_view line) {
  constexpr std::string_view kMark = ": dropping ";
  const size_t mark = line.find(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  Drop drop;
  std::string_view file = line.substr(0, mark);
  constexpr std::string_view kIgnoring = "(ignoring error) ";
  if (file.substr(0, kIgnoring.size()) == kIgnoring) file.remove_prefix(kIgnoring.size());
  drop.file = std::string(file);
  std::string_view rest = line.substr(mark + kMark.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), drop.bytes);
  if (ec != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  constexpr std::string_view kBytes = " bytes";
  if (rest.substr(0, kBytes.size()) != kBytes) return std::nullopt;
  rest.remove_prefix(kBytes.size());
  if (rest.substr(0, 2) == "; ") rest.remove_prefix(2);
  drop.why = std::string(rest);
  return drop;
}

// LevelDB's information log: every line still goes to the database's LOG
// file as LevelDB would write it; the lines that report lost data are also
// logged and counted, and kept for a repair's report.
class RecoveryLog final : public leveldb::Logger {
 public:
  RecoveryLog(std::string store, std::unique_ptr<leveldb::Logger> file)
      : store_(std::move(store)), file_(std::move(file)) {}

  void Logv(const char* format, std::va_list ap) override {
    std::va_list copy;
    va_copy(copy, ap);
    if (file_) file_->Logv(format, copy);
    va_end(copy);
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    if (n < 0) return;
    Inspect(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
  }

  uint64_t dropped_bytes() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  void Inspect(std::string_view line) {
    std::optional<Drop> drop = ParseDrop(line);
    if (drop) {
      logger::Error(
          "store recovery dropped data", drop->why,
          {{"store", store_}, {"file", drop->file}, {"bytes", std::to_string(drop->bytes)}});
      metrics::CountStoreRecoveryDropped(store_, drop->bytes);
    }
    // A repair reports what it kept and what it set aside in these words.
    const bool worth_noting = drop || line.find("ignoring") != std::string_view::npos ||
                              line.find("Archiving") != std::string_view::npos ||
                              line.find("Repaired") != std::string_view::npos ||
                              line.find("entries") != std::string_view::npos ||
                              line.find("ops saved") != std::string_view::npos;
    std::lock_guard lock(mu_);
    if (drop) dropped_ += drop->bytes;
    if (worth_noting && notes_.size() < kMaxNotes) notes_.emplace_back(line);
  }

  static constexpr size_t kMaxNotes = 1000;

  const std::string store_;
  const std::unique_ptr<leveldb::Logger> file_;  // may be null
  mutable std::mutex mu_;
  uint64_t dropped_ = 0;            // guarded by mu_
  std::vector<std::string> notes_;  // guarded by mu_
};

// The information log LevelDB would make itself: <path>/LOG, the previous one
// kept as LOG.old.
std::unique_ptr<RecoveryLog> NewRecoveryLog(leveldb::Env* env, const std::string& path,
                                            const std::string& store) {
  (void)env->RenameFile(path + "/LOG", path + "/LOG.old");
  leveldb::Logger* file = nullptr;
  if (!env->NewLogger(path + "/LOG", &file).ok()) file = nullptr;
  return std::make_unique<RecoveryLog>(store, std::unique_ptr<leveldb::Logger>(file));
}

leveldb::Options LevelDbOptions(leveldb::Env* env, leveldb::Logger* info_log) {
  leveldb::Options options;  // defaults: Snappy-compressed blocks
  options.create_if_missing = true;
  // LevelDB keeps up to 1,000 table files open by default; the store holds
  // one record per server, a few tables at most, and the descriptors are
  // better kept for connections and commands.
  options.max_open_files = AgentDb::kMaxOpenFiles;
  options.env = env;
  options.info_log = info_log;
  return options;
}

Status CreateDirectory(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Status::Error("create database directory " + path + ": " + ec.message());
  return Status::Ok();
}

}  // namespace

// Every file LevelDB writes goes through here, so a failed append, flush or
// sync of any of them (the log, a table, the MANIFEST) is seen the moment it
// happens, before LevelDB lets the next writer at the log.
class AgentDb::WatchedEnv final : public leveldb::EnvWrapper {
 public:
  explicit WatchedEnv(leveldb::Env* target) : EnvWrapper(target) {}

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    return Watch(target()->NewWritableFile(name, out), out);
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    return Watch(target()->NewAppendableFile(name, out), out);
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }
  Status failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    failure_ = Status::Ok();
    failed_.store(false, std::memory_order_release);
  }

  void Fail(const leveldb::Status& s) {
    std::lock_guard lock(mu_);
    if (!failed_.load(std::memory_order_relaxed)) failure_ = FromLevelDb(s);
    failed_.store(true, std::memory_order_release);
  }

 private:
  class File final : public leveldb::WritableFile {
   public:
    File(WatchedEnv& env, leveldb::WritableFile* target) : env_(env), target_(target) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      return env_.Check(target_->Append(data));
    }
    leveldb::Status Close() override { return env_.Check(target_->Close()); }
    leveldb::Status Flush() override { return env_.Check(target_->Flush()); }
    leveldb::Status Sync() override { return env_.Check(target_->Sync()); }

   private:
    WatchedEnv& env_;
    const std::unique_ptr<leveldb::WritableFile> target_;
  };

  leveldb::Status Check(leveldb::Status s) {
    if (!s.ok()) Fail(s);
    return s;
  }

  leveldb::Status Watch(leveldb::Status s, leveldb::WritableFile** out) {
    if (!s.ok()) return Check(s);
    *out = new File(*this, *out);
    return s;
  }

  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  Status failure_;  // guarded by mu_; the first failure since the last Reset
};

// One open of the database files. The database goes before the log it
// writes to.
struct AgentDb::Handle {
  std::unique_ptr<RecoveryLog> info_log;
  std::unique_ptr<leveldb::DB> db;
};

Result<std::unique_ptr<AgentDb>> AgentDb::Open(const std::string& path,
                                               const OpenOptions& open_options) {
  if (Status s = CreateDirectory(path); !s.ok()) return s;
  leveldb::Env* base = open_options.env != nullptr ? open_options.env : leveldb::Env::Default();
  const bool existed = base->FileExists(path + "/CURRENT");
  std::unique_ptr<AgentDb> db(new AgentDb(path,
                                          open_options.name.empty() ? "store" : open_options.name,
                                          std::make_unique<WatchedEnv>(base)));
  if (Status s = db->OpenFiles(); !s.ok()) return s;
  if (!existed) {
    logger::Warn("store created", "no database was there; a new, empty one was made",
                 {{"store", db->name_}, {"path", path}});
  }
  return db;
}

AgentDb::AgentDb(std::string path, std::string name, std::unique_ptr<WatchedEnv> env)
    : path_(std::move(path)), name_(std::move(name)), env_(std::move(env)) {}

AgentDb::~AgentDb() {
  std::unique_lock lock(mu_);
  handle_.reset();
}

Status AgentDb::OpenFiles() const {
  env_->Reset();
  auto handle = std::make_unique<Handle>();
  handle->info_log = NewRecoveryLog(env_.get(), path_, name_);
  leveldb::DB* db = nullptr;
  leveldb::Status s =
      leveldb::DB::Open(LevelDbOptions(env_.get(), handle->info_log.get()), path_, &db);
  if (!s.ok()) return FromLevelDb(s);
  handle->db.reset(db);
  handle_ = std::move(handle);
  return Status::Ok();
}

namespace {

// What a reopen writes at most: the log turned into a table (LevelDB's
// 4 MiB write buffer at most), a new log and a new manifest.
constexpr size_t kReopenProbeBytes = 4 << 20;

// Whether the disk takes that much again: a scratch file of that size is
// written, synced and removed. Closing the database while it cannot be
// reopened would take its reads away too.
Status SpaceForReopen(leveldb::Env* env, const std::string& path) {
  const std::string probe = path + "/REOPEN-PROBE";
  leveldb::WritableFile* file = nullptr;
  leveldb::Status s = env->NewWritableFile(probe, &file);
  if (s.ok()) {
    const std::string chunk(64 << 10, '\0');
    for (size_t written = 0; s.ok() && written < kReopenProbeBytes; written += chunk.size()) {
      s = file->Append(chunk);
    }
    if (s.ok()) s = file->Sync();
    if (leveldb::Status closed = file->Close(); s.ok()) s = closed;
    delete file;
  }
  (void)env->RemoveFile(probe);
  return FromLevelDb(s);
}

}  // namespace

bool AgentDb::NeedsReopen(bool for_write) const {
  if (broken_.load(std::memory_order_acquire)) return true;
  // Reads go on through the handle that saw the failure: what it holds is
  // whole. Only a write needs the new log.
  return for_write && env_->failed();
}

Status AgentDb::ReopenIfFailed(bool for_write) const {
  if (!NeedsReopen(for_write)) return Status::Ok();
  std::unique_lock lock(mu_);
  if (closed_) return Closed();
  if (!NeedsReopen(for_write)) return Status::Ok();  // another call reopened it
  const Status failure = env_->failure();
  if (Status space = SpaceForReopen(env_->target(), path_); !space.ok()) {
    return handle_ != nullptr ? failure : reopen_error_;
  }
  handle_.reset();
  if (Status s = OpenFiles(); !s.ok()) {
    reopen_error_ = s;
    broken_.store(true, std::memory_order_release);
    logger::Error("store reopen failed", s.message(), {{"store", name_}, {"path", path_}});
    return s;
  }
  reopens_.fetch_add(1, std::memory_order_relaxed);
  logger::Warn("store reopened after a write error",
               failure.ok() ? reopen_error_.message() : failure.message(),
               {{"store", name_}, {"path", path_}});
  reopen_error_ = Status::Ok();
  broken_.store(false, std::memory_order_release);
  return Status::Ok();
}

Result<std::string> AgentDb::Get(std::string_view key) const {
  if (Status s = ReopenIfFailed(/*for_write=*/false); !s.ok()) return s;
  std::shared_lock lock(mu_);
  if (handle_ == nullptr) return closed_ ? Closed() : reopen_error_;
  std::string value;
  leveldb::Status s = handle_->db->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (!s.ok()) return FromLevelDb(s);
  return value;
}

namespace {

leveldb::WriteOptions WriteOptionsOf(Sync sync) {
  leveldb::WriteOptions options;
  options.sync = sync == Sync::kYes;
  return options;
}

}  // namespace

template <typename WriteFn>
Status AgentDb::ApplyWrite(WriteFn write) {
  if (Status s = ReopenIfFailed(/*for_write=*/true); !s.ok()) return s;
  std::shared_lock lock(mu_);
  if (handle_ == nullptr) return closed_ ? Closed() : reopen_error_;
  const leveldb::Status s = write(*handle_->db);
  if (!s.ok()) {
    // Also a failure the env did not see (LevelDB refusing after an earlier
    // background error): the next call reopens.
    env_->Fail(s);
    logger::Error("store write failed", s.ToString(), {{"store", name_}, {"path", path_}});
    return FromLevelDb(s);
  }
  // A write queued behind a failed one went into a log that may now be torn.
  if (env_->failed()) return env_->failure();
  return Status::Ok();
}

Result<Versioned> AgentDb::GetVersioned(std::string_view key) const {
  Result<std::string> value = Get(key);
  if (!value.ok()) return value.status();
  return Versioned{std::move(value).value(), 0};
}

Status AgentDb::Put(std::string_view key, std::string_view value, Sync sync, int64_t) {
  return ApplyWrite(
      [&](leveldb::DB& db) { return db.Put(WriteOptionsOf(sync), ToSlice(key), ToSlice(value)); });
}

Status AgentDb::Delete(std::string_view key, Sync sync, int64_t) {
  return ApplyWrite([&](leveldb::DB& db) { return db.Delete(WriteOptionsOf(sync), ToSlice(key)); });
}

Status AgentDb::Write(const WriteBatch& batch, Sync sync) {
  if (batch.empty()) return Status::Ok();
  leveldb::WriteBatch writes;
  for (const WriteBatch::Op& op : batch.ops()) {
    if (op.value) {
      writes.Put(ToSlice(op.key), ToSlice(*op.value));
    } else {
      writes.Delete(ToSlice(op.key));
    }
  }
  return ApplyWrite([&](leveldb::DB& db) { return db.Write(WriteOptionsOf(sync), &writes); });
}

Status AgentDb::Scan(const KvVisit& visit) const { return ScanAfter({}, visit); }

Status AgentDb::ScanAfter(std::string_view after, const KvVisit& visit) const {
  if (Status s = ReopenIfFailed(/*for_write=*/false); !s.ok()) return s;
  std::shared_lock lock(mu_);
  if (handle_ == nullptr) return Closed();
  leveldb::DB* db = handle_->db.get();

  // The iterator must be gone before its snapshot is released, and both before
  // the lock is, since Close may delete the database the moment the lock is
  // free. The guard also covers a visitor that throws.
  struct Resources {
    leveldb::DB* db;
    const leveldb::Snapshot* snapshot;
    std::unique_ptr<leveldb::Iterator> it;
    ~Resources() {
      it.reset();
      db->ReleaseSnapshot(snapshot);
    }
  } r{db, db->GetSnapshot(), nullptr};

  leveldb::ReadOptions options;
  options.snapshot = r.snapshot;
  r.it.reset(db->NewIterator(options));
  if (after.empty()) {
    r.it->SeekToFirst();
  } else {
    r.it->Seek(leveldb::Slice(after.data(), after.size()));
    if (r.it->Valid() && ToView(r.it->key()) == after) r.it->Next();
  }
  for (; r.it->Valid(); r.it->Next()) {
    if (closing_.load(std::memory_order_relaxed)) return Closed();
    if (!visit(ToView(r.it->key()), ToView(r.it->value()))) return Status::Ok();
  }
  if (const leveldb::Status s = r.it->status(); !s.ok()) return Status::Error(s.ToString());
  return Status::Ok();
}

Status AgentDb::Close() {
  closing_.store(true, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  if (closed_) return Closed();
  closed_ = true;
  handle_.reset();
  return Status::Ok();
}

Result<RepairReport> RepairDatabase(const std::string& path, const OpenOptions& options) {
  leveldb::Env* env = options.env != nullptr ? options.env : leveldb::Env::Default();
  RepairReport report;
  if (!env->FileExists(path)) return report;
  report.existed = true;
  const std::string store = options.name.empty() ? "store" : options.name;
  // RepairDB rewrites the files without taking the lock an open handle holds.
  leveldb::FileLock* lock = nullptr;
  if (leveldb::Status s = env->LockFile(path + "/LOCK", &lock); !s.ok()) {
    return Status::Error(path + " is in use (" + s.ToString() + "); stop the agent first");
  }
  std::unique_ptr<RecoveryLog> log = NewRecoveryLog(env, path, store);
  leveldb::Status repaired = leveldb::RepairDB(path, LevelDbOptions(env, log.get()));
  (void)env->UnlockFile(lock);
  report.dropped_bytes = log->dropped_bytes();
  report.notes = log->notes();
  log.reset();
  if (!repaired.ok()) return FromLevelDb(repaired);
  Result<std::unique_ptr<AgentDb>> db = AgentDb::Open(path, options);
  if (!db.ok()) return db.status();
  (void)(*db)->Scan([&](std::string_view, std::string_view) {
    ++report.entries;
    return true;
  });
  return report;
}

}  // namespace ostrel::storage
