// The site's leader takes up the site's noted runs (background.h): every
// note it finds when it comes to lead (the runs cut short where the last
// leader stopped or died, and those left to it meanwhile), then each note as
// it is written, well within a second.
//
//   NoteWatcher watcher(etcd, "/ostrel/site-a/notes/", leader.env());
//   watcher.Start();
//   ...
//   watcher.Stop();   // once the background tasks' runner has stopped
//
// It follows env.leadership. While this agent leads, it watches the notes'
// keys from the revision it read just before listing them, so that a note
// written meanwhile is seen in the list, the watch or both, and is taken up
// once (a note already under way, or gone by the time it is seen, is not
// taken up). When the watch ends (a compaction, a member lost, more events
// than it holds) it lists and watches again. When this agent stops leading,
// the runs it took up cut themselves short (Stopping) and the next leader
// takes up their notes.
//
// Thread safety: Start and Stop belong to the owner; the watcher's own
// thread does the rest.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/core/tasks.h"
#include "internal/storage/etcd_client.h"
#include "service/agent/agent.h"

namespace ostrel::agent {

class NoteWatcher {
 public:
  // `env` (the leader's Env, with its leadership and notes) outlives this.
  NoteWatcher(std::shared_ptr<const storage::EtcdClient> etcd, std::string prefix, const Env& env);
  ~NoteWatcher();  // Stops.
  NoteWatcher(const NoteWatcher&) = delete;
  NoteWatcher& operator=(const NoteWatcher&) = delete;

  void Start();
  // Ends the thread; bounded by one wait of the watch and, when notes are
  // being taken up, by the note at hand once the runner has stopped (the
  // next fails to start and ends the take-up).
  void Stop();

  // How long a wait for this agent to lead, or for the watch's next event,
  // lasts at most.
  static constexpr std::chrono::milliseconds kPoll{100};
  // The pause after etcd could not be read or watched.
  static constexpr std::chrono::milliseconds kRetry{1000};

 private:
  void Run();
  // While this agent leads: lists the notes, takes them up, follows the
  // watch. Returns when it no longer leads or at the stop (true), or when
  // etcd could not be read or the watch ended (false).
  bool Lead();
  // Takes up the note created under `key` if it is still there.
  void TakeUp(const std::string& key);

  const std::shared_ptr<const storage::EtcdClient> etcd_;
  const std::string prefix_;
  const Env& env_;

  StopSignal stop_;
  std::thread thread_;
};

}  // namespace ostrel::agent
