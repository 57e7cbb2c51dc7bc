#include "broker/rpc_server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/json_secret.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "broker/method_table.hpp"
#include "daemonclient/json_stream.hpp"
#include "daemonclient/version.hpp"

namespace velk::broker {

using base::Error;
using base::Json;
using SteadyClock = std::chrono::steady_clock;

// One admitted connection: its socket, the send lock, the calls waiting for a worker, the
// count of calls still queued or running and when it last showed life (a message read, a call
// started or finished).
class rpcConnection : public std::enable_shared_from_this<rpcConnection> {
 public:
  explicit rpcConnection(daemonclient::Fd fd)
      : fd_(std::move(fd)), lastActive_(SteadyClock::now()) {}

  // Valid until `finish`, which only the connection's own reader calls.
  int fd() const { return fd_.get(); }
  // Writes one whole message. A peer that does not take it (gone, or not reading within the
  // send time-out) ends the connection: its replies can no longer arrive whole.
  void send(std::string_view message) {
    base::MutexLock lock(sendMu_);
    if (daemonclient::SendAll(fd_.get(), message)) shutdownNow();
  }
  void touch() {
    base::MutexLock lock(mu_);
    lastActive_ = SteadyClock::now();
  }
  // Queues `call` for the connection's workers, starting one while fewer than `workers` run;
  // waits while `queued` calls are already waiting, so a peer that sends faster than its calls
  // finish is held back rather than served by ever more threads. False once the connection
  // is being shut down (the call is dropped: its reply could not arrive).
  bool submit(std::function<void()> call, std::size_t workers, std::size_t queued) {
    base::UniqueLock lock(mu_);
    room_.wait(lock, [&]() REQUIRES(mu_) {
      return shut_ || queue_.size() < std::max<std::size_t>(queued, 1);
    });
    if (shut_) return false;
    queue_.push_back(std::move(call));
    ++running_;
    lastActive_ = SteadyClock::now();
    if (workers_ >= std::max<std::size_t>(workers, 1)) return true;
    ++workers_;
    lock.unlock();
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
      work();  // no thread to spare: answer in line rather than not at all
    }
    return true;
  }
  void callFinished() {
    base::MutexLock lock(mu_);
    lastActive_ = SteadyClock::now();
    if (--running_ == 0) idle_.notify_all();
  }
  // How much longer the connection may stay idle before it is closed; the whole `limit`
  // while a call runs.
  SteadyClock::duration idleLeft(SteadyClock::duration limit) {
    base::MutexLock lock(mu_);
    if (running_ > 0) return limit;
    const auto idle = SteadyClock::now() - lastActive_;
    return idle >= limit ? SteadyClock::duration::zero() : limit - idle;
  }
  // Since when it has been idle; nullopt while a call runs or once it is being shut down.
  std::optional<SteadyClock::time_point> idleSince() {
    base::MutexLock lock(mu_);
    if (running_ > 0 || shut_) return std::nullopt;
    return lastActive_;
  }
  bool shut() {
    base::MutexLock lock(mu_);
    return shut_;
  }
  // Ends the connection from outside: its reader meets the end of the stream.
  void shutdownNow() {
    base::MutexLock lock(mu_);
    if (shut_ || !fd_.valid()) return;
    shut_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    room_.notify_all();
  }
  // Waits for the queued and running calls, then closes the socket.
  void finish() {
    base::UniqueLock lock(mu_);
    idle_.wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
    shut_ = true;
    fd_.reset();
  }

 private:
  // A worker: runs queued calls until none is left.
  void work() {
    for (;;) {
      std::function<void()> call;
      {
        base::MutexLock lock(mu_);
        if (queue_.empty()) {
          --workers_;
          return;
        }
        call = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_all();
      }
      call();
    }
  }

  daemonclient::Fd fd_;
  base::Mutex sendMu_;  // taken before mu_, never after it
  base::Mutex mu_;
  base::CondVar idle_;
  base::CondVar room_;  // a queued call was taken, or the connection shut down
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::size_t workers_ GUARDED_BY(mu_) = 0;
  int running_ GUARDED_BY(mu_) = 0;  // queued and running calls
  SteadyClock::time_point lastActive_ GUARDED_BY(mu_);
  bool shut_ GUARDED_BY(mu_) = false;
};

