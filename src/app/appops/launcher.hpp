// App launchers and the PATH block.
//
// A launcher is the script `<velk home>/bin/<name>` that runs `velk app run <name>` with its own
// arguments; the PATH block is a marked block in the user's shell start-up file that puts the
// launcher directory on PATH. Every path written into them is quoted for the shell that reads
// it (single quotes for sh, bash and zsh, fish quoting for fish), so no path can run anything
// when a shell starts. A file at the launcher path without the launcher marker is never
// overwritten (unless it is empty or the beginning of a launcher, left by a crash), and a
// start-up file keeps everything outside its marked block.
//
// The lookups at the end are replaceable for tests; swap them only on one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/appops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::appops {

inline constexpr std::string_view kLauncherMarker = "# velk-managed launcher";
inline constexpr std::string_view kPathBlockStart = "# >>> velk path >>>";
inline constexpr std::string_view kPathBlockEnd = "# <<< velk path <<<";

// A launcher worked out before anything is written: where it goes, what it holds, and what is
// there now, so that a command failing after the write can put that back.
struct PlannedLauncher {
  std::string Path;
  std::string Content;
  std::optional<std::string> Previous;  // the launcher there now (a refresh), if any
  mode_t PreviousMode = 0;
  std::vector<std::string> MissingDirs;  // directories the write makes, deepest first
};

// The text in fish's single quotes (each \ and ' escaped by a backslash).
std::string fishQuote(std::string_view text);

// The five launcher lines for the velk home, the velk executable and the app name
// (planAppLauncher passes the home made absolute).
std::string appLauncherContent(std::string_view home, std::string_view velkPath,
                               std::string_view name);

// The launcher's path and content, without writing. Fails with the name rules' error, the path
// resolution's error, "launcher path %q already exists and is not managed by velk" for a file
// there without the marker (or for a FIFO, device or socket, which is not read), the error of
// reading the path (other than "does not exist"), "refusing to overwrite symlink <path>" for a
// link, or the error the write would meet in a directory that cannot take the file.
base::Result<PlannedLauncher> planAppLauncher(std::string_view name, const base::Environment& env);
// Creates the directory chain (0700) and replaces the launcher (0700) through a temporary file
// and a rename. On failure the directories it made are removed again.
base::Error writePlannedAppLauncher(const PlannedLauncher& launcher, const base::Environment& env);
// Takes a written launcher back: the previous launcher with its mode, or none, and the
// directories the write made. Gives the first failure.
base::Error undoPlannedAppLauncher(const PlannedLauncher& launcher, const base::Environment& env);
// Plans and writes; gives the launcher path.
base::Result<std::string> installAppLauncher(std::string_view name, const base::Environment& env);

// The file that was removed, or why it was left: `app disconnect` removes only a regular file
// under `<velk home>/bin` that still carries the launcher marker.
struct LauncherRemoval {
  bool Removed = false;  // gone (also when it was already missing)
  std::string Kept;      // why a file at the path was left in place ("" when removed)
};
// A removal worked out before anything is removed.
struct PlannedLauncherRemoval {
  std::string Path;
  bool Remove = false;  // a managed launcher is there
  std::string Kept;     // why a file at the path is to be left ("" otherwise)
  std::string Content;  // the launcher, to put back when the command fails after removing it
  mode_t Mode = 0;
};
// Looks at the path and decides, removing nothing; fails as the removal would when the launcher
// directory does not let this user remove the file.
base::Result<PlannedLauncherRemoval> planAppLauncherRemoval(std::string_view path,
                                                            const base::Environment& env);
// Puts a removed launcher back with its mode (nothing when none was to be removed).
base::Error undoAppLauncherRemoval(const PlannedLauncherRemoval& plan,
                                   const base::Environment& env);
base::Result<LauncherRemoval> removeAppLauncher(
    std::string_view path, const std::function<base::Error(const std::string&)>& remove,
    const base::Environment& env);

