// A brokered project for in-process command tests: a scratch home with a cheap vault, a real
// git project, a daemon server in this process on the socket and a starter that dials it. The
// items and bindings each suite needs are seeded through `SeedVault`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cli/command_helpers.hpp"
#include "base/context.hpp"
#include "base/proc.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::app {

inline constexpr char kPassword[] = "correct horse battery staple";

// A starter over the daemon server of the fixture; counts the daemon starts asked of it.
class testStarter final : public cli::starter {
 public:
  explicit testStarter(std::string socket) : socket_(std::move(socket)) {}
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    return daemonclient::Client::Dial(ctx, socket_);
  }
  base::Error EnsureDaemon(const base::Context&) override {
    ++ensured;
    return {};
  }
  int ensured = 0;

 private:
  std::string socket_;
};

class BrokeredProjectTest : public ::testing::Test {
 protected:
  explicit BrokeredProjectTest(std::string tempPrefix) : tmp_(tempPrefix) {}

  // Stores the suite's items and project bindings in the freshly opened vault.
  virtual void SeedVault(store::Handle& h) = 0;

  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = tmp_.path();
    project_ = dir_ + "/project";
    fs::create_directories(project_);
    fs::create_directories(dir_ + "/home");
    env_.emplace();
    env_->Set("VELK_HOME", dir_ + "/velk-home");
    env_->Set("HOME", dir_ + "/home");
    env_->Set("XDG_CONFIG_HOME", dir_ + "/config");
    env_->Set("VELK_MASTER_PASSWORD", kPassword);
    env_->Set("VELK_NO_DEPRECATION", std::nullopt);
    env_->Set("VELK_SOCKET", std::nullopt);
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
    SeedVault(*h);
    if (HasFatalFailure()) return;

    fs::create_directories(paths_.RuntimeDir);
    server_ = broker::newRPCServer(paths_, machine_);
    auto listener = daemonclient::ListenUnix(paths_.SocketPath);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The server's error on shutdown is of no interest to these tests.
    serving_ = std::thread([this, ctx = ctx] { (void)server_->serve(ctx, listener_.get()); });
    starter_ = std::make_shared<testStarter>(paths_.SocketPath);
  }

  void TearDown() override {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
    // The variables are restored after this: no connection thread may read them then.
    if (server_) {
      EXPECT_TRUE(testsupport::WaitSoleOwner(server_)) << "connection threads still running";
    }
    env_.reset();
  }

  testsupport::TempDir tmp_;
  std::optional<testsupport::EnvGuard> env_;
  // The machine the commands run on (the variables set above included).
  const base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
  std::string dir_, project_;
  paths::Paths paths_;
  std::shared_ptr<broker::rpcServer> server_;
  daemonclient::Fd listener_;
  base::CancelFunc cancel_;
  std::thread serving_;
  std::shared_ptr<testStarter> starter_;
};

}  // namespace velk::app