namespace {

constexpr base::Duration kFirstPause = std::chrono::milliseconds(5);
constexpr base::Duration kLongestPause = std::chrono::seconds(1);
constexpr std::size_t kMostConnections = 256;

// Accept failures that mean "not now" rather than "never": the daemon waits and tries again.
bool resourceShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

base::Duration nextPause(base::Duration pause) {
  if (pause < kFirstPause) return kFirstPause;
  return std::min(pause * 2, kLongestPause);
}

// Sets a receive or send time-out of `d` (at least 1 ms; a zero time-out would mean none).
void setTimeout(int fd, int option, SteadyClock::duration d) {
  const auto us = std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The parse error of valid JSON that holds a number beyond double precision.
bool numberOverflow(const Error& err) {
  const std::string& text = err.message();
  return base::HasPrefix(text, "json: cannot unmarshal number ") &&
         base::HasSuffix(text, " into float64");
}

// Reads one request and starts it. False when the request cannot be decoded: the connection
// then ends. Of the parameters only the first is decoded (the others are ignored); the id is
// echoed as the text received, whatever number it holds, and a number too large for any field
// fails only the method whose parameter holds it.
struct callLimits {
  std::size_t workers;
  std::size_t queued;
};
bool dispatch(const std::shared_ptr<rpcConnection>& conn, const brokerRPC& broker,
              std::string_view text, callLimits limits) {
  if (auto valid = base::Parse(text); !valid && !numberOverflow(valid.error())) {
    return false;
  } else if (valid) {
    base::WipeStrings(*valid);
  }
  std::vector<daemonclient::RawMember> members;
  if (daemonclient::RawKindName(text) == "object") {
    auto found = daemonclient::RawMembers(text);
    if (!found) return false;
    members = std::move(*found);
  } else if (daemonclient::RawKindName(text) != "null") {
    return false;
  }

  std::string id = "null";
  if (auto raw = daemonclient::LastRawMember(members, "id")) id = daemonclient::CompactRaw(*raw);
  std::string method;
  if (auto raw = daemonclient::LastRawMember(members, "method")) {
    auto value = base::Parse(*raw);
    if (!value) return false;
    if (value->is_string()) {
      method = value->get<std::string>();
    } else if (!value->is_null()) {
      return false;
    }
  }
  auto fail = [&](std::string_view text) {
    conn->send(daemonclient::EncodeErrorReply(id, text));
    return true;
  };

  const std::size_t dot = method.rfind('.');
  if (dot == std::string::npos) return fail("rpc: service/method request ill-formed: " + method);
  if (std::string_view(method).substr(0, dot) != daemonclient::kServiceName) {
    return fail("rpc: can't find service " + method);
  }
  const auto& table = methodTable();
  auto entry = table.find(std::string_view(method).substr(dot + 1));
  if (entry == table.end()) return fail("rpc: can't find method " + method);

  auto rawParams = daemonclient::LastRawMember(members, "params");
  if (!rawParams || *rawParams == "null") return fail("jsonrpc: request body missing params");
  if (daemonclient::RawKindName(*rawParams) != "array") {
    return fail(base::UnmarshalTypeError(daemonclient::RawKindName(*rawParams),
                                         "Go value of type [1]interface {}")
                    .message());
  }
  Json params;  // an empty array leaves the record empty
  if (auto first = daemonclient::FirstRawElement(*rawParams)) {
    auto parsed = base::Parse(*first);
    if (!parsed) return fail(parsed.error().message());
    params = std::move(*parsed);
  }
  // Free texts over their bounds never reach the method (nor the audit log, nor the tables).
  if (base::Error err = checkTextBounds(params)) {
    base::WipeStrings(params);
    return fail(err.message());
  }
  // The parameters may carry secrets (values for a job, a passphrase): the record holds them
  // in wiping strings from here on.
  auto call = entry->second.prepare(broker, params);
  base::WipeStrings(params);
  if (!call) return fail(call.error().message());

  auto run = [conn, id, call = std::move(*call)] {
    base::Result<std::string> result;
    try {
      result = call();
    } catch (const std::exception& e) {
      // A fault in one call must not take the daemon down with it.
      result = base::Fail(base::NewError("internal error: {}", e.what()));
    }
    conn->send(result ? daemonclient::EncodeReply(id, *result)
                      : daemonclient::EncodeErrorReply(id, result.error().message()));
    conn->callFinished();
  };
  return conn->submit(std::move(run), limits.workers, limits.queued);
}

}  // namespace

brokerRPC rpcServer::broker(std::uint32_t peerPID) const {
  return brokerRPC{paths,   startedAt, sessions,    audit,  auditState, events,
                   peerPID, false,     newAuditLog, daemon, secrets};
}

Error rpcServer::registerService() {
  base::MutexLock lock(registerMu_);
  if (methodTable().empty()) {
    return Error::New("rpc.Register: type brokerRPC has no exported methods of suitable type");
  }
  if (registered_)
    return base::NewError("rpc: service already defined: {}", daemonclient::kServiceName);
  registered_ = true;
  return {};
}

Error rpcServer::serve(const base::Context& ctx, int listener) {
  const uid_t euid = ::geteuid();
  base::Duration pause{0};  // grows while resources run short or every connection is busy
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      if (ctx.Done()) return {};
      Error cause = base::SyscallError("poll", errno);
      return base::Errorf(cause, "accept: {}", cause);
    }
    if (ctx.Done()) return {};
    if (fds[0].revents == 0) continue;
    if (openConnections() >= maxConnections && !displaceIdlest()) {
      // Every connection has a call running: the newcomer waits in the backlog.
      pause = nextPause(pause);
      if (ctx.WaitFor(pause)) return {};
      continue;
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (ctx.Done()) return {};
      if (resourceShortage(e)) {
        pause = nextPause(pause);
        if (ctx.WaitFor(pause)) return {};
        continue;
      }
      Error cause = base::SyscallError("accept4", e);
      return base::Errorf(cause, "accept: {}", cause);
    }
    pause = base::Duration(0);
    daemonclient::Fd conn(fd);
    auto uid = peerUID(fd);
    if (!uid) {
      conn.reset();
      appendPeerRejectAudit(Json{{"action", "peer.reject"},
                                 {"reason", "lookup_failed"},
                                 {"error", uid.error().message()}});
      continue;
    }
    if (*uid != euid) {
      conn.reset();
      appendPeerRejectAudit(Json{{"action", "peer.reject"},
                                 {"reason", "mismatched_uid"},
                                 {"peer_uid", *uid},
                                 {"expected_uid", static_cast<std::uint32_t>(euid)}});
      continue;
    }
    auto pid = peerPID(fd);
    const std::uint32_t peer = pid ? *pid : 0;
    std::shared_ptr<rpcConnection> admitted = admit(std::move(conn));
    try {
      std::thread([self = shared_from_this(), admitted, peer] {
        self->serveConnection(admitted, peer);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: drop this connection and let the load settle.
      admitted->finish();
      {
        base::MutexLock lock(connMu_);
        std::erase(conns_, admitted);
      }
      pause = nextPause(pause);
      if (ctx.WaitFor(pause)) return {};
    }
  }
}

std::shared_ptr<rpcConnection> rpcServer::admit(daemonclient::Fd fd) {
  auto conn = std::make_shared<rpcConnection>(std::move(fd));
  base::MutexLock lock(connMu_);
  conns_.push_back(conn);
  return conn;
}

std::size_t rpcServer::openConnections() {
  base::MutexLock lock(connMu_);
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->shut(); }));
}

