#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/text.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Context;
using base::Error;
using base::Fail;

std::function<int()> ReaderCountFunc = [] {
  cpu_set_t set;
  int n = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 8);
};

namespace {

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// A whole regular file. Anything else fails instead of blocking (a FIFO) or never ending (a
// device).
base::Result<std::string> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  fdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(base::NewError("read {}: not a regular file", path));
  std::string data;
  data.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

struct dirListing {
  std::vector<DirEntry> entries;
  Error err;
};

// The entries of a directory sorted by name.
dirListing readDir(const std::string& path) {
  dirListing res;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    res.err = base::PathError("open", path, errno);
    return res;
  }
  for (;;) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) res.err = base::PathError("readdirent", path, errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), d->d_type == DT_DIR};
    if (d->d_type == DT_UNKNOWN) {
      base::Result<base::FileInfo> info = base::Lstat(base::JoinPath(path, name));
      e.isDir = info && info->isDir;
    }
    res.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(res.entries.begin(), res.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return res;
}

Error walk(const std::string& path, const DirEntry& entry, const WalkVisit& visit) {
  Error err = visit(path, &entry, {});
  if (err || !entry.isDir) {
    if (err && base::Is(err, SkipDir) && entry.isDir) return {};
    return err;
  }
  dirListing listing = readDir(path);
  if (listing.err) {
    // Second call for the same directory, to report why it could not be listed.
    if (Error e = visit(path, &entry, listing.err)) {
      if (base::Is(e, SkipDir) && entry.isDir) return {};
      return e;
    }
  }
  for (const DirEntry& child : listing.entries) {
    if (Error e = walk(base::JoinPath(path, child.name), child, visit)) {
      if (base::Is(e, SkipDir)) break;
      return e;
    }
  }
  return {};
}

// Go's filepath.WalkDir: lexical order, symbolic links not followed.
Error walkDir(const std::string& root, const WalkVisit& visit) {
  base::Result<base::FileInfo> info = base::Lstat(root);
  Error err;
  if (!info) {
    err = visit(root, nullptr, info.error());
  } else {
    err = walk(root, DirEntry{base::Base(root), info->isDir}, visit);
  }
  if (base::Is(err, SkipDir)) return {};
  return err;
}

// `path` relative to `root` when it lies inside it.
base::Result<std::string> relPath(const std::string& root, const std::string& path) {
  const std::string r = base::Clean(root);
  const std::string p = base::Clean(path);
  if (p == r) return std::string(".");
  if (r == "." && !base::IsAbs(p) && p != ".." && !base::HasPrefix(p, "../")) return p;
  const std::string prefix = r == "/" ? r : r + "/";
  if (base::HasPrefix(p, prefix)) return p.substr(prefix.size());
  return Fail(base::NewError("Rel: can't make {} relative to {}", path, root));
}

// What reading and matching one source found, computed off the reporting thread.
struct sourceOutcome {
  enum class Kind { scanned, directory, statFailed, readFailed, tooLarge };
  Kind kind = Kind::scanned;
  Error err;
  int64_t size = 0;
  std::vector<uint32_t> hits;
  double readMS = 0;
  double matchMS = 0;
};

sourceOutcome scanSource(const std::string& root, const std::string& path, int64_t maxBytes,
                         const ScanDeps& deps, const matchPlan& plan, matcherScratch* scratch) {
  sourceOutcome o;
  const std::string full = base::JoinPath(root, path);
  base::Result<base::FileInfo> info = measure(o.readMS, [&] { return deps.Stat(full); });
  if (!info) {
    o.kind = sourceOutcome::Kind::statFailed;
    o.err = info.error();
    return o;
  }
  if (info->isDir) {
    o.kind = sourceOutcome::Kind::directory;
    return o;
  }
  if (info->size > maxBytes) {
    o.kind = sourceOutcome::Kind::tooLarge;
    o.size = info->size;
    return o;
  }
  base::Result<std::string> data = measure(o.readMS, [&] { return deps.ReadFile(full); });
  if (!data) {
    o.kind = sourceOutcome::Kind::readFailed;
    o.err = data.error();
    return o;
  }
  o.size = static_cast<int64_t>(data->size());
  if (o.size > maxBytes) {
    o.kind = sourceOutcome::Kind::tooLarge;
    return o;
  }
  measure(o.matchMS, [&] { plan.Hits(*data, scratch, o.hits); });
  return o;
}

