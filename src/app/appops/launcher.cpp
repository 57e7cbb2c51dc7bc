#include "app/appops/launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/appops/appops.hpp"
#include "app/cli/prompter.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/shell.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

namespace velk::app::appops {

using base::Error;

base::Result<std::string> velkHome(const base::Environment& env) {
  auto resolved = paths::Resolve(env);
  if (!resolved) return base::Fail(resolved.error());
  return resolved->HomeDir;
}

bool inputIsTerminal(std::istream* in) {
  if (in == nullptr) return false;
  return ttyutil::IsTerminalReader(*in);
}

namespace {

// $SHELL in `env`.
std::string currentShell(const base::Environment& env) {
  return env.processes.Getenv("SHELL").value_or("");
}

// The running executable when it is named velk, else the velk on PATH, else the bare word.
std::string velkExecutable(const base::Environment& env) {
  auto running = env.processes.Executable();
  auto exe = running ? env.files.EvalSymlinks(*running) : running;
  if (exe && !base::TrimSpace(*exe).empty() && base::Base(*exe) == "velk") return *exe;
  auto found = env.processes.LookPath("velk");
  if (found && !base::TrimSpace(*found).empty()) return *found;
  return std::string("velk");
}

std::string launcherDir(std::string_view home) { return base::JoinPath(home, "bin"); }

bool isFish(std::string_view shell) { return base::Base(base::TrimSpace(shell)) == "fish"; }

// What writing `file` into `dir` (made when missing) would meet, found without writing: the
// directories the write would make, deepest first, or the error it would fail with. The nearest
// directory that exists must be one in which this user may create and remove entries.
base::Result<std::vector<std::string>> dirsForWrite(const std::string& dir, const std::string& file,
                                                    const base::Environment& env) {
  std::vector<std::string> missing;
  for (std::string d = base::Clean(dir);; d = base::Dir(d)) {
    auto info = env.files.Stat(d);
    if (!info) {
      if (!base::Is(info.error(), base::ErrNotExist)) return base::Fail(info.error());
      missing.push_back(d);
      if (base::Dir(d) == d) return missing;
      continue;
    }
    if (!info->isDir) {
      return base::Fail(base::PathError("mkdir", missing.empty() ? d : missing.back(), ENOTDIR));
    }
    if (::faccessat(AT_FDCWD, d.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int e = errno;
      return base::Fail(missing.empty() ? base::PathError("write", file, e)
                                        : base::PathError("mkdir", missing.back(), e));
    }
    return missing;
  }
}

// Removes directories a failed or taken-back write made (deepest first); one that is not empty
// any more, or cannot go, is left: an empty directory is harmless.
void removeDirs(const std::vector<std::string>& dirs, const base::Environment& env) {
  for (const std::string& d : dirs) (void)env.files.Remove(d);
}

// Replaces `path` with `content` in `mode`, as it was before a write that is being taken back.
Error putBack(const std::string& path, const std::string& content, mode_t mode,
              const base::Environment& env) {
  if (Error e = env.files.WriteFile(path, content, mode)) return e;
  return env.files.Chmod(path, mode);
}

// "<question>? [y/N]: " on `err`, answered from `in` through `askYesNo`.
base::Result<bool> confirmNo(std::istream& in, std::ostream& err, std::string_view question) {
  return cli::askYesNo(
      [&]() -> base::Result<cli::yesNoReply> {
        err << question << "? [y/N]: ";
        err.flush();
        std::string line;
        const base::AwaitingInput waiting;
        if (!std::getline(in, line)) {
          if (in.bad()) return base::Fail(Error::New("read answer: input failed"));
          const bool ended = line.empty();
          return cli::yesNoReply{std::move(line), ended};
        }
        return cli::yesNoReply{std::move(line), false};
      },
      &err, false);
}

// The decision of a tri-state switch: explicit, else asked on a terminal without --yes, else no.
base::Result<bool> decide(OptionalBool choice, std::istream* in, std::ostream& err, bool yes,
                          std::string_view question) {
  if (choice.Set) return choice.Value;
  if (yes || !inputIsTerminal(in)) return false;
  return confirmNo(*in, err, question);
}

// The file a write goes to: the target of a symbolic link (start-up files are often links into
// a dotfiles checkout), else the path itself. A link whose target is not there yet (a fresh
// checkout) leads to that missing file, which the write then creates as an editor would; the
// link itself is kept.
base::Result<std::string> writeTarget(const std::string& path, const base::Environment& env) {
  auto info = env.files.Lstat(path);
  if (!info || !info->isSymlink) return path;
  auto resolved = env.files.EvalSymlinks(path);
  if (resolved || !base::Is(resolved.error(), base::ErrNotExist)) return resolved;
  // Follow the chain link by link to the first name that does not exist. A link's text is read
  // from the directory that holds the link; its directory part is resolved on disk (links and
  // ".." as the system resolves them) and its last name is the next step.
  std::string at = path;
  for (int hops = 0; hops < 255; ++hops) {
    auto hop = env.files.Lstat(at);
    if (!hop) {
      if (base::Is(hop.error(), base::ErrNotExist)) return at;
      return base::Fail(hop.error());
    }
    if (!hop->isSymlink) break;
    auto link = env.files.ReadLink(at);
    if (!link) return base::Fail(link.error());
    const size_t atSlash = at.find_last_of('/');
    const std::string next = base::IsAbs(*link) || atSlash == std::string::npos
                                 ? *link
                                 : at.substr(0, atSlash + 1) + *link;
    const size_t slash = next.find_last_of('/');
    const std::string name = slash == std::string::npos ? next : next.substr(slash + 1);
    // A link to a directory names no file to create.
    if (name.empty() || name == "." || name == "..") break;
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : next.substr(0, slash));
    auto dir = env.files.EvalSymlinks(parent);
    if (!dir) {
      // The directory is not there either: the write creates it along with the file.
      if (base::Is(dir.error(), base::ErrNotExist)) return base::Clean(next);
      return base::Fail(dir.error());
    }
    at = base::JoinPath(*dir, name);
  }
  return resolved;
}

}  // namespace

std::string fishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The "--" after the name ends velk's own reading of the words: `app run` drops it, and every
// word after it, help words and a "--" included, reaches the app as the user typed it.
std::string appLauncherContent(std::string_view home, std::string_view velkPath,
                               std::string_view name) {
  return fmt::format(
      "#!/usr/bin/env bash\n{}\nset -euo pipefail\nexport VELK_HOME={}\nexec {} app run {} -- "
      "\"$@\"\n",
      kLauncherMarker, base::ShellSingleQuote(home), base::ShellSingleQuote(velkPath), base::ShellSingleQuote(name));
}

base::Result<PlannedLauncher> planAppLauncher(std::string_view name, const base::Environment& env) {
  if (Error e = validateAppConsumerName(name)) return base::Fail(e);
  auto home = velkHome(env);
  if (!home) return base::Fail(home.error());
  auto absoluteHome = cli::absoluteFromHere(*home, env);
  if (!absoluteHome) return base::Fail(absoluteHome.error());
  const std::string trimmed = base::TrimSpace(name);
  PlannedLauncher plan{base::JoinPath(launcherDir(*home), trimmed),
                       appLauncherContent(*absoluteHome, velkExecutable(env), trimmed)};
  auto notManaged = [&] {
    return base::Fail(base::NewError("launcher path {} already exists and is not managed by velk",
                                     base::Quote(plan.Path)));
  };
  auto link = env.files.Lstat(plan.Path);
  if (!link && !base::Is(link.error(), base::ErrNotExist)) return base::Fail(link.error());
  // A FIFO is never opened (the read would wait for a writer), nor a device read.
  if (auto info = env.files.Stat(plan.Path); info && !info->isRegular && !info->isDir) {
    return notManaged();
  }
  auto existing = env.files.ReadFile(plan.Path);
  if (existing) {
    // A launcher cut short by a crash is still ours and is replaced.
    if (base::ClassifyManagedScript(*existing, kLauncherMarker) == base::ManagedScript::foreign) {
      return notManaged();
    }
    auto info = env.files.Stat(plan.Path);
    if (!info) return base::Fail(info.error());
    plan.Previous = std::move(*existing);
    plan.PreviousMode = info->mode;
  } else if (!base::Is(existing.error(), base::ErrNotExist)) {
    return base::Fail(existing.error());
  }
  // The write replaces the path, never what a link there leads to.
  if (link && link->isSymlink) {
    return base::Fail(base::NewError("refusing to overwrite symlink {}", plan.Path));
  }
  auto dirs = dirsForWrite(base::Dir(plan.Path), plan.Path, env);
  if (!dirs) return base::Fail(dirs.error());
  plan.MissingDirs = std::move(*dirs);
  return plan;
}

Error writePlannedAppLauncher(const PlannedLauncher& launcher, const base::Environment& env) {
  Error e = env.files.MkdirAll(base::Dir(launcher.Path), 0700);
  // One rename: the launcher on PATH is always a whole one, the old or the new.
  if (!e) e = env.files.WriteFile(launcher.Path, launcher.Content, 0700);
  if (e) removeDirs(launcher.MissingDirs, env);
  return e;
}

Error undoPlannedAppLauncher(const PlannedLauncher& launcher, const base::Environment& env) {
  Error e;
  if (launcher.Previous) {
    e = putBack(launcher.Path, *launcher.Previous, launcher.PreviousMode, env);
  } else {
    e = env.files.Remove(launcher.Path);
    if (base::Is(e, base::ErrNotExist)) e = {};
  }
  removeDirs(launcher.MissingDirs, env);
  return e;
}

base::Result<std::string> installAppLauncher(std::string_view name, const base::Environment& env) {
  auto plan = planAppLauncher(name, env);
  if (!plan) return base::Fail(plan.error());
  if (Error e = writePlannedAppLauncher(*plan, env)) return base::Fail(e);
  return plan->Path;
}

base::Result<PlannedLauncherRemoval> planAppLauncherRemoval(std::string_view path,
                                                            const base::Environment& env) {
  PlannedLauncherRemoval plan;
  plan.Path = base::TrimSpace(path);
  auto info = env.files.Lstat(plan.Path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return plan;
    return base::Fail(info.error());
  }
  auto home = velkHome(env);
  if (!home) return base::Fail(home.error());
  if (!info->isRegular) {
    plan.Kept = "it is not a regular file";
    return plan;
  }
  if (base::Clean(base::Dir(plan.Path)) != base::Clean(launcherDir(*home))) {
    plan.Kept = "it is outside the velk launcher directory";
    return plan;
  }
  auto content = env.files.ReadFile(plan.Path);
  if (!content) return base::Fail(content.error());
  if (base::ClassifyManagedScript(*content, kLauncherMarker) == base::ManagedScript::foreign) {
    plan.Kept = "it is not a velk-managed launcher";
    return plan;
  }
  const std::string dir = base::Dir(plan.Path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return base::Fail(base::PathError("remove", plan.Path, errno));
  }
  plan.Remove = true;
  plan.Content = std::move(*content);
  plan.Mode = info->mode;
  return plan;
}

Error undoAppLauncherRemoval(const PlannedLauncherRemoval& plan, const base::Environment& env) {
  if (!plan.Remove) return {};
  return putBack(plan.Path, plan.Content, plan.Mode, env);
}

base::Result<LauncherRemoval> removeAppLauncher(
    std::string_view path, const std::function<Error(const std::string&)>& remove,
    const base::Environment& env) {
  auto plan = planAppLauncherRemoval(path, env);
  if (!plan) return base::Fail(plan.error());
  LauncherRemoval result;
  result.Kept = plan->Kept;
  if (!result.Kept.empty()) return result;
  if (plan->Remove) {
    if (Error e = remove(plan->Path); e && !base::Is(e, base::ErrNotExist)) return base::Fail(e);
  }
  result.Removed = true;
  return result;
}

base::Result<std::string> launcherShellConfigPath(const base::Environment& env) {
  auto home = env.processes.UserHomeDir();
  if (!home) return base::Fail(home.error());
  const std::string shell = base::Base(base::TrimSpace(currentShell(env)));
  if (shell == "zsh") return base::JoinPath(*home, ".zshrc");
  if (shell == "bash") return base::JoinPath(*home, ".bashrc");
  if (shell == "fish") {
    // fish reads its configuration under $XDG_CONFIG_HOME when that is set.
    std::string config = env.processes.Getenv("XDG_CONFIG_HOME").value_or("");
    if (config.empty() || !base::IsAbs(config)) config = base::JoinPath(*home, ".config");
    return base::JoinPath({config, "fish", "config.fish"});
  }
  return base::JoinPath(*home, ".profile");
}

std::string renderPathBlock(std::string_view dir, std::string_view shell) {
  const std::string line = isFish(shell) ? "set -gx PATH " + fishQuote(dir) + " $PATH"
                                         : "export PATH=" + base::ShellSingleQuote(dir) + ":\"$PATH\"";
  return fmt::format("{}\n{}\n{}\n", kPathBlockStart, line, kPathBlockEnd);
}

std::string normalizeConfigText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

namespace {

// Where the first marked block lies: from the first byte of its start marker line through the
// line break that ends its end marker line.
struct blockSpan {
  size_t begin = 0;
  size_t end = 0;
};

// A marked block is a start marker line and the first end marker line after it, with no other
// start marker line in between. A marker on a line of its own counts (blanks around it
// allowed); one inside other text does not. A start marker that no end marker follows, or an
// end marker that no start marker precedes, is the user's text: it pairs with nothing, so the
// lines after it are never taken for the inside of a block.
std::optional<blockSpan> findPathBlock(std::string_view text) {
  std::optional<size_t> start;  // offset of the last start marker line not yet paired
  size_t at = 0;
  while (at < text.size()) {
    const size_t newline = text.find('\n', at);
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view line = base::TrimSpaceView(text.substr(at, next - at));
    if (line == kPathBlockStart) {
      start = at;
    } else if (line == kPathBlockEnd && start) {
      return blockSpan{*start, next};
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

// The first marked block is replaced where it stands, together with the line break that ended
// its end marker, so rewriting never adds blank lines; every line outside it is kept. Without a
// marked block the block goes at the end, one empty line after what was there.
std::string upsertPathBlock(std::string_view text, std::string_view dir, std::string_view shell) {
  const std::string block = renderPathBlock(dir, shell);
  if (const std::optional<blockSpan> found = findPathBlock(text)) {
    std::string out(text.substr(0, found->begin));
    out += block;
    out += text.substr(found->end);
    return normalizeConfigText(out);
  }
  if (base::TrimSpace(text).empty()) return block;
  return normalizeConfigText(text) + "\n" + block;
}

bool pathContainsDir(std::string_view value, std::string_view dir) {
  if (value.empty()) return false;
  const std::string want = base::Clean(base::TrimSpace(dir));
  for (const std::string& element : base::Split(value, ":")) {
    if (base::Clean(base::TrimSpace(element)) == want) return true;
  }
  return false;
}

base::Result<PlannedPathBlock> planLauncherDirOnPath(std::string_view relativeOrAbsolute,
                                                     const base::Environment& env) {
  auto dir = cli::absoluteFromHere(relativeOrAbsolute, env);
  if (!dir) return base::Fail(dir.error());
  auto config = launcherShellConfigPath(env);
  if (!config) return base::Fail(config.error());
  PlannedPathBlock plan;
  plan.ConfigPath = *config;
  auto target = writeTarget(*config, env);
  if (!target) return base::Fail(target.error());
  plan.Target = std::move(*target);
  // Only a regular file of bounded size is read: a FIFO there would block the command for ever
  // and a link to a device could feed it without end. Anything else fails before a write.
  if (auto read = base::ReadRegularFile(plan.Target, kMaxShellConfigBytes)) {
    plan.Old = std::move(*read);
    plan.Existed = true;
    if (auto info = env.files.Stat(plan.Target)) plan.Mode = info->mode;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return base::Fail(read.error());
  }
  plan.Next = upsertPathBlock(plan.Old, *dir, currentShell(env));
  if (plan.changes()) {
    auto dirs = dirsForWrite(base::Dir(plan.Target), plan.Target, env);
    if (!dirs) return base::Fail(dirs.error());
    plan.MissingDirs = std::move(*dirs);
  }
  return plan;
}

base::Result<AppPathUpdate> writePlannedPathBlock(const PlannedPathBlock& plan,
                                                  const base::Environment& env) {
  AppPathUpdate update{plan.ConfigPath, false};
  if (!plan.changes()) return update;
  Error e = env.files.MkdirAll(base::Dir(plan.Target), 0700);
  if (!e) e = env.files.WriteFile(plan.Target, plan.Next, plan.Mode);
  if (e) {
    removeDirs(plan.MissingDirs, env);
    return base::Fail(e);
  }
  update.Changed = true;
  return update;
}

Error undoPlannedPathBlock(const PlannedPathBlock& plan, const base::Environment& env) {
  if (!plan.changes()) return {};
  Error e;
  if (plan.Existed) {
    e = putBack(plan.Target, plan.Old, plan.Mode, env);
  } else {
    e = env.files.Remove(plan.Target);
    if (base::Is(e, base::ErrNotExist)) e = {};
  }
  removeDirs(plan.MissingDirs, env);
  return e;
}

base::Result<AppPathUpdate> ensureLauncherDirOnPath(std::string_view dir,
                                                    const base::Environment& env) {
  auto plan = planLauncherDirOnPath(dir, env);
  if (!plan) return base::Fail(plan.error());
  return writePlannedPathBlock(*plan, env);
}

base::Result<bool> resolveAppLauncherInstallChoice(std::string_view name, OptionalBool choice,
                                                   std::istream* in, std::ostream& err, bool yes) {
  return decide(choice, in, err, yes,
                fmt::format("Install launcher command {}", base::Quote(base::TrimSpace(name))));
}

base::Result<std::optional<PlannedPathBlock>> planLauncherDirOnPathChoice(
    OptionalBool choice, std::istream* in, std::ostream& err, bool yes,
    std::string_view relativeOrAbsolute, const base::Environment& env) {
  using Planned = std::optional<PlannedPathBlock>;
  auto dir = cli::absoluteFromHere(relativeOrAbsolute, env);
  if (!dir) return base::Fail(dir.error());
  if (pathContainsDir(env.processes.Getenv("PATH").value_or(""), *dir)) return Planned();
  auto add = decide(choice, in, err, yes, fmt::format("Add {} to your shell PATH", *dir));
  if (!add) return base::Fail(add.error());
  if (!*add) return Planned();
  auto plan = planLauncherDirOnPath(*dir, env);
  if (!plan) return base::Fail(plan.error());
  return Planned(std::move(*plan));
}

base::Result<AppPathUpdate> ensureLauncherDirOnPathChoice(OptionalBool choice, std::istream* in,
                                                          std::ostream& err, bool yes,
                                                          std::string_view dir,
                                                          const base::Environment& env) {
  auto plan = planLauncherDirOnPathChoice(choice, in, err, yes, dir, env);
  if (!plan) return base::Fail(plan.error());
  if (!*plan) return AppPathUpdate{};
  return writePlannedPathBlock(**plan, env);
}

}  // namespace velk::app::appops
