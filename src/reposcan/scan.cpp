#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/environment.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Context;
using base::Error;
using base::Fail;

int ReaderCount(const base::Environment& env) {
  return std::clamp(env.processes.ProcessorCount(), 1, 8);
}

namespace {

// The default lookup: the environment's stat(2), following links. A type of its own, so that a
// scan can tell the default from a replacement (see `defaultFileAccess`).
struct statFollowing {
  const base::Environment* env;
  base::Result<base::FileInfo> operator()(const std::string& path) const {
    return env->files.Stat(path);
  }
};

int openForScan(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

Error notRegular(const std::string& path) {
  return base::NewError("read {}: not a regular file", path);
}

// Reads `fd` to its end into `buf` (grown as needed, never zero-filled) from offset 0. Gives
// the number of bytes read.
base::Result<size_t> readAll(int fd, const std::string& path, std::unique_ptr<char[]>& buf,
                             size_t& bufSize, size_t hint) {
  if (bufSize < hint + 1) {
    bufSize = std::max(hint + 1, bufSize * 2);
    buf = std::make_unique_for_overwrite<char[]>(bufSize);
  }
  size_t used = 0;
  for (;;) {
    if (used == bufSize) {
      auto bigger = std::make_unique_for_overwrite<char[]>(bufSize * 2);
      std::memcpy(bigger.get(), buf.get(), used);
      buf = std::move(bigger);
      bufSize *= 2;
    }
    const ssize_t n = ::read(fd, buf.get() + used, bufSize - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathError("read", path, errno));
    if (n == 0) return used;
    used += static_cast<size_t>(n);
  }
}

// A whole regular file. Anything else fails instead of blocking (a FIFO) or never ending (a
// device).
base::Result<std::string> readRegularFile(const std::string& path) {
  const base::UniqueFd file(openForScan(path));
  if (!file.valid()) return Fail(base::PathError("open", path, errno));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path));
  std::unique_ptr<char[]> buf;
  size_t bufSize = 0;
  base::Result<size_t> n =
      readAll(fd, path, buf, bufSize, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  if (!n) return Fail(n.error());
  return std::string(buf.get(), *n);
}

struct dirListing {
  std::vector<DirEntry> entries;
  Error err;
};

// The entries of a directory sorted by name.
dirListing readDir(const std::string& path, const base::Environment& env) {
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
      base::Result<base::FileInfo> info = env.files.Lstat(base::JoinPath(path, name));
      e.isDir = info && info->isDir;
    }
    res.entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(res.entries.begin(), res.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return res;
}

Error walk(const std::string& path, const DirEntry& entry, const WalkVisit& visit,
           const base::Environment& env) {
  Error err = visit(path, &entry, {});
  if (err || !entry.isDir) {
    if (err && base::Is(err, SkipDir) && entry.isDir) return {};
    return err;
  }
  dirListing listing = readDir(path, env);
  if (listing.err) {
    // Second call for the same directory, to report why it could not be listed.
    if (Error e = visit(path, &entry, listing.err)) {
      if (base::Is(e, SkipDir) && entry.isDir) return {};
      return e;
    }
  }
  for (const DirEntry& child : listing.entries) {
    if (Error e = walk(base::JoinPath(path, child.name), child, visit, env)) {
      if (base::Is(e, SkipDir)) break;
      return e;
    }
  }
  return {};
}

// Visits `root` and everything below it: entries of a directory in lexical order, symbolic
// links not followed.
Error walkDir(const std::string& root, const WalkVisit& visit, const base::Environment& env) {
  base::Result<base::FileInfo> info = env.files.Lstat(root);
  Error err;
  if (!info) {
    err = visit(root, nullptr, info.error());
  } else {
    err = walk(root, DirEntry{base::Base(root), info->isDir}, visit, env);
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

// What one reader thread keeps between sources.
struct readerState {
  std::unique_ptr<matcherScratch> scratch;
  std::unique_ptr<char[]> buf;
  size_t bufSize = 0;
};

// The lookup and read of the default operations in one open(2): a file that opens is looked
// at with fstat(2) and read into the reader's own buffer. Anything that does not open goes the
// general way, which gives the lookup's and the read's own errors. False when it did not open.
bool scanOpened(const std::string& full, int64_t maxBytes, const matchPlan& plan, readerState& rs,
                sourceOutcome& o) {
  const clock::time_point start = clock::now();
  const base::UniqueFd file(openForScan(full));
  if (!file.valid()) return false;
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    o.kind = sourceOutcome::Kind::directory;
  } else if (st.st_size > maxBytes) {
    o.kind = sourceOutcome::Kind::tooLarge;
    o.size = st.st_size;
  } else if (!S_ISREG(st.st_mode)) {
    o.kind = sourceOutcome::Kind::readFailed;
    o.err = notRegular(full);
  } else if (base::Result<size_t> n =
                 readAll(fd, full, rs.buf, rs.bufSize, static_cast<size_t>(st.st_size));
             !n) {
    o.kind = sourceOutcome::Kind::readFailed;
    o.err = n.error();
  } else {
    o.size = static_cast<int64_t>(*n);
    if (o.size > maxBytes) o.kind = sourceOutcome::Kind::tooLarge;
  }
  o.readMS += elapsedMS(start);
  if (o.kind == sourceOutcome::Kind::scanned) {
    measure(o.matchMS, [&] {
      plan.Hits(std::string_view(rs.buf.get(), static_cast<size_t>(o.size)), rs.scratch.get(),
                o.hits);
    });
  }
  return true;
}

using readFn = base::Result<std::string> (*)(const std::string&);

bool defaultFileAccess(const ScanDeps& deps) {
  const readFn* rd = deps.ReadFile.target<readFn>();
  return deps.Stat.target<statFollowing>() != nullptr && rd != nullptr && *rd == &readRegularFile;
}

sourceOutcome scanSource(const std::string& root, const std::string& path, int64_t maxBytes,
                         const ScanDeps& deps, bool fast, const matchPlan& plan, readerState& rs) {
  sourceOutcome o;
  const std::string full = base::JoinPath(root, path);
  if (fast && scanOpened(full, maxBytes, plan, rs, o)) return o;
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
  measure(o.matchMS, [&] { plan.Hits(*data, rs.scratch.get(), o.hits); });
  return o;
}

// Hands out sources to a pool of readers and gives their outcomes back in order. Readers claim
// a few consecutive sources at a time and run at most `window_` sources ahead of the one being
// reported. The reporting thread reads too while the source it waits for is not done yet, so it
// seldom sleeps (a sleeping reporter would have to be woken for every hand-over, which costs a
// scheduling delay each time on a busy machine).
class orderedPool {
 public:
  using Work = std::function<sourceOutcome(size_t, readerState&)>;

  orderedPool(size_t count, size_t threads, Work work,
              const std::function<std::unique_ptr<matcherScratch>()>& newScratch)
      : outcomes_(count),
        ready_(count, 0),
        window_((threads + 1) * kChunk * 4),
        work_(std::move(work)) {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, scratch = newScratch()]() mutable {
        readerState rs{std::move(scratch), nullptr, 0};
        while (runChunk(rs, /*reporter=*/false)) {
        }
      });
    }
  }
  ~orderedPool() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    space_.notify_all();
    threads_.clear();  // joins
  }

  // The outcome of source `i`; the sources before it have been taken.
  sourceOutcome take(size_t i, readerState& own) {
    base::UniqueLock lock(mu_);
    while (!ready_[i]) {
      if (next_ < outcomes_.size()) {
        lock.unlock();
        runChunk(own, /*reporter=*/true);
        lock.lock();
        continue;
      }
      awaited_ = i;
      ready_cv_.wait(lock, [&]() REQUIRES(mu_) { return ready_[i] != 0; });
      awaited_ = kNone;
    }
    sourceOutcome o = std::move(outcomes_[i]);
    reported_ = i + 1;
    // Waiting readers are woken once half the window is free again, not for every source.
    const bool wake = spaceWaiters_ > 0 && next_ <= reported_ + window_ / 2;
    lock.unlock();
    if (wake) space_.notify_all();
    return o;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Sources claimed at once: fewer hand-overs between the threads.
  static constexpr size_t kChunk = 8;

  // Claims and runs the next sources; false when there is nothing left (or the pool stops).
  // The reporter never waits for the window: it is what moves it.
  bool runChunk(readerState& rs, bool reporter) {
    size_t first = 0, end = 0;
    {
      base::UniqueLock lock(mu_);
      while (!reporter && !stop_ && next_ < outcomes_.size() && next_ >= reported_ + window_) {
        ++spaceWaiters_;
        space_.wait(lock);
        --spaceWaiters_;
      }
      if (stop_ || next_ >= outcomes_.size()) return false;
      first = next_;
      end = std::min(outcomes_.size(), first + kChunk);
      next_ = end;
    }
    std::vector<sourceOutcome> done;
    done.reserve(end - first);
    for (size_t i = first; i < end; ++i) done.push_back(work_(i, rs));
    bool wake = false;
    {
      base::MutexLock lock(mu_);
      for (size_t i = first; i < end; ++i) {
        outcomes_[i] = std::move(done[i - first]);
        ready_[i] = 1;
      }
      wake = awaited_ >= first && awaited_ < end;
    }
    if (wake) ready_cv_.notify_one();
    return true;
  }

  base::Mutex mu_;
  base::CondVar ready_cv_;  // the reporter waits for `awaited_`
  base::CondVar space_;     // readers wait for the window to move
  std::vector<sourceOutcome> outcomes_ GUARDED_BY(mu_);
  std::vector<char> ready_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t reported_ GUARDED_BY(mu_) = 0;
  size_t awaited_ GUARDED_BY(mu_) = kNone;
  int spaceWaiters_ GUARDED_BY(mu_) = 0;
  const size_t window_;
  bool stop_ GUARDED_BY(mu_) = false;
  Work work_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

ScanDeps DefaultDeps(const base::Environment& env) {
  ScanDeps d;
  d.Stat = statFollowing{&env};
  d.ReadFile = readRegularFile;
  d.WalkDir = [&env](const std::string& root, const WalkVisit& visit) {
    return walkDir(root, visit, env);
  };
  d.GitLsFiles = [&env](const Context& ctx, const std::string& root) {
    return defaultGitLsFiles(ctx, root, env);
  };
  d.GitLsDeleted = [&env](const Context& ctx, const std::string& root) {
    return defaultGitLsDeleted(ctx, root, env);
  };
  d.Index = ByteIndex;
  d.GitStagedNames = [&env](const Context& ctx, const std::string& root) {
    return defaultGitStagedNames(ctx, root, env);
  };
  d.GitStagedSize = [&env](const Context& ctx, const std::string& root, const std::string& path) {
    return defaultGitStagedSize(ctx, root, path, env);
  };
  d.GitStagedBlob = [&env](const Context& ctx, const std::string& root, const std::string& path) {
    return defaultGitStagedBlob(ctx, root, path, env);
  };
  return d;
}

ScanDeps withDefaults(ScanDeps deps, const base::Environment& env) {
  ScanDeps d = DefaultDeps(env);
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

Enumeration Enumerate(const Context& ctx, const std::string& root, const ScanDeps& depsIn,
                      const base::Environment& env) {
  const ScanDeps deps = withDefaults(depsIn, env);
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

ScanOutcome Scan(const Context& ctx, const std::string& root,
                 const std::vector<redactor::Secret>& items, int64_t maxBytes,
                 const ScanDeps& depsIn, const base::Environment& env) {
  const clock::time_point start = clock::now();
  ScanOutcome out;
  Result& r = out.result;
  const ScanDeps deps = withDefaults(depsIn, env);
  const int64_t cap = effectiveMaxBytes(maxBytes);
  std::vector<Error> errs;

  const clock::time_point enumStart = clock::now();
  Enumeration e = Enumerate(ctx, root, deps, env);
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
  const size_t readers = std::min<size_t>(static_cast<size_t>(ReaderCount(env)), count);
  const bool fast = defaultFileAccess(deps);
  readerState own{plan.NewScratch(), nullptr, 0};
  std::unique_ptr<orderedPool> pool;
  if (readers > 1) {
    pool = std::make_unique<orderedPool>(
        count, readers - 1,
        [&](size_t i, readerState& rs) {
          return scanSource(root, e.paths[i], cap, deps, fast, plan, rs);
        },
        [&] { return plan.NewScratch(); });
  }

  // Asked for at the first missing file; stay empty when git cannot list them.
  std::optional<std::unordered_set<std::string>> deleted, notCheckedOut;
  double readMS = 0, matchMS = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& path = e.paths[i];
    if (Error done = ctx.Err()) {
      addIssue(r, {path, "cancelled", done.message()});
      errs.push_back(done);
      break;
    }
    sourceOutcome o =
        pool ? pool->take(i, own) : scanSource(root, path, cap, deps, fast, plan, own);
    readMS += o.readMS;
    matchMS += o.matchMS;
    switch (o.kind) {
      case sourceOutcome::Kind::statFailed:
        if (!e.walked && base::Is(o.err, base::ErrNotExist)) {
          if (!deleted) {
            deleted.emplace();
            if (auto listed = deps.GitLsDeleted(ctx, root)) {
              deleted->insert(listed->begin(), listed->end());
            }
          }
          if (deleted->count(path) != 0) {
            r.Deleted.push_back(path);
            break;
          }
          // A file that a sparse checkout leaves out has no working-tree content to scan, as a
          // directory has none.
          if (!notCheckedOut) {
            notCheckedOut.emplace();
            if (auto listed = gitLsSkipWorktree(ctx, root, env)) {
              notCheckedOut->insert(listed->begin(), listed->end());
            }
          }
          if (notCheckedOut->count(path) != 0) break;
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
