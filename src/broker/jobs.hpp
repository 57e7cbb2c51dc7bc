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
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "runner/runner.hpp"
#include "store/state.hpp"

namespace velk::runtime {

class Client;
class jobGroupKeeper;

inline constexpr std::size_t kMaxActiveJobs = 16;
// Finished jobs whose final receipt could not be saved that are still answered from memory.
inline constexpr std::size_t kMaxUnsavedJobs = 64;
inline constexpr base::Duration kJobRunLimit = std::chrono::hours(24);
// Output kept per stream, and the most that is read of one receipt file.
inline constexpr std::size_t kJobOutputTail = 65536;
inline constexpr std::size_t kJobReceiptReadLimit = 1 << 20;
inline constexpr std::size_t kJobFingerprintLen = 64;

// The states of a job; the last three occur in replies only.
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobCancelling = "cancelling";
inline constexpr std::string_view kJobInterrupted = "interrupted";
inline constexpr std::string_view kJobNotFound = "not_found";

// The request of `VELK.StartJob`. Its JSON members are named exactly like the fields.
struct JobStartRequest {
  base::SecretString SessionToken;
  std::string ProjectRoot;  // canonical; must equal the session's root
  std::string WorkingDir;   // empty: ProjectRoot
  std::string RequestID;    // 32 hex digits, any case
  std::string Fingerprint;  // 64 characters over the command and its deliveries
  std::vector<std::string> Command;
  std::map<std::string, base::SecretString> Env;    // name to authorized value
  std::map<std::string, base::SecretString> Files;  // name to file content (base64 in JSON)
  std::vector<store::Item> Items;                   // values the output must not show
  // The caller's environment for the child ("NAME=value"); absent (null): the daemon's own.
  std::optional<std::vector<std::string>> ParentEnv;
};

// The request of `VELK.GetJob` and `VELK.CancelJob`; members named like the fields.
struct JobQuery {
  base::SecretString SessionToken;
  std::string ProjectRoot;
  std::string JobID;
  std::string Fingerprint;        // when not empty, must equal the job's
  std::int64_t StdoutOffset = 0;  // first byte wanted; negative counts as 0
  std::int64_t StderrOffset = 0;
};

// The reply of all three job methods.
struct JobStatus {
  std::string JobID;                     // "job_id"
  std::string State;                     // "state"
  base::Time StartedAt;                  // "started_at"
  std::optional<base::Time> FinishedAt;  // "finished_at", omitted when absent
  std::optional<std::int64_t> ExitCode;  // "exit_code", omitted when absent
  std::string Error;                     // "error", omitted when empty
  std::string Stdout;                    // "stdout": redacted output from the asked offset
  std::string Stderr;                    // "stderr"
  std::int64_t StdoutOffset = 0;         // "stdout_offset": bytes produced so far
  std::int64_t StderrOffset = 0;         // "stderr_offset"
  std::int64_t StdoutBytesOmitted = 0;   // "stdout_bytes_omitted": no longer kept
  std::int64_t StderrBytesOmitted = 0;   // "stderr_bytes_omitted"
  bool Redacted = false;                 // "redacted": a value was replaced in either stream
};

// A receipt and the in-memory record of a job: the status members with the whole kept tails
// and zero omitted counts, then "project_root" and "fingerprint".
struct jobRecord {
  JobStatus Status;
  std::string ProjectRoot;
  std::string Fingerprint;
};

base::OrderedJson ToJson(const JobStartRequest& v);
base::OrderedJson ToJson(const JobQuery& v);
base::OrderedJson ToJson(const JobStatus& v);
base::OrderedJson ToJson(const jobRecord& v);
base::Error FromJson(const base::Json& j, JobStartRequest& out);
base::Error FromJson(const base::Json& j, JobQuery& out);
base::Error FromJson(const base::Json& j, JobStatus& out);
base::Error FromJson(const base::Json& j, jobRecord& out);

// The receipt directory of a daemon run: "jobs" in the runtime directory.
std::string JobsDirFor(const paths::Paths& p);

// The handle of the job of `requestID` under `projectRoot`: lower-case hex SHA-256 of the root,
// a zero byte and the lower-cased request id. Error: "request_id must be a new random
// 32-character hexadecimal ID; reuse it only to recover the same command".
base::Result<std::string> JobID(std::string_view projectRoot, std::string_view requestID);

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

  explicit jobStore(
      std::string dir,
      Executor execute = [](const auto&... a) { return runner::Execute(a..., base::Env()); });
  jobStore(const jobStore&) = delete;
  jobStore& operator=(const jobStore&) = delete;

  // Admits a job and starts its worker, or answers the known job of the same handle. Errors:
  // the request-id error of `JobID`, "command and request fingerprint are required", "daemon is
  // stopping; recover this request after reconnecting", the lookup errors of `get`, "16 jobs
  // are already running; poll or cancel an existing job before starting another", the receipt
  // errors (the command is then not started).
  base::Result<JobStatus> start(const JobStartRequest& request);
  // The job's status with the output windows at the query's offsets; "not_found" for a handle
  // nobody knows. Errors: "job_id must be the handle returned by velk_job_start", "job belongs
  // to a different project", "request_id was already used for a different command; ...", "job
  // receipt is unreadable; do not replay the command: ...", the receipt's read error.
  base::Result<JobStatus> get(const JobQuery& query);
  // Cancels a running job and answers "cancelling"; any other job is answered as it stands.
  base::Result<JobStatus> cancelJob(const JobQuery& query);
  // Refuses new starts, cancels every running job and waits until each has ended.
  void stop();

  const std::string& dir() const { return dir_; }

  struct brokerJob;  // one admitted job (internal)

 private:
  // Moves a finished job out of the running table (the store's lock is held).
  void retireLocked(const std::shared_ptr<brokerJob>& job, bool saved);
  // Writes the final receipt of a finished job (its lock is held); false when that failed, and
  // the job's error then says so.
  bool saveFinalLocked(brokerJob& job);

  base::Result<JobStatus> getLocked(const JobQuery& query);
  void run(base::Context ctx, std::shared_ptr<brokerJob> job, JobStartRequest request,
           std::shared_ptr<jobGroupKeeper> keeper);
  base::Error writeRecord(bool create, const jobRecord& record);

  std::mutex mu_;
  std::string dir_;
  Executor execute_;
  // Kills the jobs' process groups should the daemon die; started with the first job.
  std::shared_ptr<jobGroupKeeper> keeper_;
  // Admitted jobs whose worker has not finished.
  std::map<std::string, std::shared_ptr<brokerJob>, std::less<>> active_;
  // Finished jobs whose final receipt could not be saved: answered from memory, no longer
  // counted as running.
  std::map<std::string, std::shared_ptr<brokerJob>, std::less<>> unsaved_;
  bool closed_ = false;
};

// Client stubs of "VELK.StartJob", "VELK.GetJob" and "VELK.CancelJob".
base::Result<JobStatus> CallStartJob(Client& client, const base::Context& ctx,
                                     const JobStartRequest& request);
base::Result<JobStatus> CallGetJob(Client& client, const base::Context& ctx, const JobQuery& query);
base::Result<JobStatus> CallCancelJob(Client& client, const base::Context& ctx,
                                      const JobQuery& query);

}  // namespace velk::runtime
