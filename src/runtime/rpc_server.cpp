/*
 * Accepts connections on the daemon's unix socket, admits peers running under the same user id and
 * answers their JSON calls. serve gives each admitted connection its own thread, where serveConn
 * reads one value after another and hands it to dispatch. dispatch checks and decodes the request
 * there, then normally runs the call on a further thread, so replies may leave in another order
 * than the requests came and carry the request's id. The reader and the running calls share one
 * Connection, whose counter keeps the socket open until the last call has finished.
 */
#include "runtime/rpc_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "app/auditlog/auditlog.hpp"
#include "runtime/json_stream.hpp"
#include "runtime/method_table.hpp"
#include "runtime/version.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;

// One admitted connection: its socket, the send lock and the count of calls still running.
class Connection {
 public:
  explicit Connection(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // Writes one whole message; a vanished peer is ignored (its calls just finish).
  void send(std::string_view message) {
    // Keeps replies from several threads from mixing their bytes. It is separate from mu_, so a
    // slow write does not block the call counter.
    std::lock_guard lock(sendMu_);
    (void)SendAll(fd_.get(), message);
  }
  void callStarted() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void callFinished() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  // Waits for the running calls, then closes the socket.
  void finish() {
    // Call this only after reading has stopped: a call started once the count has reached zero
    // would find the socket closed.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
    fd_.reset();
  }

 private:
  Fd fd_;
  std::mutex sendMu_;
  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_.
  int running_ = 0;
};

// Reads one request and starts it. False when the request cannot be decoded: the connection
// then ends.
bool dispatch(const std::shared_ptr<Connection>& conn, const brokerRPC& broker,
              std::string_view text) {
  // The text is parsed to learn its kind, then split into raw members, so that the id can be sent
  // back without passing through a parsed number.
  auto parsed = base::Parse(text);
  if (!parsed) return false;
  std::vector<RawMember> members;
  if (parsed->is_object()) {
    auto found = RawMembers(text);
    if (!found) return false;
    members = std::move(*found);
  } else if (!parsed->is_null()) {
    // A bare null passes as a request without members: its method stays empty, so it gets the
    // "ill-formed" reply with a null id. Other kinds, such as an array, end the connection.
    return false;
  }

  std::string id = "null";
  if (auto raw = LastRawMember(members, "id")) id = CompactRaw(*raw);
  std::string method;
  if (auto raw = LastRawMember(members, "method")) {
    auto value = base::Parse(*raw);
    if (!value) return false;
    if (value->is_string()) {
      method = value->get<std::string>();
    } else if (!value->is_null()) {
      return false;
    }
  }
  // Returns true because a refused call has been answered and the connection can go on; false is
  // kept for requests that cannot be decoded.
  auto fail = [&](std::string_view text) {
    conn->send(EncodeErrorReply(id, text));
    return true;
  };

  // Splits at the last dot: "VELK.Ping" gives "VELK" and "Ping", while "a.b.Ping" asks for the
  // service "a.b" and is refused.
  const std::size_t dot = method.rfind('.');
  if (dot == std::string::npos) return fail("rpc: service/method request ill-formed: " + method);
  if (std::string_view(method).substr(0, dot) != kServiceName) {
    return fail("rpc: can't find service " + method);
  }
  const auto& table = methodTable();
  auto entry = table.find(std::string_view(method).substr(dot + 1));
  if (entry == table.end()) return fail("rpc: can't find method " + method);

  auto rawParams = LastRawMember(members, "params");
  if (!rawParams || *rawParams == "null") return fail("jsonrpc: request body missing params");
  auto params = base::Parse(*rawParams);
  if (!params) return fail(params.error().message());
  if (!params->is_array()) {
    return fail(
        base::UnmarshalTypeError(base::KindName(*params), "Go value of type [1]interface {}")
            .message());
  }
  // Only the first array element is used and further ones are ignored. Decoding happens before a
  // thread is started, so a request that does not fit is answered directly.
  auto call = entry->second.prepare(broker, params->empty() ? Json() : (*params)[0]);
  if (!call) return fail(call.error().message());

  // Holds its own copies of the id and the call, since dispatch may have returned by the time it
  // runs. Its share of conn keeps the Connection alive.
  auto run = [conn, id, call = std::move(*call)] {
    base::Result<std::string> result;
    try {
      result = call();
    } catch (const std::exception& e) {
      // A fault in one call must not take the daemon down with it.
      result = base::Fail(base::NewError("internal error: {}", e.what()));
    }
    conn->send(result ? EncodeReply(id, *result) : EncodeErrorReply(id, result.error().message()));
    // Must come after the send: finish closes the socket as soon as the count reaches zero.
    conn->callFinished();
  };
  // Counted before the thread exists; otherwise finish could see zero and close the socket before
  // the call had registered.
  conn->callStarted();
  try {
    // The thread gets a copy of run, which leaves the original usable in the handler below.
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to spare: answer in line rather than not at all
  }
  return true;
}

}  // namespace