// Hands out source indices to a pool of readers and gives their outcomes back in order. A
// reader runs at most `window` sources ahead of the one being reported.
class orderedPool {
 public:
  orderedPool(size_t count, size_t readers,
              std::function<sourceOutcome(size_t, matcherScratch*)> work,
              std::function<std::unique_ptr<matcherScratch>()> newScratch)
      : outcomes_(count), ready_(count, 0), window_(readers * 4), work_(std::move(work)) {
    for (size_t i = 0; i < readers; ++i) {
      threads_.emplace_back([this, scratch = newScratch()]() mutable { run(scratch.get()); });
    }
  }
  ~orderedPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

  sourceOutcome take(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_[i] != 0; });
    sourceOutcome o = std::move(outcomes_[i]);
    reported_ = i + 1;
    lock.unlock();
    cv_.notify_all();
    return o;
  }

 private:
  void run(matcherScratch* scratch) {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock,
                 [&] { return stop_ || next_ >= outcomes_.size() || next_ < reported_ + window_; });
        if (stop_ || next_ >= outcomes_.size()) return;
        i = next_++;
      }
      sourceOutcome o = work_(i, scratch);
      {
        std::lock_guard lock(mu_);
        outcomes_[i] = std::move(o);
        ready_[i] = 1;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sourceOutcome> outcomes_;
  std::vector<char> ready_;
  size_t next_ = 0;
  size_t reported_ = 0;
  const size_t window_;
  bool stop_ = false;
  std::function<sourceOutcome(size_t, matcherScratch*)> work_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

ScanDeps DefaultDeps() {
  ScanDeps d;
  d.Stat = [](const std::string& path) { return base::Stat(path); };
  d.ReadFile = readRegularFile;
  d.WalkDir = walkDir;
  d.GitLsFiles = defaultGitLsFiles;
  d.GitLsDeleted = defaultGitLsDeleted;
  d.Index = ByteIndex;
  d.GitStagedNames = defaultGitStagedNames;
  d.GitStagedSize = defaultGitStagedSize;
  d.GitStagedBlob = defaultGitStagedBlob;
  return d;
}

ScanDeps withDefaults(ScanDeps deps) {
  ScanDeps d = DefaultDeps();
  if (!deps.Stat) deps.Stat = d.Stat;
  if (!deps.ReadFile) deps.ReadFile = d.ReadFile;
  if (!deps.WalkDir) deps.WalkDir = d.WalkDir;
  if (!deps.GitLsFiles) deps.GitLsFiles = d.GitLsFiles;
  if (!deps.GitLsDeleted) deps.GitLsDeleted = d.GitLsDeleted;
  if (!deps.Index) deps.Index = d.Index;
  if (!deps.GitStagedNames) deps.GitStagedNames = d.GitStagedNames;
  if (!deps.GitStagedSize) deps.GitStagedSize = d.GitStagedSize;
  if (!deps.GitStagedBlob) deps.GitStagedBlob = d.GitStagedBlob;
  return deps;
}

Enumeration Enumerate(const Context& ctx, const std::string& root, const ScanDeps& depsIn) {
  const ScanDeps deps = withDefaults(depsIn);
  Enumeration res;
  if (deps.Stat(base::JoinPath(root, ".git"))) {
    base::Result<std::vector<std::string>> listed = deps.GitLsFiles(ctx, root);
    if (listed) {
      res.paths = std::move(*listed);
      return res;
    }
  }
  res.walked = true;
  std::vector<Error> errs;
  Error end = deps.WalkDir(
      root, [&](const std::string& path, const DirEntry* entry, const Error& err) -> Error {
        if (err) {
          errs.push_back(base::Errorf(err, "{}: {}", path, err));
          return {};
        }
        if (Error done = ctx.Err()) return done;
        if (entry->isDir && entry->name == ".git") return SkipDir;
        if (entry->isDir) return {};
        base::Result<std::string> rel = relPath(root, path);
        if (!rel) return rel.error();
        res.paths.push_back(std::move(*rel));
        return {};
      });
  if (end) errs.push_back(end);
  res.err = Error::Join(std::move(errs));
  return res;
}

ScanOutcome Scan(const Context& ctx, const std::string& root, const std::vector<store::Item>& items,
                 int64_t maxBytes, const ScanDeps& depsIn) {
  const clock::time_point start = clock::now();
  ScanOutcome out;
  Result& r = out.result;
  const ScanDeps deps = withDefaults(depsIn);
  const int64_t cap = effectiveMaxBytes(maxBytes);
  std::vector<Error> errs;

  const clock::time_point enumStart = clock::now();
  Enumeration e = Enumerate(ctx, root, deps);
  r.Walker = e.walked ? "walkdir" : "git-ls-files";
  r.Complete = true;
  r.Stats.EnumerationMS = elapsedMS(enumStart);
  r.Stats.SourcesEnumerated = static_cast<int64_t>(e.paths.size());
  if (e.err) {
    addIssue(r, {".", "enumeration_failed", e.err.message()});
    errs.push_back(e.err);
  }

  const matchPlan plan = compile(r, items, deps.Index);

  const size_t count = e.paths.size();
  const size_t readers =
      std::min<size_t>(static_cast<size_t>(std::max(1, ReaderCountFunc())), count);
  std::unique_ptr<orderedPool> pool;
  std::unique_ptr<matcherScratch> scratch;
  if (readers > 1) {
    pool = std::make_unique<orderedPool>(
        count, readers,
        [&](size_t i, matcherScratch* s) {
          return scanSource(root, e.paths[i], cap, deps, plan, s);
        },
        [&] { return plan.NewScratch(); });
  } else {
    scratch = plan.NewScratch();
  }

  bool deletedAsked = false;
  std::optional<std::unordered_set<std::string>> deleted;
  double readMS = 0, matchMS = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& path = e.paths[i];
    if (Error done = ctx.Err()) {
      addIssue(r, {path, "cancelled", done.message()});
      errs.push_back(done);
      break;
    }
    sourceOutcome o = pool ? pool->take(i) : scanSource(root, path, cap, deps, plan, scratch.get());
    readMS += o.readMS;
    matchMS += o.matchMS;
    switch (o.kind) {
      case sourceOutcome::Kind::statFailed:
        if (!e.walked && base::Is(o.err, base::ErrNotExist)) {
          if (!deletedAsked) {
            deletedAsked = true;
            if (auto listed = deps.GitLsDeleted(ctx, root)) {
              deleted.emplace(listed->begin(), listed->end());
            }
          }
          if (deleted && deleted->count(path) != 0) {
            r.Deleted.push_back(path);
            break;
          }
        }
        addIssue(r, {path, "stat_failed", o.err.message()});
        errs.push_back(base::Errorf(o.err, "{}: {}", path, o.err));
        break;
      case sourceOutcome::Kind::directory:
        break;
      case sourceOutcome::Kind::tooLarge:
        addSkip(r, path, o.size);
        break;
      case sourceOutcome::Kind::readFailed:
        addIssue(r, {path, "read_failed", o.err.message()});
        errs.push_back(base::Errorf(o.err, "{}: {}", path, o.err));
        break;
      case sourceOutcome::Kind::scanned:
        recordHits(r, path, o.size, plan, o.hits);
        break;
    }
  }
  pool.reset();
  // Several readers work at once: their summed busy time over their number is each phase's
  // share of the wall-clock time, so the phases still add up to no more than the total.
  const double share = static_cast<double>(std::max<size_t>(readers, 1));
  r.Stats.ReadMS = readMS / share;
  r.Stats.MatchMS = matchMS / share;

  finish(r, start);
  out.err = Error::Join(std::move(errs));
  return out;
}

}  // namespace velk::reposcan
