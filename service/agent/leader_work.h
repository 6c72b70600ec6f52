// What the site's once-per-site work (the sweep, the background runs) works
// with: the record store, the publisher and the run notes as the site's
// leader uses them, each write fenced.
//
//   LeaderWork leader(env, *leadership, db, fenced_notes);  // db: the records' KvStore
//   StatusChecker checker(leader.env(), ...);
//
// With several agents on a shared store, every record write, note write and
// message the leader's work publishes carries the leadership's fence
// (storage::Fence): an agent that has lost its lead, even one that has not
// noticed yet (it was paused past its lease), writes and publishes nothing,
// and its calls fail with a Fenced error. A message is published only once
// the spool's fenced write has landed, so a stale leader's outcome never
// reaches the broker. With one agent on its own disk there is nothing to
// fence, and the work uses the agent's own store and publisher.
//
// Thread safety: as the store and publisher it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/entity/server_store.h"
#include "internal/queue/kafka.h"
#include "internal/storage/kv_store.h"
#include "internal/storage/leadership.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

// Publishes through `target` with the leadership's fence: while this agent
// does not lead, each message gets "not the site's leader" (Fenced) at once.
class FencedPublisher final : public queue::Publisher {
 public:
  FencedPublisher(queue::Publisher& target, const storage::Leadership& leadership)
      : target_(target), leadership_(leadership) {}

  Status Publish(std::string_view topic, std::string value) override;
  std::vector<Status> PublishAll(std::vector<queue::Message> messages) override;

 private:
  queue::Publisher& target_;
  const storage::Leadership& leadership_;
};

class LeaderWork {
 public:
  // `env`, `leadership`, `db` (the records' store under env.store) and
  // `notes` (the site's run notes over a storage::FencedKv; null: env's)
  // must outlive this.
  LeaderWork(const Env& env, const storage::Leadership& leadership, storage::KvStore& db,
             RunNotes* notes = nullptr);
  LeaderWork(const LeaderWork&) = delete;
  LeaderWork& operator=(const LeaderWork&) = delete;

  // `env` with the fenced store, publisher and notes, its background runs
  // going on only while this agent leads (on a shared store).
  const Env& env() const { return env_; }

 private:
  std::unique_ptr<storage::FencedKv> db_;
  std::unique_ptr<entity::ServerStore> store_;
  std::unique_ptr<FencedPublisher> publisher_;
  Env env_;
};

}  // namespace ostrel::agent
