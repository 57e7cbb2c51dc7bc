// Internal to the runner: the child's own pseudo-terminal and the relay of the user's input and
// window size into it.
#pragma once

#include <limits.h>
#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/keeper.hpp"
#include "base/terminal.hpp"

namespace velk::runner::detail {

// A new pseudo-terminal: the primary side (non-blocking), the secondary side opened once, and
// the secondary's path. The secondary starts with the settings of `like` when that is a
// terminal this process holds in the foreground (else with the usual modes and the control
// characters of `like`), and in any case does not turn a written LF into CR LF, so that the child's
// output reaches the redacting writers as the child wrote it (the user's own terminal still
// converts on display).
struct ChildTerminal {
  base::UniqueFd primary, secondary;
  std::string path;
};
base::Result<ChildTerminal> openChildTerminal(int like);

// Whether `a` and `b` are the same terminal device (either may have been opened as /dev/tty);
// false when either is no terminal.
bool sameTerminal(int a, int b);

// Whether `fd` is this process's controlling terminal.
bool controlsThisProcess(int fd);

// The settings of the terminal `fd`; none when it is no terminal.
std::optional<termios> terminalSettings(int fd);

// Copies the user's input from `from` (-1: none) into the child's terminal `to` (its primary
// side) until `from` hangs up or `Stop` is called, and the window size of `sizeFrom` (-1: none)
// into it at the start, on every SIGWINCH and when this process is continued after a stop (a
// resize while it was stopped was told to the shell only). `raw` (none: nothing) holds the
// user's terminal raw: what it had typed ahead is passed on first, and it is taken raw again when
// this process is continued after a stop (the shell puts its own settings back meanwhile) or
// given the terminal again after running in the background (taken for the first time when this
// process began there); an
// end-of-file key typed before that reaches the child as its own. While this process runs in the
// background of `from` (its controlling terminal), nothing is read there: the keys are the
// shell's, and a read would stop this process.
//
// The suspend key typed while the child's own process group has its terminal would stop
// nothing: that group's leader has its parent (this process) outside the child's session, and
// the system discards a stop from the keyboard for such a group. The relay then does what the
// user's shell would see without velk: it stops that group, puts the user's terminal settings
// back and stops this process's own group (the user's shell takes its terminal back and
// reports the job stopped), and continues the group when this process is continued (`fg`). A shell
// run as the child keeps its jobs in groups of their own, which the key stops as usual. Owns
// neither descriptor.
//
// While `raw` holds the terminal, a keeper process (`base::Keeper`) stands by to put the settings
// back should this process end without doing so itself (kill -9): a shell without job control,
// a script or a make that ran velk would go on with the terminal raw, and an interactive shell
// would keep that as its own state once such a script ended. The keeper touches the terminal only
// when it still holds exactly the raw settings, so a terminal that its shell has taken back
// meanwhile is left alone.
class TerminalRelay {
 public:
  // `settings`: those of `from` before `raw` took it, put back while this process is stopped.
  TerminalRelay(int from, int to, int sizeFrom, base::RawInput* raw = nullptr,
                std::optional<termios> settings = std::nullopt);
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;
  ~TerminalRelay();

  void Stop();

 private:
  void run();
  bool writeAll(const char* data, size_t n);
  // Passes the child's terminal its own end-of-file character.
  bool passEndKey();
  // The same while the child's terminal reads lines (in raw mode the key would be a byte).
  bool passEndOfLines();
  // Where the suspend key lies in `keys` when it would stop nothing (see above), with the group
  // to stop; npos otherwise.
  size_t unheededSuspend(std::string_view keys, pid_t& group) const;
  // Stops `group` and this process's own group; on continuing (`run`) `group` goes on.
  void suspend(pid_t group);
  // Starts the keeper that puts the terminal back when this process is killed (see above).
  void keepTerminal();
  // Takes the user's terminal raw (again) now that this process holds it in the foreground;
  // `raw` tells whether it was taken before. False when the child's terminal went away.
  bool takeRaw(bool& raw);

  // The keeper's copy of this, taken at the fork: the terminal by path, since the keeper keeps
  // no descriptor of this process.
  struct keeping {
    char path[PATH_MAX] = {};
    termios saved{}, raw{};
    bool released = false;
  };

  int from_, to_, sizeFrom_;
  base::RawInput* raw_;
  std::optional<termios> settings_;
  std::string typedAhead_;
  std::optional<base::SignalNotices> sizes_, continued_;  // SIGWINCH, SIGCONT
  base::UniqueFd stop_;
  pid_t stopped_ = 0;  // the group `suspend` stopped, to continue along with this process
  keeping keeping_;
  std::unique_ptr<base::Keeper> keeper_;
  std::thread thread_;
};

}  // namespace velk::runner::detail
