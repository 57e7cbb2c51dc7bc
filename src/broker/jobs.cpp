#include "broker/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/stale_temps.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "broker/job_keeper.hpp"
#include "redactor/redactor.hpp"

namespace velk::broker {

struct jobStore::brokerJob {
  base::Mutex mu;
  jobRecord record GUARDED_BY(mu);
  base::CancelFunc cancel;
  std::promise<void> finished;  // raised once, after the final receipt write
  std::shared_future<void> done = finished.get_future().share();
};

namespace {

using base::Error;

const char* const kRequestIDReused =
    "request_id was already used for a different command; inspect the existing job and choose a "
    "new ID only for new work";
const char* const kInterruptedError =
    "no running worker is attached to this daemon and no final result was saved; outcome "
    "unknown; this request will not be replayed";
const char* const kFinalReceiptUnsaved =
    "final receipt could not be saved; after daemon restart the outcome will be unknown";

// The handle check: 64 hexadecimal digits (used as given, so upper case finds nothing).
bool validJobID(std::string_view id) {
  auto raw = base::HexDecode(id);
  return raw && raw->size() == 32;
}

// Keeps the last `kJobOutputTail` bytes of a stream whose next piece is `p`.
void keepTail(std::string& tail, std::string_view p) {
  if (p.size() >= kJobOutputTail) {
    tail.assign(p.substr(p.size() - kJobOutputTail));
    return;
  }
  if (tail.size() + p.size() > kJobOutputTail) {
    tail.erase(0, tail.size() - (kJobOutputTail - p.size()));
  }
  tail.append(p);
}

// The end of one output stream: takes redacted bytes into the job's record. Never fails.
class jobWriter final : public redactor::Writer {
 public:
  jobWriter(jobStore::brokerJob& job, bool stderrStream) : job_(job), stderr_(stderrStream) {}

  Error Write(std::string_view p) override {
    base::MutexLock lock(job_.mu);
    daemonclient::JobStatus& st = job_.record.Status;
    (stderr_ ? st.StderrOffset : st.StdoutOffset) += static_cast<std::int64_t>(p.size());
    keepTail(stderr_ ? st.Stderr : st.Stdout, p);
    return {};
  }

 private:
  jobStore::brokerJob& job_;
  bool stderr_;
};

// What the runner writes one stream to: redacts it on the way to its `jobWriter` and marks the
// job redacted once a value was replaced.
class jobStream final : public redactor::Writer {
 public:
  jobStream(jobStore::brokerJob& job, jobWriter& dst, const std::vector<store::Item>& items)
      : job_(job),
        redactor_(redactor::NewStreamingWriterANSIAware(dst, redactor::Secrets(items))) {}

  Error Write(std::string_view p) override {
    Error err = redactor_.Write(p);
    if (!marked_ && redacted()) {
      base::MutexLock lock(job_.mu);
      job_.record.Status.Redacted = true;
      marked_ = true;
    }
    return err;
  }
  Error Flush() { return redactor_.Flush(); }
  bool redacted() const { return redactor_.Stats().Redacted; }