bool rpcServer::displaceIdlest() {
  base::MutexLock lock(connMu_);
  rpcConnection* idlest = nullptr;
  SteadyClock::time_point since{};
  for (const auto& c : conns_) {
    auto idle = c->idleSince();
    if (idle && (idlest == nullptr || *idle < since)) {
      idlest = c.get();
      since = *idle;
    }
  }
  if (idlest == nullptr) return false;
  idlest->shutdownNow();
  return true;
}

void rpcServer::serveConn(daemonclient::Fd connFd, std::uint32_t peerPID) {
  serveConnection(admit(std::move(connFd)), peerPID);
}

void rpcServer::serveConnection(const std::shared_ptr<rpcConnection>& conn, std::uint32_t peerPID) {
  const brokerRPC copy = broker(peerPID);
  const auto idleLimit = std::chrono::duration_cast<SteadyClock::duration>(connectionIdleTimeout);
  const bool closesIdle = idleLimit > SteadyClock::duration::zero();
  if (closesIdle) {
    setTimeout(conn->fd(), SO_RCVTIMEO, idleLimit);
    setTimeout(conn->fd(), SO_SNDTIMEO, idleLimit);
  }
  daemonclient::JsonValueReader reader(conn->fd(), kMaxRequestBytes);
  base::SecretString value;  // a request may carry secrets
  // Anything but a decodable request (the end, a read error, junk, a message over the limit)
  // ends the reading; so does silence for the idle time-out while no call runs.
  for (;;) {
    const daemonclient::JsonValueReader::Outcome outcome = reader.Read(value);
    if (outcome == daemonclient::JsonValueReader::Outcome::value) {
      conn->touch();
      if (!dispatch(conn, copy, value.view(),
                    {callWorkersPerConnection, queuedCallsPerConnection})) {
        break;
      }
      continue;
    }
    const int e = reader.readErrno();
    if (closesIdle && outcome == daemonclient::JsonValueReader::Outcome::readError &&
        (e == EAGAIN || e == EWOULDBLOCK)) {
      const auto left = conn->idleLeft(idleLimit);
      if (left == SteadyClock::duration::zero()) break;
      setTimeout(conn->fd(), SO_RCVTIMEO, left);
      continue;
    }
    break;
  }
  conn->finish();
  base::MutexLock lock(connMu_);
  std::erase(conns_, conn);
}

