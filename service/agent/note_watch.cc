#include "service/agent/note_watch.h"

#include <utility>
#include <vector>

#include "internal/storage/leadership.h"
#include "pkg/logger/logger.h"
#include "service/agent/background.h"

namespace ostrel::agent {

NoteWatcher::NoteWatcher(std::shared_ptr<const storage::EtcdClient> etcd, std::string prefix,
                         const Env& env)
    : etcd_(std::move(etcd)), prefix_(std::move(prefix)), env_(env) {}

NoteWatcher::~NoteWatcher() { Stop(); }

void NoteWatcher::Start() {
  thread_ = std::thread([this] { Run(); });
}

void NoteWatcher::Stop() {
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

void NoteWatcher::Run() {
  while (stop_.WaitFor(kPoll)) {
    // etcd out of reach: the next try a moment later, not a line every poll.
    if (env_.leadership->leading() && !Lead()) (void)stop_.WaitFor(kRetry);
  }
}

bool NoteWatcher::Lead() {
  const std::string end = storage::PrefixEnd(prefix_);
  Result<storage::EtcdClient::Range> now = etcd_->Get(prefix_, end, 0, 1);
  if (!now.ok()) {
    logger::Error("run notes not read", now.status().message());
    return false;
  }
  Result<std::unique_ptr<storage::EtcdClient::Watch>> watch =
      etcd_->WatchRange(prefix_, end, now->revision + 1);
  if (!watch.ok()) {
    logger::Error("run notes not watched", watch.status().message());
    return false;
  }
  const size_t resumed = ResumeBackgroundRuns(env_);
  logger::Info("noted runs taken up", std::to_string(resumed));
  while (!stop_.stopped() && env_.leadership->leading()) {
    Result<std::vector<etcdserverpb::Event>> events = (*watch)->Next(kPoll);
    if (!events.ok()) {
      logger::Warn("run notes watch ended", events.status().message());
      return false;
    }
    for (const etcdserverpb::Event& event : *events) {
      // A note is written once as it is made; later puts are its attempts.
      const etcdserverpb::KeyValue& kv = event.kv();
      if (event.type() != etcdserverpb::Event::PUT || kv.create_revision() != kv.mod_revision()) {
        continue;
      }
      TakeUp(kv.key());
    }
  }
  return true;
}

void NoteWatcher::TakeUp(const std::string& key) {
  // Read again: a note listed a moment ago may have ended since.
  Result<storage::EtcdClient::Range> got = etcd_->Get(key, {}, 0, 1);
  if (!got.ok() || got->kvs.empty()) return;
  const std::string_view id = std::string_view(key).substr(prefix_.size());
  std::optional<RunNote> note = RunNotes::Decode(id, got->kvs.front().value());
  if (!note) return;  // not this version's: the next leader's open drops it
  (void)ResumeNote(*note, env_);
}

}  // namespace ostrel::agent