// The start-up file for the shell's last path element: ".zshrc", ".bashrc",
// fish's "config.fish" (under $XDG_CONFIG_HOME when it is absolute, else ~/.config), otherwise
// ".profile".
base::Result<std::string> launcherShellConfigPath(const base::Environment& env);
// The three lines of the block for `dir` in the shell's syntax.
std::string renderPathBlock(std::string_view dir, std::string_view shell);
// The text with the block inserted or replaced (see the comment in launcher.cpp).
std::string upsertPathBlock(std::string_view text, std::string_view dir, std::string_view shell);
// CR LF to LF, trailing line feeds stripped, exactly one added.
std::string normalizeConfigText(std::string_view text);
// True when one ":"-separated element of `value` is `dir`, both trimmed and cleaned.
bool pathContainsDir(std::string_view value, std::string_view dir);

// The largest start-up file the PATH block is written into. Such files are a few kilobytes; a
// larger one is refused rather than read whole.
inline constexpr size_t kMaxShellConfigBytes = size_t{16} << 20;

// The PATH block's change worked out before anything is written.
struct PlannedPathBlock {
  std::string ConfigPath;  // the start-up file examined (reported)
  std::string Target;      // the file written: ConfigPath, or the file its link leads to
  std::string Old;         // its content ("" when missing)
  bool Existed = false;    // whether the file was there
  std::string Next;        // what it is to hold
  mode_t Mode = 0600;
  std::vector<std::string> MissingDirs;  // directories the write makes, deepest first
  bool changes() const { return Next != Old; }
};
// Reads the start-up file and works out the new text, writing nothing. A relative directory is
// made absolute against the working directory first. A start-up file that is not a regular file
// (a directory, a FIFO, a device) or is larger than kMaxShellConfigBytes fails ("read <path>:
// not a regular file", "read <path>: larger than 16 MiB"), and so does a change whose directory
// cannot take the file ("write <path>: permission denied", "mkdir <dir>: not a directory").
base::Result<PlannedPathBlock> planLauncherDirOnPath(std::string_view dir,
                                                     const base::Environment& env);
// Writes a planned block (nothing when the text is current); on failure the directories it made
// are removed again.
base::Result<AppPathUpdate> writePlannedPathBlock(const PlannedPathBlock& plan,
                                                  const base::Environment& env);
// Takes back a block that `writePlannedPathBlock` wrote: the file's old text and mode, or no file
// when there was none; the directories the write made are removed again.
base::Error undoPlannedPathBlock(const PlannedPathBlock& plan, const base::Environment& env);
// Plans and writes; gives the file and whether it changed.
base::Result<AppPathUpdate> ensureLauncherDirOnPath(std::string_view dir,
                                                    const base::Environment& env);

// The install choice: an explicit choice wins; otherwise, without `yes` and with a terminal on
// `in`, the question "Install launcher command %q" (default no) on `err`; else no.
base::Result<bool> resolveAppLauncherInstallChoice(std::string_view name, OptionalBool choice,
                                                   std::istream* in, std::ostream& err, bool yes);
// Nothing when PATH already holds `dir`; otherwise the explicit choice, else the question "Add
// %s to your shell PATH" (default no) on a terminal without `yes`, else no. Yes plans the block
// (no plan for no). A relative `dir` is taken against the working directory, for the PATH check
// as for the block.
base::Result<std::optional<PlannedPathBlock>> planLauncherDirOnPathChoice(
    OptionalBool choice, std::istream* in, std::ostream& err, bool yes, std::string_view dir,
    const base::Environment& env);
// Decides as `planLauncherDirOnPathChoice` and writes what it plans.
base::Result<AppPathUpdate> ensureLauncherDirOnPathChoice(OptionalBool choice, std::istream* in,
                                                          std::ostream& err, bool yes,
                                                          std::string_view dir,
                                                          const base::Environment& env);

// The resolved velk home directory.
base::Result<std::string> velkHome(const base::Environment& env);
// Whether the input is a terminal (not merely a character device: /dev/null is not asked), by
// the environment bound to it.
bool inputIsTerminal(std::istream* in);

}  // namespace velk::app::appops
