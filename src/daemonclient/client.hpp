// The client of the per-user daemon: one connection, one call per method.
//
// `Dial` connects to the daemon's socket and checks that the process serving it runs under
// this process's own user (a socket path taken from the environment must not let another
// local user hand out sessions). Calls are numbered 0, 1, 2, ... on the connection; a reader
// thread matches replies to calls by id, so several threads may call at once and replies may
// arrive in any order. A call whose context ends returns the context's error at once; its
// request stays pending and its late reply is dropped. Daemon errors arrive as their text only.
// Once the connection fails every pending and later call fails ("unexpected EOF", the read
// error, or "connection is shut down" after `Close`); dial again then.
//
// A `Client` is safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/socket.hpp"

namespace velk::daemonclient {

// The payload that marks an error as "no velk daemon could be reached": a failed connect to its
// socket, or a daemon that failed to start or did not answer in time. Whatever the wording, the
// command line reports such an error as an unreachable daemon.
struct DaemonUnreachable {};
// `err` with its text and causes unchanged, marked as DaemonUnreachable (success stays success).
base::Error MarkDaemonUnreachable(base::Error err);

inline const base::Error ErrShutdown = base::Error::Sentinel("connection is shut down");
inline const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");
inline const base::Error ErrSessionTokenNotFound = base::Error::Sentinel("session token not found");

// The longest request message the daemon reads (8 MiB); it ends the connection of a longer one
// without an answer, so a call refuses to send one (`ErrRequestTooLarge`, with the size).
inline constexpr std::size_t kMaxRequestBytes = std::size_t{8} << 20;
inline const base::Error ErrRequestTooLarge =
    base::Error::Sentinel("request exceeds the daemon's 8 MiB limit");

class Client {
 public:
  // Connects to `socketPath` under `ctx` (no time limit of its own). Errors: the context's
  // error, "dial unix <path>: connect: <errno text>" (marked DaemonUnreachable), and the refusal
  // of a socket served by another user.
  static base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx,
                                                    std::string_view socketPath);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection; pending calls fail with ErrShutdown. A second call gives ErrShutdown.
  base::Error Close();

  base::Result<PingResponse> Ping(const base::Context& ctx);
  base::Result<OpenSessionResponse> OpenSession(const base::Context& ctx,
                                                const OpenSessionRequest& request);
  base::Result<ResolveSessionResponse> ResolveSession(const base::Context& ctx,
                                                      std::string_view token);
  // Fails with ErrSessionTokenNotFound when the daemon did not revoke the token.
  base::Error RevokeSession(const base::Context& ctx, std::string_view token);
  base::Result<RevokeAllSessionsResponse> RevokeAllSessions(const base::Context& ctx);
  base::Result<LockVaultResponse> LockVault(const base::Context& ctx);
  // The cause is left out of the request when empty.
  base::Result<LockVaultResponse> LockVaultWithCause(const base::Context& ctx,
                                                     std::string_view cause);

  // The primitive under every operation: sends "<method>" with `params` as its single
  // parameter and gives the reply's `result`.
  base::Result<base::Json> call(const base::Context& ctx, std::string_view method,
                                const base::OrderedJson& params);

 private:
  struct Pending;
  Client(Fd fd, std::string socketPath);
  void readLoop();
  base::Error handleReply(std::string_view text);
  void terminate(base::Error err);

  Fd fd_;
  std::string socketPath_;
  base::Mutex writeMu_;  // one request message at a time; held while numbering it
  base::Mutex mu_;       // guards everything below
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;  // the connection failed or was closed
  bool closing_ GUARDED_BY(mu_) = false;   // Close was called
  std::thread reader_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace velk::daemonclient
