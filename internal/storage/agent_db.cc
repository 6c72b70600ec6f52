#include "internal/storage/agent_db.h"

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

namespace ostrel::storage {
namespace {

leveldb::Slice ToSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view ToView(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

// LevelDB's own text ("IO error: ...", "Corruption: ...") is kept as it is:
// operators recognise it and it names the file at fault. Only not-found has a
// fixed text of the agent's.
Status FromLevelDb(const leveldb::Status& s) {
  if (s.ok()) return Status::Ok();
  if (s.IsNotFound()) return Status::Error(std::string(kNotFound));
  return Status::Error(s.ToString());
}

Status Closed() { return Status::Error(std::string(kClosed)); }

}  // namespace

Result<std::unique_ptr<AgentDb>> AgentDb::Open(const std::string& path,
                                               const OpenOptions& open_options) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return Status::Error("create database directory " + path + ": " + ec.message());
  }

  leveldb::Options options;  // defaults: Snappy-compressed blocks
  options.create_if_missing = true;
  // LevelDB keeps up to 1,000 table files open by default; the store holds
  // one record per server, a few tables at most, and the descriptors are
  // better kept for connections and commands.
  options.max_open_files = kMaxOpenFiles;
  if (open_options.env != nullptr) options.env = open_options.env;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) return FromLevelDb(s);
  return std::unique_ptr<AgentDb>(new AgentDb(db));
}

AgentDb::AgentDb(leveldb::DB* db) : db_(db) {}

AgentDb::~AgentDb() {
  std::unique_lock lock(mu_);
  delete db_;
  db_ = nullptr;
}

Result<std::string> AgentDb::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return Closed();
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value);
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

Status AgentDb::Put(std::string_view key, std::string_view value, Sync sync) {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return Closed();
  return FromLevelDb(db_->Put(WriteOptionsOf(sync), ToSlice(key), ToSlice(value)));
}

Status AgentDb::Delete(std::string_view key, Sync sync) {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return Closed();
  return FromLevelDb(db_->Delete(WriteOptionsOf(sync), ToSlice(key)));
}

Status AgentDb::Write(const WriteBatch& batch, Sync sync) {
  if (batch.empty()) return Status::Ok();
  leveldb::WriteBatch writes;
  for (const auto& [key, value] : batch.ops_) {
    if (value) {
      writes.Put(ToSlice(key), ToSlice(*value));
    } else {
      writes.Delete(ToSlice(key));
    }
  }
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return Closed();
  return FromLevelDb(db_->Write(WriteOptionsOf(sync), &writes));
}

void AgentDb::Scan(
    const std::function<bool(std::string_view key, std::string_view value)>& visit) const {
  std::shared_lock lock(mu_);
  if (db_ == nullptr) return;

  // The iterator must be gone before its snapshot is released, and both before
  // the lock is, since Close may delete db_ the moment the lock is free. The
  // guard also covers a visitor that throws.
  struct Resources {
    leveldb::DB* db;
    const leveldb::Snapshot* snapshot;
    std::unique_ptr<leveldb::Iterator> it;
    ~Resources() {
      it.reset();
      db->ReleaseSnapshot(snapshot);
    }
  } r{db_, db_->GetSnapshot(), nullptr};

  leveldb::ReadOptions options;
  options.snapshot = r.snapshot;
  r.it.reset(db_->NewIterator(options));
  for (r.it->SeekToFirst(); r.it->Valid(); r.it->Next()) {
    if (!visit(ToView(r.it->key()), ToView(r.it->value()))) break;
  }
}

Status AgentDb::Close() {
  std::unique_lock lock(mu_);
  if (db_ == nullptr) return Closed();
  delete db_;
  db_ = nullptr;
  return Status::Ok();
}

}  // namespace ostrel::storage
