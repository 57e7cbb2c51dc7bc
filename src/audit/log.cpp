// Appending to the log and finding the end of its chain.
#include "audit/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/internal.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace velk::audit {

base::Result<std::function<void()>> LockAuditFile(const std::string& logPath,
                                                  const base::Environment& env) {
  const std::string lockPath = logPath + ".lock";
  auto lock = base::FileLock::Acquire(lockPath, base::LockOptions{.flock = env.files.Flock});
  if (!lock) {
    const auto* info = base::As<base::PathErrorInfo>(lock.error());
    if (info != nullptr && info->op == "flock") {
      base::Error cause = base::Error::New(base::ErrnoText(info->errnum));
      return base::Fail(base::Errorf(cause, "lock audit log: {}", cause));
    }
    return base::Fail(base::Errorf(lock.error(), "open audit lock: {}", lock.error()));
  }
  return std::function<void()>(
      [held = std::make_shared<base::FileLock>(std::move(*lock))] { (void)held->Release(); });
}

namespace {

base::Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

FileState fileStateFromStat(const struct stat& st) {
  FileState s;
  s.size = st.st_size;
  s.modTimeNanos =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changeTimeSec = st.st_ctim.tv_sec;
  s.changeTimeNsec = st.st_ctim.tv_nsec;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.cacheable = true;
  return s;
}

// Writes all of `data` through the log's write step.
base::Error writeAll(const LogSteps& steps, int fd, const std::string& path,
                     std::string_view data) {
  if (int e = base::WriteAllWith(steps.Write, fd, data)) return base::PathError("write", path, e);
  return {};
}

base::Error decodeError(const base::Error& cause) {
  return base::Errorf(cause, "decode audit event: {}", cause);
}

}  // namespace

LogSteps LogSteps::System() {
  LogSteps steps;
  steps.OpenAppend = openAppend;
  steps.Write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  steps.FileStateFromStat = fileStateFromStat;
  return steps;
}

// What readLastLocked finds at the end of the file.
struct Log::LastEvent {
  std::optional<Event> event;
  std::int64_t count = 0;     // the base of the next sequence
  bool needsNewline = false;  // the file does not end with "\n"
};

Log::Log(std::string path, const base::Environment& env, LogSteps steps)
    : path_(std::move(path)), env_(&env), steps_(std::move(steps)) {}

Log& Log::WithKey(base::ByteView key) {
  base::MutexLock lock(mu_);
  key_ = base::SecureBytes(key.data(), key.size());
  return *this;
}

base::SecureBytes Log::HMACKey() const {
  base::MutexLock lock(mu_);
  return key_;
}

Log& Log::WithKeySource(KeySource source) {
  base::MutexLock lock(mu_);
  keySource_ = std::move(source);
  return *this;
}

void Log::adoptKeyFromSource() {
  base::MutexLock asking(keySourceMu_);
  KeySource source;
  {
    base::MutexLock lock(mu_);
    if (!key_.empty() || !keySource_) return;
    source = keySource_;
  }
  // Asked without `mu_`: the source may be slow (a key derivation) and may read this log.
  base::SecureBytes key = source();
  if (key.empty()) return;
  base::MutexLock lock(mu_);
  if (key_.empty()) key_ = std::move(key);
}

void Log::clearCache() {
  cachedEvent_.reset();
  cachedState_ = FileState{};
  cacheValid_ = false;
}

void Log::cacheEvent(const Event& event) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    clearCache();
    return;
  }
  FileState state = steps_.FileStateFromStat(st);
  if (!state.cacheable) {
    clearCache();
    return;
  }
  cachedEvent_ = event;
  cachedState_ = state;
  cacheValid_ = true;
}

// Finds the last event without reading the whole file: the cached one while the file is
// unchanged, else the last line (or, when that line was cut short by a crash, the line before
// it). On a log that verifies, the last event's sequence equals the number of lines.
base::Result<Log::LastEvent> Log::readLastLocked() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    int errnum = errno;
    if (errnum == ENOENT) {
      clearCache();
      return LastEvent{};
    }
    base::Error cause = base::PathError("stat", path_, errnum);
    return base::Fail(base::Errorf(cause, "stat audit log: {}", cause));
  }
  FileState state = steps_.FileStateFromStat(st);
  if (state.cacheable && cacheValid_ && cachedEvent_ && cachedState_ == state) {
    return LastEvent{cachedEvent_, cachedEvent_->Sequence, false};
  }

  const base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    base::Error cause = base::PathError("open", path_, errno);
    return base::Fail(base::Errorf(cause, "open audit log: {}", cause));
  }
  auto tail = ReadTail(fd.get(), st.st_size);
  if (!tail) return base::Fail(base::Errorf(tail.error(), "scan audit log: {}", tail.error()));
  if (!tail->last) {
    clearCache();
    return LastEvent{};
  }

  LastEvent found;
  found.needsNewline = !tail->endsWithNewline;
  auto last = DecodeEvent(*tail->last);
  if (last) {
    found.event = std::move(*last);
  } else if (tail->endsWithNewline) {
    return base::Fail(decodeError(last.error()));
  } else if (!tail->onlyLine) {
    // A torn last line: continue the chain from the line before it.
    if (!tail->previous) {
      return base::Fail(base::Errorf(ErrTooLong, "scan audit log: {}", ErrTooLong));
    }
    auto previous = DecodeEvent(*tail->previous);
    if (!previous) return base::Fail(decodeError(previous.error()));
    found.event = std::move(*previous);
  }
  if (!found.event) {
    clearCache();
    return found;
  }
  found.count = found.event->Sequence;
  if (state.cacheable && !found.needsNewline) {
    cachedEvent_ = found.event;
    cachedState_ = state;
    cacheValid_ = true;
  } else {
    clearCache();
  }
  return found;
}

