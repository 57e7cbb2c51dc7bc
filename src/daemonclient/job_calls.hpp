// The records of the daemon's background jobs as client and daemon exchange them, the job
// handle both derive, and the client stubs of "VELK.StartJob", "VELK.GetJob" and
// "VELK.CancelJob". Plain values and stateless functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/state.hpp"

namespace velk::daemonclient {

class Client;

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

base::OrderedJson ToJson(const JobStartRequest& v);
base::OrderedJson ToJson(const JobQuery& v);
base::OrderedJson ToJson(const JobStatus& v);
base::Error FromJson(const base::Json& j, JobStartRequest& out);
base::Error FromJson(const base::Json& j, JobQuery& out);
base::Error FromJson(const base::Json& j, JobStatus& out);

// The members of a job's status, in order, for its JSON form and for the daemon's receipts that
// start with them. Times read leniently: an empty string reads as absent.
template <typename V, base::RecordOf<JobStatus> R>
void Describe(V& v, R& r) {
  v.Str("job_id", r.JobID);
  v.Str("state", r.State);
  v.TimeText("started_at", r.StartedAt);
  v.TimeText("finished_at", r.FinishedAt);
  v.Int("exit_code", r.ExitCode);
  v.Str("error", r.Error, base::Empty::omit);
  v.Str("stdout", r.Stdout);
  v.Str("stderr", r.Stderr);
  v.Int("stdout_offset", r.StdoutOffset);
  v.Int("stderr_offset", r.StderrOffset);
  v.Int("stdout_bytes_omitted", r.StdoutBytesOmitted);
  v.Int("stderr_bytes_omitted", r.StderrBytesOmitted);
  v.Bool("redacted", r.Redacted);
}

// The handle of the job of `requestID` under `projectRoot`: lower-case hex SHA-256 of the root,
// a zero byte and the lower-cased request id. Error: "request_id must be a new random
// 32-character hexadecimal ID; reuse it only to recover the same command".
base::Result<std::string> JobID(std::string_view projectRoot, std::string_view requestID);

// Client stubs of "VELK.StartJob", "VELK.GetJob" and "VELK.CancelJob".
base::Result<JobStatus> CallStartJob(Client& client, const base::Context& ctx,
                                     const JobStartRequest& request);
base::Result<JobStatus> CallGetJob(Client& client, const base::Context& ctx,
                                   const JobQuery& query);
base::Result<JobStatus> CallCancelJob(Client& client, const base::Context& ctx,
                                      const JobQuery& query);

}  // namespace velk::daemonclient
