/*
 * Reads process facts out of /proc/<pid>/stat text that a passed-in reader supplies, so nothing
 * here is cached and each call sees the process as it is then. State, start time and parent pid
 * are picked by position from the fields after the command name. The ancestor walk repeats the
 * parent lookup, and the peer check searches that walk's result.
 */
#include "daemonclient/process_stat.hpp"

#include <charconv>
#include <optional>
#include <set>

#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::daemonclient {
namespace {

using base::Error;

// The fields after the command name of a stat line: the command sits between the first "("
// and the last ")" and may itself hold ")" and blanks.
std::optional<std::vector<std::string>> statFields(std::string_view line) {
  // Searching from the end keeps a command such as "a) b" whole: in "7 (a) b) S 1" the last ")" is
  // at 7, so the fields start at 9 with "S".
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  return base::Fields(line.substr(close + 2));
}

}  // namespace

base::Result<std::int64_t> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes a "-" but no "+", hence the strip above; without the sign check "+-5" would
  // pass as -5. The end check refuses trailing text such as "12x".
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && text.front() == '+')) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Fail(base::NewError("strconv.Atoi: parsing {}: {}", base::Quote(text), why));
  }
  return value;
}

ProcStatReader procStatReader(const base::Environment& env) {
  return [&env](std::int64_t pid) {
    return env.files.ReadFile("/proc/" + std::to_string(pid) + "/stat");
  };
}

std::string processState(std::int64_t pid, const ProcStatReader& read) {
  if (pid <= 0) return "";
  auto line = read(pid);
  if (!line) return "";
  auto fields = statFields(*line);
  return fields && !fields->empty() ? (*fields)[0] : "";
}

std::string realProcessIdentity(std::int64_t pid, const ProcStatReader& read) {
  if (pid <= 0) return "";
  auto line = read(pid);
  if (!line) return "";
  auto fields = statFields(*line);
  // The first two stat fields are cut off, so index 19 is field 22 of the line, the start time. It
  // stays text, fit for comparing whether a pid still means the same process.
  if (!fields || fields->size() < 20) return "";
  return (*fields)[19];
}

base::Result<std::int64_t> realProcessParentPID(std::int64_t pid, const ProcStatReader& read) {
  if (pid <= 0) return 0;
  auto line = read(pid);
  if (!line) {
    return base::Fail(base::Errorf(line.error(), "resolve parent pid: {}", line.error()));
  }
  auto fields = statFields(*line);
  if (!fields) return base::Fail(Error::New("parse parent pid: malformed proc stat"));
  if (fields->size() < 2) return base::Fail(Error::New("parse parent pid: short proc stat"));
  auto parent = parseDecimalInt((*fields)[1]);
  if (!parent) {
    return base::Fail(base::Errorf(parent.error(), "parse parent pid: {}", parent.error()));
  }
  return *parent;
}

std::vector<std::int64_t> processLineage(std::int64_t pid, const ProcStatReader& read) {
  std::vector<std::int64_t> lineage;
  if (pid < 1) return lineage;
  lineage.reserve(8);
  std::set<std::int64_t> seen;
  // Each parent is read at a different moment, so reused pids could form a loop; `seen` ends it.
  for (std::int64_t current = pid; current > 0 && seen.insert(current).second;) {
    lineage.push_back(current);
    auto parent = realProcessParentPID(current, read);
    // Pid 1 is never added as an ancestor: 4200 with parent 4100, whose parent is 1, gives {4200,
    // 4100}.
    if (!parent || *parent < 2 || *parent == current) break;
    current = *parent;
  }
  return lineage;
}

bool peerSharesLineage(std::uint32_t peer, std::int64_t pid, const ProcStatReader& read) {
  if (peer == 0 || pid <= 0) return false;
  if (static_cast<std::uint32_t>(pid) == peer) return true;
  for (std::int64_t p : processLineage(pid, read)) {
    if (static_cast<std::uint32_t>(p) == peer) return true;
  }
  return false;
}

}  // namespace velk::daemonclient