base::Result<Event> Log::Append(std::string_view type, std::string_view actor) {
  return Append(type, actor, base::Json());
}

base::Result<Event> Log::Append(std::string_view type, std::string_view actor,
                                const base::Json& details) {
  adoptKeyFromSource();
  base::MutexLock lock(mu_);

  Event event;
  event.Type = base::ToValidUTF8(type);
  event.Actor = base::ToValidUTF8(actor);
  if (!details.is_null() && !details.is_object()) {
    base::Error cause = base::Error::New("json: audit details must be an object");
    return base::Fail(base::Errorf(cause, "encode audit event: {}", cause));
  }
  event.Details = SanitizeDetails(details);

  if (base::Error err = env_->files.MkdirAll(base::Dir(path_), 0700)) {
    return base::Fail(base::Errorf(err, "create audit dir: {}", err));
  }
  auto release = LockAuditFile(path_, *env_);
  if (!release) return base::Fail(release.error());
  base::ScopeExit releaser([&unlock = *release] {
    if (unlock) unlock();
  });

  auto last = readLastLocked();
  if (!last) return base::Fail(last.error());

  event.Sequence = last->count + 1;
  event.Timestamp = env_->clock.Now();
  event.PrevHash = last->event ? last->event->Hash : std::string();
  auto hashed = HashEvent(key_, event);
  if (!hashed) {
    return base::Fail(base::Errorf(hashed.error(), "encode audit event: {}", hashed.error()));
  }
  event.Scheme = std::move(hashed->first);
  event.Hash = std::move(hashed->second);

  auto encoded = EncodeEvent(event);
  if (!encoded) {
    return base::Fail(base::Errorf(encoded.error(), "encode audit event: {}", encoded.error()));
  }
  // A line that its readers would refuse is never written: it would stop every later reader.
  if (encoded->size() >= kMaxLineBytes) {
    return base::Fail(base::NewError(
        "encode audit event: the event takes {} bytes, over the line limit of {} bytes",
        encoded->size(), kMaxLineBytes - 1));
  }
  // After a torn line the new event starts on a line of its own.
  std::string line = last->needsNewline ? "\n" : "";
  line += *encoded;
  line += '\n';

  auto fd = steps_.OpenAppend(path_);
  if (!fd) return base::Fail(base::Errorf(fd.error(), "open audit log: {}", fd.error()));
  const base::UniqueFd owned(*fd);
  // A line that cannot be written whole (a full disk) is cut off again, still under the lock,
  // so that no torn line breaks the chain for every later reader.
  struct stat before {};
  if (::fstat(*fd, &before) != 0) {
    base::Error cause = base::PathError("fstat", path_, errno);
    return base::Fail(base::Errorf(cause, "append audit event: {}", cause));
  }
  if (base::Error err = writeAll(steps_, *fd, path_, line)) {
    clearCache();
    if (::ftruncate(*fd, before.st_size) != 0) {
      base::Error cause = base::PathError("truncate", path_, errno);
      return base::Fail(
          base::Errorf(err, "append audit event: {}; restore length: {}", err, cause));
    }
    return base::Fail(base::Errorf(err, "append audit event: {}", err));
  }
  cacheEvent(event);
  return event;
}

base::Result<ChainHead> Log::Checkpoint() {
  base::MutexLock lock(mu_);
  auto last = readLastLocked();
  if (!last) return base::Fail(last.error());
  if (!last->event) return ChainHead{};
  return ChainHead{last->count, last->event->Hash};
}

base::Result<LogPtr> New(const base::Environment& env) {
  auto p = paths::Resolve(env);
  if (!p) return base::Fail(p.error());
  return NewForPaths(*p, env);
}

LogPtr NewForPaths(const paths::Paths& p, const base::Environment& env) {
  return std::make_shared<Log>(p.AuditPath, env);
}

}  // namespace velk::audit
