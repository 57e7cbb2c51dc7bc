// Shared pieces of the broker tests: the vault tests' scratch home with a cheap vault, a project
// directory (not a git repository) whose binding the test fills, and items to deliver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../store/vault_fixture.hpp"
#include "store/store.hpp"

namespace velk::brokerops::testing {

inline constexpr char kSession[] = "session-token-1";

class BrokerTest : public store::testing::VaultTest {
 protected:
  BrokerTest()
      : root_(std::filesystem::canonical(dir_.path()).string()), project_(root_ + "/project") {
    std::filesystem::create_directories(project_);
    h_.emplace(InitAndOpen());
  }

  store::Handle& h() { return *h_; }

  // Stores an item of `kind` with a policy.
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

  std::string root_;     // the scratch directory, canonical
  std::string project_;  // root_/project
  std::optional<store::Handle> h_;
};

}  // namespace velk::brokerops::testing
