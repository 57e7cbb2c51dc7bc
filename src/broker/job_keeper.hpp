// The keeper of the background jobs' process groups: a small process started from the daemon
// that kills every job's process group when the daemon dies, however it dies (kill -9 too).
//
// Each job runs as the leader of a process group of its own. The leader registers its group
// with the keeper just before its command runs, and the daemon withdraws it once the job has
// ended, over a private socket of which only the daemon (and a leader until it runs) holds the
// other end. The keeper only reads: when it meets
// the end of the socket (the kernel closes the daemon's end when the daemon is gone), it sends
// SIGKILL to every group still registered and exits. It ignores the terminal's and the
// operator's signals, so that only the daemon's end (or SIGKILL) ends it. Orderly, the daemon
// stops its jobs first, then closes the socket and reaps the keeper.
//
// A group's id cannot be taken by a new process while any member of the group lives, and the
// daemon withdraws a group once its job has ended, so the keeper never kills a stranger.
//
// The keeper is started with the first job, while that job's values are in the daemon's memory:
// it is a fresh image of velk (`RunIfAsked`), so that no copy of them lives on in it. Where the
// program cannot be run as the keeper (a test binary), it is a copy of the daemon forked from the
// threaded daemon: it then calls only async-signal-safe functions and allocates nothing. A
// `jobGroupKeeper` may be used from several threads.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/error.hpp"
#include "base/keeper.hpp"

namespace velk::broker {

class jobGroupKeeper {
 public:
  // Starts the keeper. Errors: "socketpair: ...", "fork: ...".
  static base::Result<std::unique_ptr<jobGroupKeeper>> Start();
  // Called first thing in velk's `main`: runs the keeper (and never returns) when velk was started
  // as one, else lets `Start` start a fresh image of velk as the keeper.
  static void RunIfAsked(int argc, char** argv);
  // Closing the socket and reaping the keeper (which kills the groups still registered) is
  // `base::Keeper`'s end.
  ~jobGroupKeeper() = default;
  jobGroupKeeper(const jobGroupKeeper&) = delete;
  jobGroupKeeper& operator=(const jobGroupKeeper&) = delete;

  // A socket on which a job's leader registers its group itself before its command runs
  // (`runner::Input::AnnounceTo`); closed once the leader has started.
  base::UniqueFd announcer() { return keeper_->Announcer(); }
  // Withdraws the process group `group` (a job's leader's pid) once its job has ended.
  void forget(pid_t group);

  pid_t pid() const { return keeper_->pid(); }

  // The most groups the keeper holds at once (well above the jobs that run at once).
  static constexpr int kCapacity = 64;

 private:
  explicit jobGroupKeeper(std::unique_ptr<base::Keeper> keeper) : keeper_(std::move(keeper)) {}

  std::unique_ptr<base::Keeper> keeper_;
};

}  // namespace velk::broker
