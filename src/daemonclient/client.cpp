/*
 * Connects to the daemon's Unix socket and runs numbered JSON-RPC calls over it. Dial hands back a
 * client whose reader thread is already running; call registers a Pending under a new id, sends
 * the request and waits on that entry's channel, while readLoop passes each reply to handleReply,
 * which finds the entry by id. Whoever removes an entry from pending_ delivers its outcome, so a
 * call gets at most one. Where both locks are needed, writeMu_ is taken before mu_. A reply that
 * cannot be decoded ends the connection for all pending calls.
 */
#include "daemonclient/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_secret.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/json_stream.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {
namespace {

using base::Error;
using base::Json;

// A read or connect failure: "<op> unix <path>: <step>: <errno text>", unwrapping to the
// errno's sentinel.
Error netError(std::string_view op, std::string_view path, std::string_view step, int errnum) {
  return base::Errorf(base::ErrnoError(errnum), "{} unix {}: {}: {}", op, path, step,
                      base::ErrnoText(errnum));
}

// A connect that failed: nothing serves the socket path (or the path cannot be one).
Error connectError(std::string_view path, int errnum) {
  return MarkDaemonUnreachable(netError("dial", path, "connect", errnum));
}

// Waits until `fd` is writable or `ctx` is done; the context's error then.
Error waitConnected(const base::Context& ctx, int fd) {
  for (;;) {
    // The second descriptor wakes the poll when the context ends, which is why the poll itself
    // needs no timeout.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {ctx.DoneFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SyscallError("poll", errno);
    // Checked before the socket, so a context that ended wins even if the connect finished at the
    // same moment.
    if (Error err = ctx.Err()) return err;
    // Error and hang-up events count too, so success here means only that the connect has
    // finished; Dial reads SO_ERROR for its result.
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

Error MarkDaemonUnreachable(Error err) {
  if (!err) return err;
  // Copied out first because err is moved into the new error as its cause.
  std::string text = err.message();
  return Error::WithPayload(DaemonUnreachable{}, std::move(text), std::move(err));
}

// One call waiting for its reply.
struct Client::Pending {
  struct Outcome {
    Error err;
    Json result;
  };
  // Room for one outcome lets the sender deliver without waiting, even when the caller has already
  // given up.
  base::Channel<Outcome> done{1};
};

Client::Client(Fd fd, std::string socketPath)
    : fd_(std::move(fd)), socketPath_(std::move(socketPath)) {}

base::Result<std::shared_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   std::string_view socketPath) {
  if (Error err = ctx.Err()) return base::Fail(err);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero byte that the zeroed addr supplies: with the
  // 108-byte sun_path of Linux, 107 bytes fit and 108 are refused.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
    return base::Fail(connectError(socketPath, EINVAL));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  // Non-blocking, so that a slow connect can be abandoned when the context ends.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(netError("dial", socketPath, "socket", errno));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EINPROGRESS) return base::Fail(connectError(socketPath, errno));
    if (Error err = waitConnected(ctx, fd.get())) return base::Fail(err);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // If the query itself fails, its errno stands in for the connect result.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return base::Fail(connectError(socketPath, soErr));
  }
  // Back to blocking mode: only the connect had to be interruptible, and readLoop does no polling
  // between reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(netError("dial", socketPath, "fcntl", errno));
  }

  // Only a daemon of our own user may answer: a socket path from the environment must not
  // let another local user hand out sessions.
  auto peer = peerUcred(fd.get());
  if (!peer)
    return base::Fail(base::Errorf(peer.error(), "dial unix {}: {}", socketPath, peer.error()));
  // The match is exact, so a daemon run by root is refused as well when the caller is an ordinary
  // user.
  if (peer->uid != ::geteuid()) {
    return base::Fail(base::NewError(
        "dial unix {}: refusing daemon socket served by uid {}, not by the current user (uid {})",
        socketPath, peer->uid, ::geteuid()));
  }

