// A controller's call as a task: its steps run on a task runner, so no
// thread is held while its commands run or while it pauses between
// attempts, and its reply goes to `done` exactly once, from whichever thread
// ran the last step.
//
//   // On the RPC face: the reply is sent when the call's attempts are over.
//   calls.Start(CleanCall(ip, sn, env, [reactor](Reply r) { ...; reactor->Finish(...); }));
//
//   // Blocking, on the calling thread (tests, tools):
//   Reply r = RunCall(env, [&](ReplyDone done) { return CleanCall(ip, sn, env, std::move(done));
//   });
//
// A call cut short before it answered (its runner stopped, or the blocking
// form's sleeper was stopped) still answers, from its destructor: the agent
// is stopping. At the agent's stop (env.halt) the call's commands are killed
// and a call concludes at once with what its attempts gave, without waiting
// out a pause, as the blocking form always did.
//
// Thread safety: a call task is stepped by one thread at a time; `done` may
// run on any thread.
#pragma once

#include <functional>
#include <memory>

#include "common/core/tasks.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

using ReplyDone = std::function<void(Reply)>;
using CallFactory = std::function<std::unique_ptr<Task>(ReplyDone)>;

// What a call cut short by the agent's stop answers when it has nothing
// better: code 400 and a failed call, both "agent stopping".
Reply StoppingReply();

class CallTask : public Task {
 public:
  CallTask(const Env& env, ReplyDone done);
  // Answers StoppingReply() unless the call has answered.
  ~CallTask() override;
  CallTask(const CallTask&) = delete;
  CallTask& operator=(const CallTask&) = delete;

 protected:
  // Answers the call; returns kDone for the step to return.
  Pause Answer(Reply reply);
  bool answered() const { return done_ == nullptr; }
  // Steps `inner`, a task run inside this one (an operation, an LLDP
  // request) on this task's waker. Its pause is this call's; kDone once it
  // has ended.
  Pause StepInner(Task& inner);

  const Env& env_;

 private:
  ReplyDone done_;
};

// Runs the call made by `make` on the calling thread (pausing with
// env.sleeper, blocking through awaits) and returns its reply.
Reply RunCall(const Env& env, const CallFactory& make);

}  // namespace ostrel::agent
