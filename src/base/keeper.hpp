// A keeper: a small process forked from this one that outlives it by a moment, to clean up
// after it however it ends (kill -9 included).
//
// The keeper holds one end of a private socket of which only this process holds the other.
// It reads 4-byte records from it, handing each to `onRecord`; when it meets the end of the
// socket (the kernel closes this process's end when the process is gone, or `Close` does) it
// calls `atEnd` and exits. It ignores the terminal's and the operator's signals, so that only
// the end of the socket (or SIGKILL) ends it, and it holds no descriptor of this process but
// the socket (its standard streams are the null device): a pipe this process writes into ends
// with it. Orderly, the owner closes the socket and reaps the keeper.
//
// The keeper is forked from a threaded process: `onRecord` and `atEnd` run in the forked child
// and may call only async-signal-safe functions and allocate nothing; `state` is their copy of
// whatever the parent prepared before `Start`. A `Keeper` may be used from several threads.
//
// A keeper that lives as long as a process holding secrets need not keep a copy of that
// process's memory: with a `mode` that the program runs (`RunIfAsked`), the forked child
// executes a fresh image of the program (/proc/self/exe, with an empty environment), which runs
// the keeper from the start with the state the image begins with. Should that fail, the child
// goes on as a copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/thread_annotations.hpp"

namespace velk::base {

class Keeper {
 public:
  struct Actions {
    const char* name = "velk-keeper";  // the keeper's process name
    void (*onRecord)(void* state, std::int32_t record) = nullptr;
    void (*atEnd)(void* state) = nullptr;
    void* state = nullptr;
    // Names the keeper to a fresh image of this program (see `RunIfAsked`); nullptr: the keeper
    // stays a copy of this process.
    const char* mode = nullptr;
  };
  // Called first thing in `main`, while the process has one thread, once for each keeper that
  // the program can run as a fresh image: when the command line asks for `actions.mode` (it is
  // the only argument, and descriptor 3 is the keeper's socket) this runs the keeper and does not
  // return; otherwise it lets `Start` re-execute for that mode. A program that does not call it (a
  // test binary) forks its keepers as copies.
  static void RunIfAsked(int argc, char** argv, const Actions& actions);
  // Forks the keeper. Errors: "socketpair: ...", "fork: ...".
  static Result<std::unique_ptr<Keeper>> Start(const Actions& actions);
  // `Close`, then reaps the keeper.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Sends one record (dropped once the socket is closed).
  void Send(std::int32_t record);
  // A copy of this end of the socket (invalid once closed), for a child that announces itself
  // before it runs (`SpawnOptions::announceFd`). The keeper sees the end of the socket only
  // once every copy is closed: hold it no longer than the start of the child.
  UniqueFd Announcer();
  // Closes this end of the socket: the keeper runs `atEnd` and exits.
  void Close();

  pid_t pid() const { return pid_; }

 private:
  Keeper(UniqueFd out, pid_t pid) : out_(std::move(out)), pid_(pid) {}

  Mutex mu_;
  UniqueFd out_ GUARDED_BY(mu_);
  pid_t pid_;
};

}  // namespace velk::base