 private:
  jobStore::brokerJob& job_;
  redactor::StreamingWriter redactor_;
  bool marked_ = false;
};

// The receipt at `path`, or nothing when there is none. Reads at most 1 MiB.
base::Result<std::optional<jobRecord>> readReceipt(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<jobRecord>();
    return base::Fail(base::PathError("open", path, errno));
  }
  const int fd = file.get();
  std::string text(kJobReceiptReadLimit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto unreadable = [](const Error& cause) {
    return base::Fail(
        base::Errorf(cause, "job receipt is unreadable; do not replay the command: {}", cause));
  };
  auto parsed = base::Parse(text);
  if (!parsed) return unreadable(parsed.error());
  jobRecord record;
  if (Error err = FromJson(*parsed, record)) return unreadable(err);
  return std::optional<jobRecord>(std::move(record));
}

// `st` with the window of each stream that starts at the query's offsets.
daemonclient::JobStatus windowed(daemonclient::JobStatus st, const daemonclient::JobQuery& query) {
  auto cut = [](std::string& tail, std::int64_t total, std::int64_t requested,
                std::int64_t& omitted) {
    const jobOutputWindow w = jobOutputSince(requested, total, tail);
    omitted = w.omitted;
    tail = std::string(w.text);
  };
  cut(st.Stdout, st.StdoutOffset, query.StdoutOffset, st.StdoutBytesOmitted);
  cut(st.Stderr, st.StderrOffset, query.StderrOffset, st.StderrBytesOmitted);
  return st;
}

}  // namespace

std::string JobsDirFor(const paths::Paths& p) { return base::JoinPath(p.RuntimeDir, "jobs"); }

jobOutputWindow jobOutputSince(std::int64_t requested, std::int64_t total, std::string_view tail) {
  const std::int64_t r = std::max<std::int64_t>(requested, 0);
  if (r >= total) return {};
  // The tail ends where the output ends. Read back from a receipt it holds each byte that was
  // no UTF-8 as U+FFFD (three bytes for one), so it can be longer than the bytes it stands for.
  // A cut therefore counts back from the tail's end (`aligned` is where the tail would start if
  // each of its bytes were one byte of output), while the oldest byte kept is still the one the
  // writer kept: at most `kJobOutputTail` bytes back, and an offset up to it gets the whole tail.
  const std::int64_t aligned = total - std::ssize(tail);
  const std::int64_t oldest =
      std::max({aligned, total - static_cast<std::int64_t>(kJobOutputTail), std::int64_t{0}});
  if (r <= oldest) return {tail, oldest - r};
  return {tail.substr(static_cast<std::size_t>(r - aligned)), 0};
}

jobStore::jobStore(std::string dir, const base::Environment& env, Executor execute)
    : dir_(std::move(dir)), env_(env), execute_(std::move(execute)) {
  if (!execute_) {
    execute_ = [&env](const base::Context& ctx, const runner::Input& in) {
      return runner::Execute(ctx, in, env);
    };
  }
}

base::Result<daemonclient::JobStatus> jobStore::start(const daemonclient::JobStartRequest& request) {
  auto id = daemonclient::JobID(request.ProjectRoot, request.RequestID);
  if (!id) return base::Fail(id.error());
  if (request.Command.empty() || request.Fingerprint.size() != kJobFingerprintLen) {
    return base::Fail(Error::New("command and request fingerprint are required"));
  }
  base::MutexLock lock(mu_);
  if (closed_) {
    return base::Fail(Error::New("daemon is stopping; recover this request after reconnecting"));
  }
  const daemonclient::JobQuery lookup{"", request.ProjectRoot, *id, request.Fingerprint, 0, 0};
  auto known = getLocked(lookup);
  if (!known || known->State != daemonclient::kJobNotFound) return known;
  if (active_.size() >= kMaxActiveJobs) {
    return base::Fail(Error::New(
        "16 jobs are already running; poll or cancel an existing job before starting another"));
  }

  auto [ctx, cancel] = base::WithDeadline(base::Background(), env_.clock.Now().Add(kJobRunLimit));
  auto job = std::make_shared<brokerJob>();
  job->cancel = cancel;
  daemonclient::JobStatus admitted;
  {
    // No other thread sees the job yet; its lock is held all the same, as for every use of
    // its record.
    base::MutexLock jobLock(job->mu);
    job->record.Status.JobID = *id;
    job->record.Status.State = daemonclient::kJobRunning;
    job->record.Status.StartedAt = env_.clock.Now();
    job->record.ProjectRoot = request.ProjectRoot;
    job->record.Fingerprint = request.Fingerprint;
    if (Error err = writeRecord(true, job->record)) {
      cancel();
      // Another start of the same handle got there first: answer with what it recorded.
      if (base::Is(err, base::ErrExist)) return getLocked(lookup);
      return base::Fail(err);
    }
    admitted = job->record.Status;
  }
  active_.emplace(*id, job);
  if (!keeper_) {
    // Without a keeper the job still runs; its direct child at least dies with its worker.
    if (auto keeper = jobGroupKeeper::Start()) keeper_ = std::move(*keeper);
  }
  try {
    std::thread([self = shared_from_this(), ctx = ctx, job, request, keeper = keeper_]() mutable {
      self->run(ctx, job, std::move(request), std::move(keeper));
    }).detach();
  } catch (const std::system_error& e) {
    // No worker can run it: the job fails at once rather than stay "running" for ever.
    bool saved;
    daemonclient::JobStatus failed;
    {
      base::MutexLock jobLock(job->mu);
      daemonclient::JobStatus& st = job->record.Status;
      st.State = daemonclient::kJobFailed;
      st.FinishedAt = env_.clock.Now();
      st.Error = base::NewError("start job worker: {}", e.what()).message();
      saved = saveFinalLocked(*job);
      failed = st;
    }
    retireLocked(job, saved);
    job->finished.set_value();
    cancel();
    return failed;
  }
  return admitted;
}

void jobStore::run(base::Context ctx, std::shared_ptr<brokerJob> job, daemonclient::JobStartRequest request,
                   std::shared_ptr<jobGroupKeeper> keeper) {
  jobWriter outSink(*job, false);
  jobWriter errSink(*job, true);
  jobStream out(*job, outSink, request.Items);
  jobStream err(*job, errSink, request.Items);

  runner::Input in;
  in.ProjectRoot = request.WorkingDir.empty() ? request.ProjectRoot : request.WorkingDir;
  in.Command = std::move(request.Command);
  in.Env = std::move(request.Env);
  in.Files = std::move(request.Files);
  in.ParentEnv = std::move(request.ParentEnv);
  in.Stdout = &out;
  in.Stderr = &err;
  in.ProcessGroup = true;
  // The command must not outlive the daemon: its leader dies with this worker thread, and the
  // keeper kills the whole group should the daemon die. The leader registers its group with
  // the keeper before the command runs: the daemon may die before it hears of the start.
  in.DieWithStarter = true;
  base::UniqueFd announcer = keeper ? keeper->announcer() : base::UniqueFd();
  in.AnnounceTo = announcer.valid() ? announcer.get() : -1;
  pid_t group = 0;
  in.Started = [&group, &announcer](int pid) {
    group = pid;
    announcer.reset();
  };
  auto [result, runErr] = execute_(ctx, in);
  if (keeper) keeper->forget(group);
  (void)out.Flush();
  (void)err.Flush();

  bool saved;
  {
    base::MutexLock lock(job->mu);
    daemonclient::JobStatus& st = job->record.Status;
    st.FinishedAt = env_.clock.Now();
    if (!runErr) st.ExitCode = result.ExitCode;
    st.Redacted = out.redacted() || err.redacted();
    if (Error ended = ctx.Err()) {
      st.State = daemonclient::kJobCancelled;
      st.Error = ended.message();
    } else if (runErr) {
      st.State = daemonclient::kJobFailed;
      st.ExitCode.reset();
      st.Error =
          redactor::Apply(runErr.message(), redactor::Secrets(request.Items), env_).Output;
    } else {
      st.State = daemonclient::kJobCompleted;
    }
    saved = saveFinalLocked(*job);
  }
  {
    base::MutexLock lock(mu_);
    retireLocked(job, saved);
  }
  // The values go (and wipe themselves) before anyone learns that the job has ended.
  in.Env.clear();
  in.Files.clear();
  request.Items.clear();
  job->finished.set_value();
  job->cancel();
}

bool jobStore::saveFinalLocked(brokerJob& job) REQUIRES(job.mu) {
  if (!writeRecord(false, job.record)) return true;
  job.record.Status.Error = kFinalReceiptUnsaved;
  return false;
}

void jobStore::retireLocked(const std::shared_ptr<brokerJob>& job, bool saved) {
  auto finishedAt = [](brokerJob& j) {
    base::MutexLock lock(j.mu);
    return j.record.Status.FinishedAt;
  };
  const std::string id = [&] {
    base::MutexLock lock(job->mu);
    return job->record.Status.JobID;
  }();
  active_.erase(id);
  // A job whose outcome is not on disk is still answered from memory, but it no longer runs
  // and so no longer counts toward the limit.
  if (!saved) unsaved_.insert_or_assign(id, job);
  // Past the bound the oldest is forgotten: its receipt on disk then answers, as
  // "interrupted" with its outcome unknown, never run again.
  while (unsaved_.size() > kMaxUnsavedJobs) {
    auto oldest = unsaved_.begin();
    for (auto it = unsaved_.begin(); it != unsaved_.end(); ++it) {
      if (finishedAt(*it->second) < finishedAt(*oldest->second)) {
        oldest = it;
      }
    }
    unsaved_.erase(oldest);
  }
}

base::Result<daemonclient::JobStatus> jobStore::getLocked(const daemonclient::JobQuery& query) {
  if (!validJobID(query.JobID)) {
    return base::Fail(Error::New("job_id must be the handle returned by velk_job_start"));
  }
  std::shared_ptr<brokerJob> live;
  if (auto it = active_.find(query.JobID); it != active_.end()) {
    live = it->second;
  } else if (auto kept = unsaved_.find(query.JobID); kept != unsaved_.end()) {
    live = kept->second;
  }
  jobRecord record;
  if (live) {
    base::MutexLock lock(live->mu);
    record = live->record;
  } else {
    auto read = readReceipt(base::JoinPath(dir_, query.JobID + ".json"));
    if (!read) return base::Fail(read.error());
    if (!*read) {
      daemonclient::JobStatus unknown;
      unknown.JobID = query.JobID;
      unknown.State = daemonclient::kJobNotFound;
      return unknown;
    }
    record = std::move(**read);
    if (record.Status.State == daemonclient::kJobRunning) {
      record.Status.State = daemonclient::kJobInterrupted;
      record.Status.Error = kInterruptedError;
    }
  }
  if (record.ProjectRoot != query.ProjectRoot) {
    return base::Fail(Error::New("job belongs to a different project"));
  }
  if (!query.Fingerprint.empty() && query.Fingerprint != record.Fingerprint) {
    return base::Fail(Error::New(kRequestIDReused));
  }
  return windowed(std::move(record.Status), query);
}

base::Result<daemonclient::JobStatus> jobStore::get(const daemonclient::JobQuery& query) {
  base::MutexLock lock(mu_);
  return getLocked(query);
}

base::Result<daemonclient::JobStatus> jobStore::cancelJob(const daemonclient::JobQuery& query) {
  base::MutexLock lock(mu_);
  auto status = getLocked(query);
  if (!status) return status;
  if (auto it = active_.find(query.JobID); it != active_.end()) {
    it->second->cancel();
    status->State = daemonclient::kJobCancelling;
  }
  return status;
}

void jobStore::stop() {
  std::vector<std::shared_ptr<brokerJob>> running;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [id, job] : active_) {
      job->cancel();
      running.push_back(job);
    }
  }
  for (const auto& job : running) job->done.wait();
}

