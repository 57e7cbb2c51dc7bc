// The shared road of the run, inject and job-start tools, and the job companions.
//
// `callExecute` turns a tool call's arguments into a brokered execution: session, command,
// grant scopes, mappings, manifest target, binding, then `Execute` of brokerops with the
// redacting 64 KiB captures of this server (run and inject) or the daemon's background job (job
// start). Everything here lives for one call on the connection's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "daemonclient/job_calls.hpp"
#include "brokerops/execute.hpp"
#include "daemonclient/client.hpp"
#include "mcp/tools.hpp"
#include "redactor/redactor.hpp"

namespace velk::mcp {

using Mapping = brokerops::Mapping;

// Keeps the first `limit` bytes written to it and counts the rest. Writes never fail.
class cappedBuffer final : public redactor::Writer {
 public:
  explicit cappedBuffer(std::int64_t limit) : limit_(limit < 0 ? 0 : limit) {}
  base::Error Write(std::string_view p) override;
  const std::string& String() const { return buf_; }
  std::int64_t BytesOmitted() const { return omitted_; }

 private:
  std::int64_t limit_;
  std::string buf_;
  std::int64_t omitted_ = 0;
};

// One output stream of a child: a redacting stream over a buffer of 65,536 bytes. Neither
// copied nor moved (the stream writes into the buffer it holds).
class mcpToolOutputCapture {
 public:
  static constexpr std::int64_t kLimit = 65536;
  explicit mcpToolOutputCapture(const std::vector<store::Item>& items);
  mcpToolOutputCapture(const mcpToolOutputCapture&) = delete;
  mcpToolOutputCapture& operator=(const mcpToolOutputCapture&) = delete;

  // The writer the child's output goes to: through the redactor, after which the stack its
  // frames used, which may hold pieces of the output, is wiped.
  redactor::Writer* Writer() { return &wiping_; }
  // Writes `p` through the stream when it is not empty.
  base::Error WriteBuffered(std::string_view p);
  base::Error Close();
  redactor::Stats Stats() const { return stream_.Stats(); }
  const std::string& String() const { return buffer_.String(); }
  bool Truncated() const { return buffer_.BytesOmitted() > 0; }
  std::int64_t BytesOmitted() const { return buffer_.BytesOmitted(); }

 private:
  class stackWipingWriter final : public redactor::Writer {
   public:
    explicit stackWipingWriter(redactor::Writer& to) : to_(to) {}
    base::Error Write(std::string_view p) override;

   private:
    redactor::Writer& to_;
  };

  cappedBuffer buffer_;
  redactor::StreamingWriter stream_;
  stackWipingWriter wiping_{stream_};
};

// Wipes the stack below the caller's frame, where the frames of a call that handled a request or
// a child's output may have left copies of a value, before the thread goes on (or ends, leaving
// its stack for the next one).
void wipeStackBelow();

// A string-to-string map argument: absent gives nullopt; errors "%s must be an object of string
// values" and "%s value for %q must be a string".
base::Result<std::optional<Mapping>> executionMapArg(const base::Json& args, std::string_view name);

// What the arguments of a run, inject or job start resolve to before anything is authorized.
struct executionPlan {
  std::string projectRoot;  // as the tools use it (canonical for job start)
  brokerops::BrokerSession session;
  std::vector<std::string> argv;
  std::string projectScope, secretScope;
  // The mappings after target expansion; nullopt when the argument was absent and no target
  // was named.
  std::optional<Mapping> env, files, literals;
  store::ManifestTargetExpansion target;  // empty name: no target
  store::Binding binding;
};

// The tools "velk_run", "velk_inject" and "velk_job_start".
ToolResult callExecute(CallContext& call, std::string_view toolName, const base::Json& args);

// --- Background jobs (tools_jobs.cpp) --------------------------------------------------------

// The grant window of every grant these tools mint with scope "window".
inline constexpr base::Duration kExecuteGrantWindow = std::chrono::minutes(15);

// Lower-case hex SHA-256 of the compact JSON object {Command, Env, Files, Literals, WorkingDir,
// ManifestHash}; absent maps are null.
std::string jobFingerprint(const std::vector<std::string>& argv, const std::optional<Mapping>& env,
                           const std::optional<Mapping>& files,
                           const std::optional<Mapping>& literals, std::string_view workingDir,
                           std::string_view manifestHash);
// A client of this user's daemon socket; it starts no daemon.
base::Result<std::shared_ptr<daemonclient::Client>> connectJobDaemon(const base::Context& ctx);
// The status as a JSON object with exactly the record's members.
base::Json jobPayload(const daemonclient::JobStatus& status);
// An absent offset gives 0; else a non-negative whole JSON number up to 2^53, or "%s must be a
// non-negative byte offset returned by job status".
base::Result<std::int64_t> jobOffset(const base::Json& args, std::string_view name);
// Job start after the plan: lookup by fingerprint, then the brokered execution whose runner
// hands the command to the daemon.
ToolResult startJob(CallContext& call, const base::Json& args, brokerops::ExecuteRequest request,
                    const executionPlan& plan);

}  // namespace velk::mcp