brokerRPC rpcServer::broker(std::uint32_t peerPID) const {
  return brokerRPC{paths, startedAt, sessions, audit, auditState, events, peerPID, false};
}

Error rpcServer::registerService() {
  // Makes the check and the set of registered_ one step, so only one of two concurrent
  // registrations succeeds.
  std::lock_guard lock(registerMu_);
  if (methodTable().empty()) {
    return Error::New("rpc.Register: type brokerRPC has no exported methods of suitable type");
  }
  if (registered_) return base::NewError("rpc: service already defined: {}", kServiceName);
  registered_ = true;
  return {};
}

Error rpcServer::serve(const base::Context& ctx, int listener) {
  const uid_t euid = ::geteuid();
  for (;;) {
    // The context's descriptor is polled beside the listener, so cancellation ends the wait, which
    // has no timeout.
    pollfd fds[2] = {{listener, POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      if (ctx.Done()) return {};
      return base::Errorf(base::SyscallError("poll", errno), "accept: {}",
                          base::SyscallError("poll", errno));
    }
    if (ctx.Done()) return {};
    // After an interrupted poll, revents still holds its initial 0, so the loop simply polls
    // again.
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // These errors concern a single attempt or connection, not the listener, so accepting goes
      // on.
      if (e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EPROTO) continue;
      if (ctx.Done()) return {};
      Error cause = base::SyscallError("accept4", e);
      return base::Errorf(cause, "accept: {}", cause);
    }
    Fd conn(fd);
    auto uid = peerUID(fd);
    if (!uid) {
      // The socket is closed before the audit append, so a refused peer does not wait for that
      // write. A failed lookup refuses the peer just as a wrong uid does.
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
    // A failed pid lookup does not refuse the peer; the broker then gets 0 as its pid.
    const std::uint32_t peer = pid ? *pid : 0;
    // The captured self keeps the server alive while the detached thread runs, which requires the
    // server to be owned by a shared_ptr, as newRPCServer makes it.
    std::thread([self = shared_from_this(), conn = std::move(conn), peer]() mutable {
      self->serveConn(std::move(conn), peer);
    }).detach();
  }
}

void rpcServer::serveConn(Fd connFd, std::uint32_t peerPID) {
  auto conn = std::make_shared<Connection>(std::move(connFd));
  const brokerRPC copy = broker(peerPID);
  JsonValueReader reader(conn->fd());
  std::string value;
  // Anything but a decodable request (the end, a read error, junk) ends the reading.
  while (reader.Read(value) == JsonValueReader::Outcome::value && dispatch(conn, copy, value)) {
  }
  // No new call can start once the loop has ended, so this waits for just the calls already
  // running and lets them reply.
  conn->finish();
}

void rpcServer::stop() {
  // Repeated calls do nothing. Neither serve nor an open connection ends here; serve stops through
  // its context.
  std::call_once(stopOnce_, [this] {
    if (sessions) sessions->PruneExpired();
  });
}

void rpcServer::appendPeerRejectAudit(const Json& details) {
  // A missing logger is recorded in the audit state as a failed append, so the lost entry still
  // leaves a trace there.
  if (!audit) {
    if (auditState) auditState->RecordAppendResult(ErrAuditLoggerUnavailable);
    return;
  }
  auto appended = audit->Append("deny", "daemon", details);
  if (auditState) auditState->RecordAppendResult(appended ? Error() : appended.error());
}

std::shared_ptr<rpcServer> newRPCServer(const paths::Paths& paths) {
  auto server = std::make_shared<rpcServer>();
  server->startedAt = base::Now();
  server->paths = paths;
  // Failing to open the audit log does not stop the server: audit stays null and the state is
  // marked degraded from the start time below.
  if (auto log = newAuditLog()) {
    server->audit = std::move(*log);
    base::SecureBytes key = app::auditlog::GetHMACKey();
    if (key.size() > 0) server->audit->WithKey(key);
  }
  server->auditState = std::make_shared<AuditState>();
  if (!server->audit) server->auditState->MarkDegradedAt(server->startedAt);
  server->sessions = std::make_shared<SessionStore>();
  server->events = std::make_shared<runtimeEventHub>();
  server->peerUID = realPeerUID;
  server->peerPID = realPeerPID;
  return server;
}

base::Result<std::uint32_t> realPeerUID(int fd) {
  auto cred = peerUcred(fd);
  if (!cred) return base::Fail(cred.error());
  return static_cast<std::uint32_t>(cred->uid);
}

base::Result<std::uint32_t> realPeerPID(int fd) {
  auto cred = peerUcred(fd);
  if (!cred) return base::Fail(cred.error());
  return static_cast<std::uint32_t>(cred->pid);
}

// Ping belongs to the service as a whole.
Error brokerRPC::Ping(const PingRequest&, PingResponse& reply) const {
  reply.Name = "velk";
  reply.Version = VersionString();
  reply.ServerTime = base::Now();
  return {};
}

}  // namespace velk::runtime