Error jobStore::writeRecord(bool create, const jobRecord& record) {
  if (Error err = env_.files.MkdirAll(dir_, 0700)) return err;
  auto info = env_.files.Lstat(dir_);
  if (!info) return info.error();
  const Error notPrivate = Error::New("job receipt directory must be a private directory");
  if (!info->isDir || (info->mode & 077) != 0 || info->uid != ::geteuid()) return notPrivate;
  // Everything below works relative to the directory just checked.
  const base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return base::PathError("open", dir_, errno);
  const int dirFd = dir.get();
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return base::PathError("stat", dir_, errno);
  if (st.st_dev != info->dev || st.st_ino != info->ino) return notPrivate;

  std::string data = base::Encode(ToJson(record));
  data.push_back('\n');
  // A daemon killed while writing a receipt leaves its temporary file; the next writer clears it.
  base::RemoveStaleTempFiles(dir_, ".receipt-");
  auto tmp = base::CreateTempFile(dir_, ".receipt-", 0600, dirFd);
  if (!tmp) return tmp.error();
  const std::string& tmpName = tmp->name;
  Error err;
  if (int e = base::WriteAll(tmp->fd.get(), data)) err = base::PathError("write", tmp->path, e);
  if (!err && ::fsync(tmp->fd.get()) != 0) err = base::PathError("sync", tmp->path, errno);
  if (int e = tmp->fd.Close(); e != 0 && !err) err = base::PathError("close", tmp->path, e);

  const std::string name = record.Status.JobID + ".json";
  const std::string path = base::JoinPath(dir_, name);
  if (!err) {
    // The first receipt must not replace one that exists: a hard link fails then, where a
    // rename would not.
    const int rc = create ? ::linkat(dirFd, tmpName.c_str(), dirFd, name.c_str(), 0)
                          : ::renameat(dirFd, tmpName.c_str(), dirFd, name.c_str());
    if (rc != 0) err = base::PathError(create ? "link" : "rename", path, errno);
  }
  (void)::unlinkat(dirFd, tmpName.c_str(), 0);
  if (err) return err;
  if (::fsync(dirFd) != 0) return base::PathError("sync", dir_, errno);
  return {};
}

}  // namespace velk::broker
