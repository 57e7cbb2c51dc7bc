#include "mcp/daemon_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/manager.hpp"

namespace velk::mcp {

namespace {

// How long closing the sessions may take when the MCP connection ends.
constexpr base::Duration kCloseLimit = std::chrono::seconds(2);

// Whether `err` of a call says the connection itself is gone (as opposed to the daemon refusing
// the request). Once a connection has failed, every call on it fails with ErrShutdown.
bool connectionLost(const base::Error& err) {
  if (base::Is(err, daemonclient::ErrShutdown) || base::Is(err, daemonclient::ErrUnexpectedEOF))
    return true;
  const auto* sys = base::As<base::PathErrorInfo>(err);
  return sys && (sys->errnum == EPIPE || sys->errnum == ECONNRESET);
}

}  // namespace

DaemonLink::DaemonLink(const base::Environment& env, daemonclient::StarterPtr starter)
    : env_(env), starter_(std::move(starter)) {}

DaemonLink::~DaemonLink() {
  if (client_) (void)client_->Close();  // fails only when already closed
}

base::Result<daemonclient::ClientPtr> DaemonLink::client(const base::Context& ctx, bool fresh) {
  base::MutexLock lock(mu_);
  if (client_ && !fresh) return client_;
  if (client_) (void)client_->Close();  // fails only when already closed
  client_.reset();
  if (!starter_) {
    auto manager = daemonclient::NewManager(env_);
    if (!manager) return base::Fail(manager.error());
    starter_ = daemonclient::NewManagerStarter(std::move(*manager));
  }
  if (base::Error err = starter_->EnsureDaemon(ctx)) return base::Fail(err);
  auto connected = starter_->Connect(ctx);
  if (!connected) return base::Fail(connected.error());
  client_ = *connected;
  return client_;
}

base::Result<brokerops::BrokerSession> DaemonLink::EnsureSession(const base::Context& ctx,
                                                                 std::string_view projectRoot,
                                                                 std::string_view token,
                                                                 std::string_view hostLabel,
                                                                 std::string_view agentConsumer) {
  base::Result<brokerops::BrokerSession> session = base::Fail(base::Error());
  for (bool fresh : {false, true}) {
    auto c = client(ctx, fresh);
    if (!c) return base::Fail(c.error());
    session =
        brokerops::EnsureSessionOn(ctx, **c, projectRoot, token, hostLabel, agentConsumer, env_);
    if (session || ctx.Err() || !connectionLost(session.error())) break;
  }
  if (session && session->Opened) {
    base::MutexLock lock(mu_);
    opened_.push_back(session->Token);
  }
  return session;
}

void DaemonLink::CloseSessions() {
  std::vector<base::SecretString> opened;
  daemonclient::ClientPtr c;
  {
    base::MutexLock lock(mu_);
    opened.swap(opened_);
    c = std::move(client_);
  }
  if (!c) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseLimit);
  for (const base::SecretString& token : opened) {
    // A connection that has failed says so at once; the daemon it reached is gone.
    if (base::Error err = c->RevokeSession(ctx, token.view()); connectionLost(err)) break;
  }
  cancel();
  (void)c->Close();  // fails only when already closed
}

}  // namespace velk::mcp