void rpcServer::stop() {
  std::call_once(stopOnce_, [this] {
    if (sessions) sessions->PruneExpired();
  });
}

void rpcServer::appendPeerRejectAudit(const Json& details) {
  if (!audit) {
    if (auditState) auditState->RecordAppendResult(ErrAuditLoggerUnavailable);
    return;
  }
  auto appended = audit->Append("deny", "daemon", details);
  if (auditState) auditState->RecordAppendResult(appended ? Error() : appended.error());
}

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 8, kMostConnections);
}

std::shared_ptr<rpcServer> newRPCServer(const paths::Paths& paths, const base::Environment& env,
                                        AuditLogSource newAuditLog) {
  auto server = std::make_shared<rpcServer>();
  server->startedAt = env.clock.Now();
  server->paths = paths;
  // The log of the server's own home: a server made for other paths than the environment's (a
  // test's) writes no event into the environment's.
  if (!newAuditLog) {
    newAuditLog = [paths, &env]() -> base::Result<audit::LogPtr> {
      return audit::NewForPaths(paths, env);
    };
  }
  server->newAuditLog = std::move(newAuditLog);
  if (auto log = server->newAuditLog()) {
    server->audit = std::move(*log);
    base::SecureBytes key = env.auditKey->Get();
    if (key.size() > 0) server->audit->WithKey(key);
  }
  server->auditState =
      std::make_shared<brokerstate::AuditState>([&env] { return env.clock.Now(); });
  if (!server->audit) server->auditState->MarkDegradedAt(server->startedAt);
  server->sessions = std::make_shared<brokerstate::SessionStore>(env);
  server->events = std::make_shared<brokerstate::runtimeEventHub>();
  server->peerUID = realPeerUID;
  server->peerPID = realPeerPID;
  return server;
}

base::Result<std::uint32_t> realPeerUID(int fd) {
  auto cred = daemonclient::peerUcred(fd);
  if (!cred) return base::Fail(cred.error());
  return static_cast<std::uint32_t>(cred->uid);
}

base::Result<std::uint32_t> realPeerPID(int fd) {
  auto cred = daemonclient::peerUcred(fd);
  if (!cred) return base::Fail(cred.error());
  return static_cast<std::uint32_t>(cred->pid);
}

// Ping belongs to the service as a whole.
Error brokerRPC::Ping(const daemonclient::PingRequest&, daemonclient::PingResponse& reply) const {
  reply.Name = "velk";
  reply.Version = daemonclient::VersionString(env());
  reply.ServerTime = env().clock.Now();
  return {};
}

}  // namespace velk::broker
