/*
 * Keeps the telemetry state as one JSON record on disk and limits what may enter it. Enable,
 * Disable and RecordRootCommand load the file, change the copy in memory and save it whole, while
 * Forget collects the hashes and then removes the file. Load and Save both pass the state through
 * normalizeState, so expired erasure entries drop out on either way. Enable and RecordRootCommand
 * also call ensureInstallID, which changes the install id when the UTC year differs and keeps the
 * hash of the old one.
 */
#include "telemetry/state.hpp"

#include <chrono>
#include <optional>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "telemetry/payload.hpp"

namespace velk::telemetry {
namespace {

// The constant of the install-hash scheme: the same for every install, 21 ASCII characters.
constexpr std::string_view kInstallHashLabel = "velk.telemetry.hash.1";
// 9600 hours, or 400 days: a hash retired on 1 January 2027 stays listed until 5 February 2028.
constexpr auto kErasureKeep = std::chrono::hours(24 * 400);

// An unset variable and one set to nothing look the same to the callers, which only compare the
// text.
std::string var(const base::Environment& env, std::string_view name) {
  return env.processes.Getenv(name).value_or("");
}

std::set<std::string> setOf(std::initializer_list<const char*> words) {
  return {words.begin(), words.end()};
}

// The state record's writer and reader: the family adds counter tables and the erasure list.
class stateWriter : public base::RecordWriter {
 public:
  void Counts(const char* key, const telemetry::Counts& counts) {
    if (!counts.empty()) obj[key] = countsJSON(counts);
  }
  // Only declared here, because the body writes nested records and stands below the Describe
  // overload for ErasureID.
  void ErasureIDs(const char* key, const std::vector<ErasureID>& list);
};

class stateReader : public base::RecordReader {
 public:
  using base::RecordReader::RecordReader;
  void Counts(std::string_view key, telemetry::Counts& out) {
    // Cleared before the lookup, so a key that is not there leaves no earlier counts behind in
    // `out`.
    out.clear();
    const base::Json* o = FindObject(key, "map[string]int");
    if (o == nullptr) return;
    for (const auto& [k, v] : o->items()) {
      // One value that does not read as a 64-bit integer ends the loop with its error in `err`;
      // entries read before it stay in `out`.
      auto n = base::GetInt64(v);
      if (!n) {
        err = n.error();
        return;
      }
      out[k] = *n;
    }
  }
  void ErasureIDs(std::string_view key, std::vector<ErasureID>& out);
};

// The same calls write an entry through stateWriter and fill one through stateReader, so the key
// names cannot differ between the two directions.
template <typename V, base::RecordOf<ErasureID> R>
void Describe(V& v, R& r) {
  v.Str("hash", r.Hash);
  v.Time("expires_at", r.ExpiresAt);
}

// A new State member needs its line here, or Save would drop it and the next Load would bring back
// its default. Renaming a key has the same effect on values already stored under the old one.
template <typename V, base::RecordOf<State> R>
void Describe(V& v, R& r) {
  using base::Empty;
  v.Bool("enabled", r.Enabled);
  v.Time("consent_at", r.ConsentAt);
  v.Str("install_id", r.InstallID, Empty::omit);
  v.Int("install_year", r.InstallYear, Empty::omit);
  v.Time("last_ping_at", r.LastPingAt);
  v.Int("commands_24h", r.Commands24h, Empty::omit);
  v.Int("commands_total", r.CommandsTotal, Empty::omit);
  v.Counts("root_commands", r.RootCommands);
  v.Counts("setup", r.Setup);
  v.Counts("features", r.Features);
  v.Counts("safety", r.Safety);
  v.Counts("errors", r.Errors);
  v.Counts("performance", r.Performance);
  v.ErasureIDs("erasure_ids", r.ErasureIDs);
}

void stateWriter::ErasureIDs(const char* key, const std::vector<ErasureID>& list) {
  if (list.empty()) return;
  base::OrderedJson a = base::OrderedJson::array();
  for (const ErasureID& e : list) a.push_back(base::WriteRecord<stateWriter>(e));
  obj[key] = std::move(a);
}

void stateReader::ErasureIDs(std::string_view key, std::vector<ErasureID>& out) {
  out.clear();
  const base::Json* list = FindArray(key, "[]telemetry.ErasureID");
  if (list == nullptr) return;
  for (const base::Json& item : *list) {
    ErasureID e;
    // Assigns and tests in one step: a failed entry leaves its error in the reader's `err` and
    // ends the loop before it reaches `out`.
    if ((err = base::ReadRecord<stateReader>(item, e, "telemetry.ErasureID"))) return;
    out.push_back(std::move(e));
  }
}

}  // namespace

// The list is a function-local static, built on the first call; C++ makes concurrent first callers
// wait for it. Matching is exact, so "Run" is not counted as "run".
const std::set<std::string>& RootCommandAllowList() {
  static const std::set<std::string> list =
      setOf({"access",     "agent",      "app",    "approval",       "audit",   "bootstrap",
             "check-repo", "completion", "config", "daemon",         "docs",    "export-backup",
             "import",     "init",       "inject", "lease",          "mcp",     "ping",
             "policy",     "project",    "proof",  "restore-backup", "run",     "secret",
             "session",    "setup",      "status", "telemetry",      "upgrade", "vault",
             "version",    "write-env"});
  return list;
}
const std::set<std::string>& SetupAllowList() {
  static const std::set<std::string> list = setOf({"started", "completed", "proof_succeeded"});
  return list;
}
const std::set<std::string>& InstallMethodAllowList() {
  static const std::set<std::string> list =
      setOf({"unknown", "source", "homebrew", "release-tarball"});
  return list;
}
// These keys use underscores where the root commands use hyphens: "write_env" here, "write-env"
// there. A command name therefore cannot be passed on as a feature key unchanged.
const std::set<std::string>& FeaturesAllowList() {
  static const std::set<std::string> list =
      setOf({"run", "inject", "write_env", "check_repo", "secret_add", "project_bind",
             "agent_connect", "app_connect", "mcp_started"});
  return list;
}
const std::set<std::string>& SafetyAllowList() {
  static const std::set<std::string> list =
      setOf({"redaction_events", "repo_blocks", "audit_verify_failures"});
  return list;
}
const std::set<std::string>& ErrorsAllowList() {
  static const std::set<std::string> list =
      setOf({"usage", "daemon_unreachable", "vault_locked", "permission_denied", "network_timeout",
             "internal"});
  return list;
}
const std::set<std::string>& PerformanceAllowList() {
  static const std::set<std::string> list =
      setOf({"daemon_startup_bucket", "command_duration_bucket"});
  return list;
}

bool IsToken(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    // Explicit ASCII ranges do not depend on the locale and refuse the bytes of non-ASCII UTF-8
    // text: "1.2.0+b3" passes, "a b" does not.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool DisabledByEnv(const base::Environment& env) {
  // " TRUE " blocks telemetry, while "0", "false" or an unlisted word does not.
  std::string value = base::TrimSpace(base::ToLower(var(env, "VELK_TELEMETRY_DISABLED")));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// The NUL bytes keep the parts apart: without them, id "ab1" with year 2027 and id "ab" with year
// 12027 would both hash "ab12027". Changing the label, the order or the separators changes the
// result, so hashes already kept in ErasureIDs would no longer match their ids.
std::string InstallHash(std::string_view installID, std::int64_t year) {
  std::string data(kInstallHashLabel);
  data.push_back('\0');
  data.append(installID);
  data.push_back('\0');
  data.append(std::to_string(year));
  return base::Sha256Hex(base::ByteView(data));
}

std::int64_t utcYear(base::Time t) {
  using namespace std::chrono;
  // floor goes to the earlier day even before 1970: second -1 falls on 31 December 1969, where a
  // cast that truncates toward zero would give 1970.
  const sys_days day = floor<days>(sys_seconds{seconds{t.sec}});
  return static_cast<int>(year_month_day{day}.year());
}

Counts cloneAllowed(const Counts& counts, const std::set<std::string>& allowed) {
  Counts out;
  for (const auto& [key, n] : counts) {
    std::string name = base::TrimSpace(key);
    // Two keys that trim to the same name do not add up; the later one in byte order replaces the
    // earlier.
    if (n > 0 && allowed.count(name) > 0) out[name] = n;
  }
  return out;
}

std::vector<std::string> sortedCountKeys(const Counts& counts) {
  std::vector<std::string> keys;
  for (const auto& [key, n] : counts) {
    if (n > 0) keys.push_back(key);
  }
  return keys;  // a std::map is already in ascending byte order
}

// Works on the caller's copy only, so a new id counts for nothing until the caller saves it. Any
// different year replaces the id, including an earlier one after the clock was set back.
base::Error ensureInstallID(State& state, base::Time t, const base::Environment& env) {
  const std::int64_t year = utcYear(t);
  if (!state.InstallID.empty() && state.InstallYear == year) return {};
  // The year is part of the hash, so an id stored without a positive year is replaced and leaves
  // no erasure entry. The hash has to be taken here, before the id and year are overwritten below.
  if (!state.InstallID.empty() && state.InstallYear > 0) {
    state.ErasureIDs.push_back(
        {InstallHash(state.InstallID, state.InstallYear), t.Add(kErasureKeep)});
  }
  // 32 random bytes make the 64 hexadecimal characters. If this fails, `state` may already hold
  // the new erasure entry beside the old id; both callers in this namespace then return without
  // saving, so the stored file stays as it was.
  auto id = base::RandomHex(32, env.random.Fill);
  if (!id) return base::Errorf(id.error(), "generate telemetry install id: {}", id.error());
  state.InstallID = std::move(*id);
  state.InstallYear = year;
  return {};
}

void normalizeState(State& state, base::Time now) {
  state.InstallID = base::TrimSpace(state.InstallID);
  std::vector<ErasureID> kept;
  for (ErasureID e : state.ErasureIDs) {
    e.Hash = base::TrimSpace(e.Hash);
    if (e.Hash.empty()) continue;
    // An entry that expires exactly at `now` is still kept; one second later it goes.
    if (!e.ExpiresAt.IsZero() && e.ExpiresAt.Before(now)) continue;
    kept.push_back(std::move(e));
  }
  state.ErasureIDs = std::move(kept);
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : list) {
    std::string t = base::TrimSpace(s);
    // The set stores its own copy, so moving `t` out below leaves `seen` intact. The list " a",
    // "a", "", "b" becomes "a", "b".
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string encodeState(const State& state) {
  return base::EncodeIndent(base::WriteRecord<stateWriter>(state)) + "\n";
}

base::Result<State> decodeState(std::string_view text) {
  auto json = base::Parse(text);
  if (!json) return base::Fail(json.error());
  State state;
  if (base::Error err = base::ReadRecord<stateReader>(*json, state, "telemetry.State")) {
    return base::Fail(err);
  }
  return state;
}

// The trimmed text only decides whether a path was given; the path itself is returned untrimmed.
// An explicit path is taken before the test-context check, so tests that set one are never refused
// here.
base::Result<std::string> Store::path() const {
  if (!base::TrimSpace(Path).empty()) return Path;
  if (var(env, "VELK_TEST") == "1" && var(env, "VELK_TELEMETRY_ALLOW_DEFAULT_STATE_PATH") != "1") {
    return base::Fail(ErrTestContextPath);
  }
  return paths::TelemetryStatePath(env);
}

base::Result<State> Store::Load() const {
  auto p = path();
  if (!p) return base::Fail(p.error());
  auto data = env.files.ReadFile(*p);
  if (!data) {
    // Only a missing file counts as a fresh start. Other read errors go back to the caller, which
    // stops Enable and Disable from saving an empty state over a file they could not read.
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    return base::Fail(data.error());
  }
  auto state = decodeState(*data);
  if (!state) return State{};  // a damaged file counts as no file until the next save
  normalizeState(*state, env.clock.Now());
  return *state;
}

base::Error Store::Save(const State& state) const {
  auto p = path();
  if (!p) return p.error();
  // A copy, since the caller's state is const; entries dropped here stay in the caller's value.
  State normalized = state;
  normalizeState(normalized, env.clock.Now());
  if (base::Error err = env.files.MkdirAll(base::Dir(*p), 0700)) return err;
  // Replaced in one rename: a crash leaves the old state, never an empty file. A file that is
  // there keeps its mode.
  return base::ReplaceFileKeepingMode(env, *p, encodeState(normalized), 0600);
}

base::Result<State> Store::Enable(base::Time now) const {
  // Checked before the file is touched, so a refused call changes nothing on disk.
  if (DisabledByEnv(env)) return base::Fail(ErrBlockedByEnv);
  auto state = Load();
  if (!state) return state;
  state->Enabled = true;
  // Set again on a repeated Enable too, so it holds the time of the latest consent, not the first.
  state->ConsentAt = now;
  if (base::Error err = ensureInstallID(*state, now, env)) return base::Fail(err);
  if (base::Error err = Save(*state)) return base::Fail(err);
  return state;
}

// Has no check of the environment, so consent can be withdrawn while telemetry is blocked. Without
// a file it still writes one, holding the empty state with consent off. The install id stays, and
// an Enable in the same year uses it again.
base::Result<State> Store::Disable() const {
  auto state = Load();
  if (!state) return state;
  state->Enabled = false;
  if (base::Error err = Save(*state)) return base::Fail(err);
  return state;
}

base::Result<std::vector<std::string>> Store::ErasureHashes() const {
  auto state = Load();
  if (!state) return base::Fail(state.error());
  std::vector<std::string> hashes;
  if (!base::TrimSpace(state->InstallID).empty() && state->InstallYear > 0) {
    hashes.push_back(InstallHash(state->InstallID, state->InstallYear));
  }
  for (const ErasureID& e : state->ErasureIDs) hashes.push_back(e.Hash);
  return dedupeStrings(hashes);
}

base::Result<std::vector<std::string>> Store::Forget() const {
  // Must come before the removal: the file holds the id from which the current hash is computed.
  auto hashes = ErasureHashes();
  if (!hashes) return hashes;
  auto p = path();
  if (!p) return base::Fail(p.error());
  // A file that is already gone counts as success, so a second Forget returns an empty list.
  if (base::Error err = env.files.Remove(*p); err && !base::Is(err, base::ErrNotExist)) {
    return base::Fail(err);
  }
  return hashes;
}

// Reports nothing because it returns void: each obstacle simply ends the call. The environment is
// tested before the disk is read, and without consent no file is written.
void Store::RecordRootCommand(std::string_view name, base::Time now) const {
  if (DisabledByEnv(env)) return;
  auto state = Load();
  if (!state || !state->Enabled) return;
  std::string word = base::TrimSpace(name);
  if (RootCommandAllowList().count(word) == 0) return;
  state->Commands24h++;
  state->CommandsTotal++;
  state->RootCommands[word]++;
  // The counters above were raised in memory only, so a failure here drops this command's count as
  // well.
  if (ensureInstallID(*state, now, env)) return;
  (void)Save(*state);
}

}  // namespace velk::telemetry