  std::shared_ptr<Client> client(new Client(std::move(fd), std::string(socketPath)));
  // The thread holds a plain pointer, since a shared_ptr would keep the client alive for as long
  // as the thread runs. The destructor joins the thread, so the pointer stays valid.
  client->reader_ = std::thread([c = client.get()] { c->readLoop(); });
  return client;
}

Client::~Client() {
  (void)Close();  // fails only when already closed
  // Close skips its join when it runs on the reader thread, and destroying a std::thread that is
  // still joinable ends the program.
  if (reader_.joinable()) reader_.join();
}

Error Client::Close() {
  {
    base::MutexLock lock(mu_);
    if (closing_) return ErrShutdown;
    closing_ = true;
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The shutdown above wakes a blocked read, so the reader leaves its loop and fails the pending
  // calls before the join returns. A thread cannot join itself, hence the id check.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // Waits for a call that is still sending, so the descriptor is not closed, and its number
  // perhaps reused, under that send. A later call sees closing_ and never reaches the descriptor.
  base::MutexLock write(writeMu_);
  fd_.reset();
  return {};
}

void Client::terminate(Error err) {
  std::map<std::uint64_t, std::shared_ptr<Pending>> calls;
  {
    base::MutexLock lock(mu_);
    // Set under the same lock as the swap: a call registers either before it and is failed here,
    // or after it and is refused, so none is left waiting.
    shutdown_ = true;
    // After Close the reader sees an ordinary end of stream; callers get ErrShutdown instead.
    if (closing_) err = ErrShutdown;
    calls.swap(pending_);
  }
  for (auto& [id, call] : calls) call->done.TrySend({err, Json()});
}

void Client::readLoop() {
  JsonValueReader reader(fd_.get());
  base::SecretString value;
  for (;;) {
    switch (reader.Read(value)) {
      case JsonValueReader::Outcome::value:
        if (Error err = handleReply(value.view())) return terminate(err);
        continue;
      case JsonValueReader::Outcome::eof:
      case JsonValueReader::Outcome::truncated:
        return terminate(ErrUnexpectedEOF);
      case JsonValueReader::Outcome::syntaxError: {
        // Parses the rejected bytes again only to obtain the parser's own message; the fixed text
        // serves if that parse succeeds.
        auto parsed = base::Parse(reader.Buffered());
        return terminate(parsed ? Error::New("invalid JSON reply") : parsed.error());
      }
      case JsonValueReader::Outcome::readError:
        return terminate(netError("read", "->" + socketPath_, "read", reader.readErrno()));
      case JsonValueReader::Outcome::tooLarge:
        // Replies are read without a size limit, so this does not happen today. Should a limit
        // be set, a reply over it fails every pending call: reading on would drop that reply
        // (its caller would wait forever) or spin on the same over-long value.
        return terminate(Error::New("reply too large"));
    }
  }
}

Error Client::handleReply(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return parsed.error();
  Json reply = std::move(*parsed);
  // A bare null is taken as an object without members, so it passes the type check below.
  if (reply.is_null()) reply = Json::object();
  if (!reply.is_object()) {
    return base::UnmarshalTypeError(base::KindName(reply),
                                    "Go value of type jsonrpc.clientResponse");
  }
  auto id = base::GetUint64(reply, "id");
  if (!id) return id.error();
  const Json* result = base::Member(reply, "result");
  const Json* error = base::Member(reply, "error");
  const bool resultNull = result == nullptr || result->is_null();
  const bool errorNull = error == nullptr || error->is_null();
  std::string errorText;
  // A null result counts as a failure, so a reply with neither a result nor an error string, such
  // as {"id":3,"result":null,"error":null}, is rejected and ends the connection.
  if (!errorNull || resultNull) {
    if (error == nullptr || !error->is_string()) {
      return base::NewError("invalid error {}",
                            error != nullptr ? base::FormatValue(*error) : "<nil>");
    }
    errorText = error->get<std::string>();
    // An empty errorText means success further down, so an empty error from the daemon needs a
    // text of its own.
    if (errorText.empty()) errorText = "unspecified error";
  }
  std::shared_ptr<Pending> call;
  {
    base::MutexLock lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return {};  // cancelled long ago, or never ours
    call = std::move(it->second);
    pending_.erase(it);
  }
  if (!errorText.empty()) {
    call->done.TrySend({Error::New(std::move(errorText)), Json()});
  } else {
    call->done.TrySend({Error(), *result});
  }
  // Must follow the send, because result points into reply and is copied from there.
  base::WipeStrings(reply);
  return {};
}

base::Result<Json> Client::call(const base::Context& ctx, std::string_view method,
                                const base::OrderedJson& params) {
  auto pending = std::make_shared<Pending>();
  {
    base::MutexLock write(writeMu_);
    std::uint64_t id;
    {
      base::MutexLock lock(mu_);
      if (shutdown_ || closing_) return base::Fail(ErrShutdown);
      id = seq_++;
      // Registered before sending, since the reply can arrive before SendAll returns.
      pending_.emplace(id, pending);
    }
    const base::SecretString body = base::EncodeSecret(params);
    std::string request = EncodeRequest(method, body.view(), id);
    // The limit covers the whole encoded message: 8388608 bytes may go out, 8388609 may not. A
    // refused request sends nothing, so the connection stays usable.
    Error err = request.size() > kMaxRequestBytes
                    ? base::Errorf(ErrRequestTooLarge, "{}: {} bytes", ErrRequestTooLarge,
                                   request.size())
                    : SendAll(fd_.get(), request);
    // Parameters can carry session tokens. The full capacity is wiped, not just the current
    // length.
    base::SecureWipe(request.data(), request.capacity());
    if (err) {
      base::MutexLock lock(mu_);
      // The entry may be gone already if terminate took it and delivered its own error; then that
      // outcome stands.
      if (pending_.erase(id) > 0) pending->done.TrySend({err, Json()});
    }
  }
  auto outcome = pending->done.Recv(ctx);
  // The entry stays in pending_, and shared ownership keeps it valid until its late reply or
  // terminate removes it.
  if (!outcome) return base::Fail(ctx.Err());
  if (outcome->err) return base::Fail(outcome->err);
  return std::move(outcome->result);
}

base::Result<PingResponse> Client::Ping(const base::Context& ctx) {
  return callRecord<PingResponse>(*this, ctx, "VELK.Ping", PingRequest{});
}

base::Result<OpenSessionResponse> Client::OpenSession(const base::Context& ctx,
                                                      const OpenSessionRequest& request) {
  return callRecord<OpenSessionResponse>(*this, ctx, "VELK.OpenSession", request);
}

base::Result<ResolveSessionResponse> Client::ResolveSession(const base::Context& ctx,
                                                            std::string_view token) {
  return callRecord<ResolveSessionResponse>(*this, ctx, "VELK.ResolveSession",
                                            ResolveSessionRequest{base::SecretString(token)});
}

Error Client::RevokeSession(const base::Context& ctx, std::string_view token) {
  auto reply = callRecord<RevokeSessionResponse>(*this, ctx, "VELK.RevokeSession",
                                                 RevokeSessionRequest{base::SecretString(token)});
  if (!reply) return reply.error();
  if (!reply->Revoked) return ErrSessionTokenNotFound;
  return {};
}

base::Result<RevokeAllSessionsResponse> Client::RevokeAllSessions(const base::Context& ctx) {
  return callRecord<RevokeAllSessionsResponse>(*this, ctx, "VELK.RevokeAllSessions",
                                               RevokeAllSessionsRequest{});
}

base::Result<LockVaultResponse> Client::LockVault(const base::Context& ctx) {
  return callRecord<LockVaultResponse>(*this, ctx, "VELK.LockVault", LockVaultRequest{});
}

// Uses the same daemon method as LockVault; with an empty cause both send the same request.
base::Result<LockVaultResponse> Client::LockVaultWithCause(const base::Context& ctx,
                                                           std::string_view cause) {
  return callRecord<LockVaultResponse>(*this, ctx, "VELK.LockVault",
                                       LockVaultRequest{std::string(cause)});
}

}  // namespace velk::daemonclient
