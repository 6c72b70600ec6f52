// The site's leader delivers what a departed agent had spooled: outcomes it
// accepted that no broker confirmed before it died (or was cut off for
// longer than its lease).
//
//   SpoolAdopter adopter(etcd, {.site = "/ostrel/site-a/", .self = "agent-a"},
//                        *leadership, *leader.env().publisher);
//   adopter.Start();   // once the queue runs
//   ...
//   adopter.Stop();    // once the queue has stopped: a publish waiting for
//                      // room in its buffer ends then
//
// Each agent's spool is <site>spool/<agent>/, and each agent that lives keeps
// its presence key <site>agents/<agent> on its lease (storage::EtcdLeadership).
// While this agent leads, every kPeriod it looks for spools of agents with no
// presence key and, oldest first, a page at a time, publishes their messages
// again through `publisher` (the leader's, fenced: kept in this agent's own
// spool before they go to the broker), then deletes them where they were,
// each only if it is still as read. A crash between the two sends a message
// twice, never none: delivery is at least once. An entry this version cannot
// read is logged and deleted, as the spool's own open does.
//
// An agent that comes back (its lease had ended under a pause) finds its
// spool emptied of what was taken over, or delivers what the leader had not
// reached yet: the same message may go out twice, none is lost.
//
// Thread safety: Start and Stop belong to the owner; AdoptOnce runs on the
// adopter's thread (or a test's).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/core/tasks.h"
#include "internal/queue/kafka.h"
#include "internal/storage/etcd_client.h"
#include "internal/storage/leadership.h"

namespace ostrel::agent {

struct SpoolAdopterOptions {
  std::string site;  // the site's prefix, ending in "/"
  std::string self;  // this agent's identity: its own spool is not taken over
};

class SpoolAdopter {
 public:
  static constexpr std::chrono::milliseconds kPeriod{2000};
  // Entries moved per publish.
  static constexpr int64_t kPage = 128;

  SpoolAdopter(std::shared_ptr<const storage::EtcdClient> etcd, SpoolAdopterOptions options,
               const storage::Leadership& leadership, queue::Publisher& publisher);
  ~SpoolAdopter();  // Stops.
  SpoolAdopter(const SpoolAdopter&) = delete;
  SpoolAdopter& operator=(const SpoolAdopter&) = delete;

  void Start();
  // Ends the thread; bounded by one page's publish (call it once the queue
  // has stopped, so that no publish waits for room) and the call time-out.
  void Stop();

  // One look, when this agent leads: the number of messages taken over.
  size_t AdoptOnce();

 private:
  // Takes over the spool of `agent`, a page at a time; the messages taken.
  size_t Adopt(const std::string& agent);

  const std::shared_ptr<const storage::EtcdClient> etcd_;
  const SpoolAdopterOptions options_;
  const storage::Leadership& leadership_;
  queue::Publisher& publisher_;

  StopSignal stop_;
  std::thread thread_;
};

}  // namespace ostrel::agent
