/*
 * Wraps a publisher, and builds an Env around fenced parts, so that messages and record writes
 * carry the leadership's current fence; where the leadership is not fenced, both pass straight
 * through to what they were given.
 */
#include "service/agent/leader_work.h"

#include <optional>
#include <utility>

namespace ostrel::agent {

Status FencedPublisher::Publish(std::string_view topic, std::string value) {
  // A batch of one goes through PublishAll, so the fence rule lives there alone; front() relies on
  // getting one status per message.
  std::vector<queue::Message> one;
  one.push_back({std::string(topic), std::move(value)});
  return PublishAll(std::move(one)).front();
}

std::vector<Status> FencedPublisher::PublishAll(std::vector<queue::Message> messages) {
  if (!leadership_.fenced()) return target_.PublishAll(std::move(messages));
  const std::optional<storage::Fence> fence = leadership_.Fence();
  if (!fence) {
    return std::vector<Status>(messages.size(), Status::Fenced(std::string(storage::kNotLeading)));
  }
  return target_.PublishAllFenced(std::move(messages), *fence);
}

LeaderWork::LeaderWork(const Env& env, const storage::Leadership& leadership, storage::KvStore& db,
                       RunNotes* notes)
    : env_(env) {
  // Returning here leaves the three owned pointers null and env_ a plain copy of `env`.
  if (!leadership.fenced()) return;
  db_ = std::make_unique<storage::FencedKv>(db, leadership);
  // A second store over the same keys: on a shared store writers exclude
  // each other through the revisions they check, not the stores' locks.
  store_ = std::make_unique<entity::ServerStore>(*db_);
  publisher_ = std::make_unique<FencedPublisher>(*env.publisher, leadership);
  env_.store = store_.get();
  env_.publisher = publisher_.get();
  if (notes != nullptr) env_.notes = notes;
  env_.leadership = &leadership;
  env_.runs_by_leader = false;
}

}  // namespace ostrel::agent
