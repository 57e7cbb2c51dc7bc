// Shared pieces of the broker tests: a scratch home with a cheap vault, a project directory
// bound to it, and items to deliver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace velk::brokerops::testing {

inline constexpr char kPassword[] = "correct horse battery staple";
inline constexpr char kSession[] = "session-token-1";

// The layout of a home at `home`.
inline paths::Paths PathsFor(const std::string& home) {
  paths::Paths p;
  p.HomeDir = home;
  p.RuntimeDir = base::JoinPath(home, "runtime");
  p.SocketPath = base::JoinPath(p.RuntimeDir, "daemon.sock");
  p.PidFilePath = base::JoinPath(p.RuntimeDir, "daemon.pid");
  p.DaemonLockPath = p.SocketPath + ".lock";
  p.StatePath = base::JoinPath(home, "vault.json.enc");
  p.AuditPath = base::JoinPath(home, "audit.jsonl");
  return p;
}

// A scratch directory holding a home with an open vault and a project directory (not a git
// repository) whose binding the test fills.
class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-broker-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::filesystem::canonical(tmpl).string();
    project_ = dir_ + "/project";
    std::filesystem::create_directories(project_);
    paths_ = PathsFor(dir_ + "/home");
    store_.emplace(store::Store::NewForPaths(paths_));
    base::Error err = store_->Init(base::Background(), kPassword);
    EXPECT_FALSE(err) << err.message();
    auto h = store_->OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value());
    if (h) h_.emplace(std::move(*h));
  }
  ~BrokerTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  store::Handle& h() { return *h_; }

  // Stores a "kv" (or `kind`) item with a policy.
  void AddItem(const std::string& name, const std::string& value, const std::string& policy = "",
               const std::string& kind = "kv") {
    store::ItemMetadata meta;
    meta.Policy = policy;
    auto item = h().UpsertItem(name, kind, value, meta);
    ASSERT_TRUE(item) << item.error().message();
  }
  // Binds the project with these aliases; gives the binding id.
  std::string Bind(const std::map<std::string, std::string>& aliases) {
    auto b = h().UpsertBinding(base::Background(), project_, aliases, "auto", false);
    EXPECT_TRUE(b) << b.error().message();
    return b ? b->ID : "";
  }

  store::ScopedCheapKdf cheap_;
  std::string dir_;
  std::string project_;
  paths::Paths paths_;
  std::optional<store::Store> store_;
  std::optional<store::Handle> h_;
};

}  // namespace velk::brokerops::testing
