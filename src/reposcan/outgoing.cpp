#include <algorithm>

#include "base/text.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Context;
using base::Error;
using base::Fail;

namespace {

// The longest pre-push line, its newline included.
constexpr size_t kMaxRefLine = 65536;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool sameLengthIDs(std::string_view a, std::string_view b) {
  return validObjectID(a) && validObjectID(b) && a.size() == b.size();
}

void appendOnce(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// True for a name that can only be a configured remote's: no URL, path, pattern or option.
bool plainRemoteName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && std::string_view("*?[\\:~^").find(c) == std::string_view::npos;
  });
}

// The objects the refs of the remote `remote` point at now, as the repository the push goes to
// (its push URL) answers; none when it cannot be asked, so that nothing is left out. Its
// remote-tracking refs would not do: they say what the fetch URL had when it was last fetched,
// which need not be where the push goes (a push URL of its own, or a URL changed since, as when
// a history moves to a new, public remote).
std::vector<std::string> remoteRefIDs(const Context& ctx, const std::string& root,
                                      std::string_view remote, const base::Environment& env) {
  if (!plainRemoteName(remote)) return {};
  base::Result<std::string> url = gitOutput(
      outgoingGitCommand(ctx, root, {"remote", "get-url", "--push", std::string(remote)}, env));
  if (!url || base::TrimSpace(*url).empty()) return {};
  std::string target = base::TrimSpace(*url);
  // A local path given relative names a folder from the repository's top, where git runs the
  // hook; the query runs elsewhere.
  if (target.find(':') == std::string::npos && !base::IsAbs(target)) {
    target = base::JoinPath(root, target);
  }
  base::Result<std::vector<std::string>> ids = gitsafe::RemoteRefIDs(ctx, target, env);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace

bool validObjectID(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), isHex);
}

bool zeroObjectID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; });
}

base::Result<std::vector<RefUpdate>> ReadRefUpdates(std::istream& in) {
  std::vector<RefUpdate> updates;
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return updates;
  for (int lineNo = 1;; ++lineNo) {
    std::string line;
    bool sawNewline = false;
    bool atEnd = false;
    for (;;) {
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        atEnd = true;
        break;
      }
      if (line.size() + 1 > kMaxRefLine) {
        return Fail(Error::New("read pre-push ref updates: line too long"));
      }
      if (c == '\n') {
        sawNewline = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (atEnd && !sawNewline && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() != 4 || !sameLengthIDs(f[1], f[3])) {
      return Fail(base::NewError(
          "invalid pre-push ref update on line {}; expected local-ref local-oid remote-ref "
          "remote-oid",
          lineNo));
    }
    updates.push_back({f[0], base::ToLower(f[1]), f[2], base::ToLower(f[3])});
    if (atEnd) break;
  }
  return updates;
}

ScanOutcome ScanOutgoing(const Context& ctx, const std::string& root,
                         const std::vector<redactor::Secret>& items, int64_t maxBytes,
                         const std::vector<RefUpdate>& updates, std::string_view remote,
                         const base::Environment& env) {
  const clock::time_point start = clock::now();
  const int64_t cap = effectiveMaxBytes(maxBytes);
  ScanOutcome out;
  Result& r = out.result;
  r.Walker = "git-outgoing";
  r.Complete = true;
  std::unique_ptr<objectBatch> batch;
  Error err;
  auto leave = [&]() -> ScanOutcome {
    if (batch) {
      Error closed = batch->close(static_cast<bool>(err));
      if (!err) err = closed;
    }
    if (err) addIssue(r, {".", "object_scan_failed", err.message()});
    finish(r, start);
    out.err = err;
    return std::move(out);
  };

  std::vector<std::string> starts, candidates;
  for (const RefUpdate& u : updates) {
    if (!sameLengthIDs(u.LocalOID, u.RemoteOID)) {
      err = Error::New("invalid pre-push object ID");
      return leave();
    }
    if (!zeroObjectID(u.LocalOID)) appendOnce(starts, u.LocalOID);
    if (!zeroObjectID(u.RemoteOID)) appendOnce(candidates, u.RemoteOID);
  }
  if (starts.empty()) return leave();

  base::Result<std::unique_ptr<objectBatch>> started = objectBatch::start(ctx, root, env);
  if (!started) {
    err = started.error();
    return leave();
  }
  batch = std::move(*started);

  // What the remote's refs reach is there already: the refs the push updates, and the others
  // as the remote names them now.
  for (const std::string& id : remoteRefIDs(ctx, root, remote, env)) {
    if (validObjectID(id) && id.size() == starts.front().size()) appendOnce(candidates, id);
  }

  // Remote commits this repository has bound what is new; unknown ones cannot be excluded.
  std::string revs;
  for (const std::string& id : starts) revs += id + "\n";
  for (const std::string& id : candidates) {
    base::Result<objectBatch::Header> h = batch->info(id);
    if (!h) {
      err = h.error();
      return leave();
    }
    if (h->found) revs += "^" + id + "\n";
  }

  const clock::time_point enumStart = clock::now();
  base::Result<std::string> listed = [&]() -> base::Result<std::string> {
    base::Result<gitsafe::Command> cmd = outgoingGitCommand(
        ctx, root, {"rev-list", "--objects", "--no-object-names", "--stdin"}, env);
    if (!cmd) return Fail(cmd.error());
    base::Result<base::RunResult> run = env.processes.Run(cmd->ctx, cmd->spawn, revs);
    if (!run) return Fail(run.error());
    if (!run->status.Success()) return Fail(gitsafe::Failure(*run));
    return std::move(run->out);
  }();
  r.Stats.EnumerationMS = elapsedMS(enumStart);
  if (!listed) {
    err = base::Errorf(listed.error(), "enumerate outgoing Git objects: {}", listed.error());
    return leave();
  }

  const matchPlan plan = compile(r, items, {});
  const std::vector<std::string> ids = base::Fields(*listed);
  r.Stats.SourcesEnumerated = static_cast<int64_t>(ids.size());
  std::unique_ptr<matcherScratch> scratch = plan.NewScratch();
  for (const std::string& id : ids) {
    if (!validObjectID(id)) {
      err = Error::New("invalid outgoing object ID returned by Git");
      return leave();
    }
    base::Result<objectBatch::Header> h = measure(r.Stats.ReadMS, [&] { return batch->info(id); });
    if (!h) {
      err = h.error();
      return leave();
    }
    if (!h->found) {
      err = base::NewError("outgoing Git object {} is unavailable", id);
      return leave();
    }
    const std::string path = "git:" + h->type + ":" + id;
    if (h->size > cap) {
      addSkip(r, path, h->size);
      continue;
    }
    base::Result<std::string> data =
        measure(r.Stats.ReadMS, [&] { return batch->contents(id, h->type, h->size); });
    if (!data) {
      err = data.error();
      return leave();
    }
    match(r, path, *data, plan, scratch.get());
  }
  return leave();
}

}  // namespace velk::reposcan
