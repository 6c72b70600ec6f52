/*
 * Gives a call's reply to its callback at most once, from a step or else from the destructor, and
 * can run such a call to its end on the calling thread.
 */
#include "service/agent/call.h"

#include <utility>

namespace ostrel::agent {

Reply StoppingReply() {
  Reply reply;
  reply.Fail("agent stopping", "agent stopping");
  return reply;
}

CallTask::CallTask(const Env& env, ReplyDone done) : env_(env), done_(std::move(done)) {}

CallTask::~CallTask() {
  if (!answered()) (void)Answer(StoppingReply());
}

Pause CallTask::Answer(Reply reply) {
  // done_ is emptied before the callback runs, so a second Answer, or the destructor afterwards,
  // finds it null and sends nothing.
  ReplyDone done = std::exchange(done_, nullptr);
  if (done) done(std::move(reply));
  return kDone;
}

Pause CallTask::StepInner(Task& inner) {
  inner.set_waker(waker());
  return inner.Step();
}

Reply RunCall(const Env& env, const CallFactory& make) {
  Reply reply;
  {
    std::unique_ptr<Task> task = make([&reply](Reply r) { reply = std::move(r); });
    (void)RunBlocking(*task, *env.sleeper);
  }  // a call cut short answers as it goes
  return reply;
}

}  // namespace ostrel::agent
