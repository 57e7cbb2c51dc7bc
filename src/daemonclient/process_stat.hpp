// The facts of a process that /proc/<pid>/stat gives: its state, its start time, its parent
// and the chain of its ancestors. Reads only; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::daemonclient {

// A decimal integer with an optional sign and nothing around it. Errors:
// `strconv.Atoi: parsing "x": invalid syntax`, `... value out of range`.
base::Result<std::int64_t> parseDecimalInt(std::string_view text);

// Gives a process's stat line; the functions below read through one (tests give their own).
using ProcStatReader = std::function<base::Result<std::string>(std::int64_t pid)>;
// Reads "/proc/<pid>/stat" through the files of `env`, which must outlive the reader.
ProcStatReader procStatReader(const base::Environment& env);

// The state letter of the process's stat line ("R", "S", "Z" ...), or "" when it cannot be read.
std::string processState(std::int64_t pid, const ProcStatReader& read);
// The start time field of the process's stat line, or "" when it cannot be read.
std::string realProcessIdentity(std::int64_t pid, const ProcStatReader& read);
// The parent process id (0 for a pid of 0 or less). Errors: "resolve parent pid: ...",
// "parse parent pid: malformed proc stat", "parse parent pid: short proc stat",
// "parse parent pid: ...".
base::Result<std::int64_t> realProcessParentPID(std::int64_t pid, const ProcStatReader& read);
// The pid, its parent, its grandparent ... until a lookup fails, the parent is below 2 or a
// pid repeats. Empty for a pid below 1.
std::vector<std::int64_t> processLineage(std::int64_t pid, const ProcStatReader& read);
// True when `peer` is `pid` itself or one of its ancestors.
bool peerSharesLineage(std::uint32_t peer, std::int64_t pid, const ProcStatReader& read);

}  // namespace velk::daemonclient
