#include "service/agent/spool_adopt.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "internal/queue/spool.h"
#include "internal/storage/etcd_kv.h"
#include "pkg/logger/logger.h"

namespace ostrel::agent {

SpoolAdopter::SpoolAdopter(std::shared_ptr<const storage::EtcdClient> etcd,
                           SpoolAdopterOptions options, const storage::Leadership& leadership,
                           queue::Publisher& publisher)
    : etcd_(std::move(etcd)),
      options_(std::move(options)),
      leadership_(leadership),
      publisher_(publisher) {}

SpoolAdopter::~SpoolAdopter() { Stop(); }

void SpoolAdopter::Start() {
  thread_ = std::thread([this] {
    while (stop_.WaitFor(kPeriod)) (void)AdoptOnce();
  });
}

void SpoolAdopter::Stop() {
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

size_t SpoolAdopter::AdoptOnce() {
  if (!leadership_.leading()) return 0;
  const std::string agents = options_.site + "agents/";
  Result<storage::EtcdClient::Range> present = etcd_->Get(agents, storage::PrefixEnd(agents), 0, 0);
  if (!present.ok()) return 0;  // cannot tell who is gone: nothing is taken
  std::set<std::string, std::less<>> alive{options_.self};
  for (const etcdserverpb::KeyValue& kv : present->kvs)
    alive.insert(kv.key().substr(agents.size()));

  // The spools there are, one agent at a time: the first key after the last
  // agent's range names the next agent.
  const std::string spools = options_.site + "spool/";
  const std::string end = storage::PrefixEnd(spools);
  std::string from = spools;
  size_t taken = 0;
  while (!stop_.stopped()) {
    Result<storage::EtcdClient::Range> next = etcd_->Get(from, end, 0, 1);
    if (!next.ok() || next->kvs.empty()) break;
    const std::string_view rest = std::string_view(next->kvs.front().key()).substr(spools.size());
    const std::string agent(rest.substr(0, rest.find('/')));
    if (!alive.contains(agent)) taken += Adopt(agent);
    from = storage::PrefixEnd(spools + agent + "/");
  }
  return taken;
}

size_t SpoolAdopter::Adopt(const std::string& agent) {
  const std::string prefix = options_.site + "spool/" + agent + "/";
  storage::FencedKv origin(std::make_unique<storage::EtcdKv>(etcd_, prefix), leadership_);
  size_t taken = 0;
  // Paged on from the last key read, so that an entry left where it was
  // is not taken again.
  std::string from = prefix;
  int64_t limit = kPage;
  while (!stop_.stopped() && leadership_.leading()) {
    Result<storage::EtcdClient::Range> page =
        etcd_->Get(from, storage::PrefixEnd(prefix), 0, limit);
    // Messages of up to a megabyte each: a page over what the client takes
    // is read again in halves.
    if (!page.ok() && page.status().IsTooLarge() && limit > 1) {
      limit = std::max<int64_t>(1, limit / 2);
      continue;
    }
    if (!page.ok() || page->kvs.empty()) break;
    from = page->kvs.back().key() + '\0';
    std::vector<queue::Message> messages;
    storage::WriteBatch moved;
    for (const etcdserverpb::KeyValue& kv : page->kvs) {
      const std::string key = kv.key().substr(prefix.size());
      moved.Delete(key, kv.mod_revision());
      Result<queue::SpooledMessage> m = queue::DecodeSpoolEntry(kv.value());
      if (!m.ok()) {
        logger::Error("Message spool entry unreadable", m.status().message(),
                      {{"agent", agent}, {"key", key}});
        continue;
      }
      messages.push_back({std::move(m->topic), std::move(m->value)});
    }
    const size_t count = messages.size();
    for (const Status& s : publisher_.PublishAll(std::move(messages))) {
      if (!s.ok()) {
        logger::Error("spool of a departed agent not taken over", s.message(), {{"agent", agent}});
        return taken;  // what was kept goes out; the rest waits for the next look
      }
    }
    taken += count;
    // Deleted only where still as read; one that changed meanwhile (its
    // agent came back and sent it) is left to that agent.
    if (Status s = origin.Write(moved); s.IsConflict()) {
      for (const storage::WriteBatch::Op& op : moved.ops()) {
        (void)origin.Delete(op.key, storage::Sync::kYes, op.expect);
      }
    } else if (!s.ok()) {
      logger::Error("spool of a departed agent not cleared", s.message(), {{"agent", agent}});
      break;
    }
  }
  if (taken > 0) {
    logger::Info("spool of a departed agent taken over", std::to_string(taken) + " messages",
                 {{"agent", agent}});
  }
  return taken;
}

}  // namespace ostrel::agent
