// Reboots of a server. DiskReboot, a reboot from disk, is the empty member
// of the operation family: it runs no command, publishes nothing and writes
// nothing, and always succeeds.
#pragma once

#include "service/agent/agent.h"

namespace ostrel::agent {

class DiskReboot final : public Service, public Executor {
 public:
  Status DoService() override { return execute().uploadQ().result(); }
  Executor& execute() override { return *this; }
  Executor& uploadQ() override { return *this; }
  Status result() override { return Status::Ok(); }
};

}  // namespace ostrel::agent
