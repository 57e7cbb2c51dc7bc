// Background jobs: commands that the daemon runs for the agent tool server and that outlive the
// call that started them.
//
// The caller has authorized the command and resolved its values; it sends them with
// `VELK.StartJob` together with the items whose values the output must not show. The values
// live only in the job's memory. A job is named by a handle derived from the project root and
// a request id of the caller, so a repeated start finds the job instead of running the command
// again. Each output stream is redacted on the way in and only its last 64 KiB are kept, with a
// running byte count that callers page by. A receipt in the private jobs directory records the
// job when it is admitted and again when it has ended, so the outcome survives a restart of the
// daemon; a receipt still saying "running" belongs to a daemon that died, and reads as
// "interrupted". Nothing ever runs a command twice.
//
// The records are plain values. A `jobStore` is safe to use from several threads: its own lock
// guards the job tables, each job's lock guards that job's record, and the store's lock is
// always taken before a job's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "daemonclient/job_calls.hpp"
#include "paths/paths.hpp"
#include "runner/runner.hpp"
#include "store/state.hpp"

namespace velk::broker {

class jobGroupKeeper;

inline constexpr std::size_t kMaxActiveJobs = 16;
// Finished jobs whose final receipt could not be saved that are still answered from memory.
inline constexpr std::size_t kMaxUnsavedJobs = 64;
inline constexpr base::Duration kJobRunLimit = std::chrono::hours(24);
// Output kept per stream, and the most that is read of one receipt file.
inline constexpr std::size_t kJobOutputTail = 65536;
inline constexpr std::size_t kJobReceiptReadLimit = 1 << 20;
inline constexpr std::size_t kJobFingerprintLen = 64;

// A receipt and the in-memory record of a job: the status members with the whole kept tails
// and zero omitted counts, then "project_root" and "fingerprint".
struct jobRecord {
  daemonclient::JobStatus Status;
  std::string ProjectRoot;
  std::string Fingerprint;
};

base::OrderedJson ToJson(const jobRecord& v);
base::Error FromJson(const base::Json& j, jobRecord& out);

// The receipt directory of a daemon run: "jobs" in the runtime directory.
std::string JobsDirFor(const paths::Paths& p);

// What a receipt keeps of one stream and the window of it that a query at `requested` gets:
// `text` and `omitted` for the reply (its offset member stays `total`).
struct jobOutputWindow {
  std::string_view text;
  std::int64_t omitted = 0;
};
jobOutputWindow jobOutputSince(std::int64_t requested, std::int64_t total, std::string_view tail);

// The daemon's jobs and their receipts in `dir`.
class jobStore : public std::enable_shared_from_this<jobStore> {
 public:
  // Runs one job's command to its end (the real one is `runner::Execute`).
  using Executor = std::function<std::pair<runner::Result, base::Error>(const base::Context&,
                                                                        const runner::Input&)>;

  // Jobs run by `execute` (none: `runner::Execute` in `env`); times and redaction use `env`,
  // which must outlive the store.
  jobStore(std::string dir, const base::Environment& env, Executor execute = {});
  jobStore(const jobStore&) = delete;
  jobStore& operator=(const jobStore&) = delete;

  // Admits a job and starts its worker, or answers the known job of the same handle. Errors:
  // the request-id error of `JobID`, "command and request fingerprint are required", "daemon is
  // stopping; recover this request after reconnecting", the lookup errors of `get`, "16 jobs
  // are already running; poll or cancel an existing job before starting another", the receipt
  // errors (the command is then not started).
  base::Result<daemonclient::JobStatus> start(const daemonclient::JobStartRequest& request);
  // The job's status with the output windows at the query's offsets; "not_found" for a handle
  // nobody knows. Errors: "job_id must be the handle returned by velk_job_start", "job belongs
  // to a different project", "request_id was already used for a different command; ...", "job
  // receipt is unreadable; do not replay the command: ...", the receipt's read error.
  base::Result<daemonclient::JobStatus> get(const daemonclient::JobQuery& query);
  // Cancels a running job and answers "cancelling"; any other job is answered as it stands.
  base::Result<daemonclient::JobStatus> cancelJob(const daemonclient::JobQuery& query);
  // Refuses new starts, cancels every running job and waits until each has ended.
  void stop();

  const std::string& dir() const { return dir_; }

  struct brokerJob;  // one admitted job (internal)

 private:
  // Moves a finished job out of the running table (the store's lock is held).
  void retireLocked(const std::shared_ptr<brokerJob>& job, bool saved) REQUIRES(mu_);
  // Writes the final receipt of a finished job (its lock is held); false when that failed, and
  // the job's error then says so.
  bool saveFinalLocked(brokerJob& job);

  base::Result<daemonclient::JobStatus> getLocked(const daemonclient::JobQuery& query) REQUIRES(mu_);
  void run(base::Context ctx, std::shared_ptr<brokerJob> job, daemonclient::JobStartRequest request,
           std::shared_ptr<jobGroupKeeper> keeper);
  base::Error writeRecord(bool create, const jobRecord& record);

  base::Mutex mu_;
  std::string dir_;
  const base::Environment& env_;
  Executor execute_;
  // Kills the jobs' process groups should the daemon die; started with the first job.
  std::shared_ptr<jobGroupKeeper> keeper_ GUARDED_BY(mu_);
  // Admitted jobs whose worker has not finished.
  std::map<std::string, std::shared_ptr<brokerJob>, std::less<>> active_ GUARDED_BY(mu_);
  // Finished jobs whose final receipt could not be saved: answered from memory, no longer
  // counted as running.
  std::map<std::string, std::shared_ptr<brokerJob>, std::less<>> unsaved_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace velk::broker
