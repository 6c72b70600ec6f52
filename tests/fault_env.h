// A LevelDB file system that can lose power: it remembers, for every file
// written through it, how much was synced, and PowerCut drops the rest, as a
// machine that lost power would.
//
//   FaultInjectionEnv env;
//   auto db = storage::AgentDb::Open(path, {.env = &env});
//   ...                       // writes, some synced
//   db.reset();               // the process is gone
//   env.PowerCut();           // so is everything the disk never got
//
// What counts as durable:
//   - the bytes of a file up to its last Sync;
//   - a file's existence once its directory was synced after it was made.
//     LevelDB syncs the directory whenever it syncs a MANIFEST file, so a
//     file made before that is there after the cut; one made after is gone.
//   - renames and removals (LevelDB makes them durable with a later MANIFEST
//     sync; this model keeps them as they happened).
// Files that existed before the env saw them are taken as durable as they are.
//
// Thread safety: LevelDB's threads may call it at once; PowerCut must be
// called with no database open on it.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::testing {

class FaultInjectionEnv : public leveldb::EnvWrapper {
 public:
  FaultInjectionEnv() : EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    leveldb::WritableFile* file = nullptr;
    leveldb::Status s = target()->NewWritableFile(name, &file);
    if (!s.ok()) return s;
    {
      std::lock_guard lock(mu_);
      files_[name] = FileState{};  // a new, empty file no directory sync covers yet
    }
    *out = new File(*this, name, file);
    return s;
  }

  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    uint64_t size = 0;
    const bool existed = target()->GetFileSize(name, &size).ok();
    leveldb::WritableFile* file = nullptr;
    leveldb::Status s = target()->NewAppendableFile(name, &file);
    if (!s.ok()) return s;
    {
      std::lock_guard lock(mu_);
      FileState state;
      state.written = state.synced = existed ? size : 0;
      state.in_directory = existed;
      files_[name] = state;
    }
    *out = new File(*this, name, file);
    return s;
  }

  leveldb::Status RemoveFile(const std::string& name) override {
    {
      std::lock_guard lock(mu_);
      files_.erase(name);
    }
    return target()->RemoveFile(name);
  }

  leveldb::Status RenameFile(const std::string& from, const std::string& to) override {
    leveldb::Status s = target()->RenameFile(from, to);
    if (!s.ok()) return s;
    std::lock_guard lock(mu_);
    if (auto it = files_.find(from); it != files_.end()) {
      FileState state = it->second;
      state.in_directory = true;
      files_.erase(it);
      files_[to] = state;
    }
    return s;
  }

  // Drops everything that was not durable. Returns how many bytes were lost.
  uint64_t PowerCut() {
    std::lock_guard lock(mu_);
    uint64_t lost = 0;
    for (const auto& [name, state] : files_) {
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(name, ec);
      if (ec) continue;
      if (!state.in_directory) {
        lost += size;
        std::filesystem::remove(name, ec);
      } else if (size > state.synced) {
        lost += size - state.synced;
        std::filesystem::resize_file(name, state.synced, ec);
      }
    }
    files_.clear();
    return lost;
  }

 private:
  struct FileState {
    uint64_t written = 0;
    uint64_t synced = 0;
    bool in_directory = false;
  };

  class File : public leveldb::WritableFile {
   public:
    File(FaultInjectionEnv& env, std::string name, leveldb::WritableFile* target)
        : env_(env), name_(std::move(name)), target_(target) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      leveldb::Status s = target_->Append(data);
      if (s.ok()) env_.Wrote(name_, data.size());
      return s;
    }
    leveldb::Status Close() override { return target_->Close(); }
    leveldb::Status Flush() override { return target_->Flush(); }
    leveldb::Status Sync() override {
      leveldb::Status s = target_->Sync();
      if (s.ok()) env_.Synced(name_);
      return s;
    }

   private:
    FaultInjectionEnv& env_;
    const std::string name_;
    std::unique_ptr<leveldb::WritableFile> target_;
  };

  void Wrote(const std::string& name, size_t n) {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(name); it != files_.end()) it->second.written += n;
  }

  void Synced(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return;
    it->second.synced = it->second.written;
    const std::filesystem::path file(name);
    if (file.filename().string().rfind("MANIFEST-", 0) != 0) return;
    // LevelDB syncs the directory with its MANIFEST: every file made in it
    // so far is now durable there.
    for (auto& [other, state] : files_) {
      if (std::filesystem::path(other).parent_path() == file.parent_path()) {
        state.in_directory = true;
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, FileState> files_;  // guarded by mu_
};

}  // namespace ostrel::testing
