// A project for the tool handlers: a scratch home with a cheap vault, a real git project bound
// to it, and a daemon server in this process on the user's socket. Sessions are opened through
// that daemon; the job tools dial the same socket. Each suite seeds its items in `SeedVault`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "broker/daemon_state.hpp"
#include "broker/jobs.hpp"
#include "broker/rpc_server.hpp"
#include "brokerops/session.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"
#include "daemonclient/starter.hpp"
#include "mcp/context.hpp"
#include "mcp/tools.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::mcp {

inline constexpr char kPassword[] = "correct horse battery staple";

// Dials the fixture's daemon; never starts one.
class socketStarter final : public daemonclient::Starter {
 public:
  explicit socketStarter(std::string socket) : socket_(std::move(socket)) {}
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    return daemonclient::Client::Dial(ctx, socket_);
  }
  base::Error EnsureDaemon(const base::Context&) override { return {}; }

 private:
  std::string socket_;
};

class ToolsTest : public ::testing::Test {
 protected:
  explicit ToolsTest(std::string tempPrefix) : tempPrefix_(std::move(tempPrefix)) {}

  // Stores the suite's items (and exposes them to `project_`) in the freshly made vault.
  virtual void SeedVault(store::Handle& h) = 0;

  void SetUp() override {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (tempPrefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
    project_ = dir_ + "/project";
    fs::create_directories(project_);
    fs::create_directories(dir_ + "/home");
    env_.emplace();
    env_->Set("VELK_HOME", dir_ + "/velk-home");
    env_->Set("HOME", dir_ + "/home");
    env_->Set("XDG_CONFIG_HOME", dir_ + "/config");
    env_->Set("VELK_MASTER_PASSWORD", kPassword);
    env_->Set("VELK_BACKUP_PASSPHRASE", "backup passphrase for the test");
    for (const char* name : {"VELK_SOCKET", "VELK_SESSION_TOKEN", "VELK_AGENT_PROJECT_ROOT",
                             "VELK_AGENT_CONSUMER", "VELK_NO_DEPRECATION"}) {
      env_->Set(name, std::nullopt);
    }
    auto git = base::RunCapture(base::Background(),
                                {.path = "/usr/bin/git", .argv = {"git", "init", "-q", project_}});
    ASSERT_TRUE(git && git->status.exited && git->status.code == 0);

    auto p = paths::Resolve(machine_);
    ASSERT_TRUE(p) << p.error().message();
    paths_ = *p;
    auto st = store::Store::New(machine_);
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->Init(base::Background(), kPassword));
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h);
    auto bound = h->UpsertBinding(base::Background(), project_, {}, "session", false);
    ASSERT_TRUE(bound) << bound.error().message();
    bindingID_ = bound->ID;
    SeedVault(*h);
    if (HasFatalFailure()) return;

    fs::create_directories(paths_.RuntimeDir);
    server_ = broker::newRPCServer(paths_, machine_);
    jobs_ = std::make_shared<broker::jobStore>(broker::JobsDirFor(paths_), machine_);
    server_->daemon =
        std::make_shared<broker::daemonState>(server_->sessions, server_->events, jobs_);
    auto listener = daemonclient::ListenUnix(paths_.SocketPath);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The server's error on shutdown is of no interest to these tests.
    serving_ = std::thread([this, ctx = ctx] { (void)server_->serve(ctx, listener_.get()); });

    // The connection keeps its daemon connection, as the server's own does.
    conn_.daemon =
        std::make_shared<DaemonLink>(machine_, std::make_shared<socketStarter>(paths_.SocketPath));
    ensureSession_ = [link = conn_.daemon](const base::Context& ctx, std::string_view root,
                                           std::string_view token, std::string_view label,
                                           std::string_view consumer) {
      return link->EnsureSession(ctx, root, token, label, consumer);
    };
    conn_.ensureSession = ensureSession_;
  }

  void TearDown() override {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
    if (jobs_) jobs_->stop();
    if (server_) server_->daemon.reset();
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs one handler the way the dispatch does: the vault opened afresh for the call.
  ToolResult Call(ToolHandler handler, base::Json args) {
    auto vault = openHandle(base::Background(), machine_, &conn_);
    if (!vault) return ToolResult::Fail(vault.error());
    CallContext call{base::Background(), machine_, &conn_, &*vault};
    return handler(call, args);
  }

  // The vault as it is now.
  store::Handle Vault() {
    auto st = store::Store::New(machine_);
    EXPECT_TRUE(st);
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }

  // The session this connection cached for the project.
  std::string CachedToken() {
    std::lock_guard lock(conn_.sessions.mu);
    auto it = conn_.sessions.tokens.find(project_);
    return it == conn_.sessions.tokens.end() ? "" : it->second.str();
  }

  std::optional<testsupport::EnvGuard> env_;
  std::string dir_, project_, bindingID_;
  paths::Paths paths_;
  // The machine as the code under test sees it (the variables set above included).
  const base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
  Connection conn_{machine_};
  std::shared_ptr<broker::rpcServer> server_;
  std::shared_ptr<broker::jobStore> jobs_;
  daemonclient::Fd listener_;
  base::CancelFunc cancel_;
  std::thread serving_;
  SessionOpener ensureSession_;  // through this fixture's daemon

 private:
  std::string tempPrefix_;
};

}  // namespace velk::mcp
