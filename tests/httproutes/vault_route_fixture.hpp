// The served HTTP side of tests/support with helpers for the vault, backup and reveal routes,
// and a keyring held in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "store/keyring.hpp"
#include "support/http_side_fixture.hpp"

namespace velk::httproutes::testing {

inline const std::string& kRouteKey = httptest::kKey;
using httptest::envelope;

// A keyring that keeps its entries in memory; `failSet` makes every write fail.
class memoryKeyring : public store::Keyring {
 public:
  bool failSet = false;
  base::Error Delete(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (entries_.erase(key(service, account)) == 0) return store::NewKeyringItemNotFoundError();
    return {};
  }
  base::Result<base::SecretString> Get(std::string_view service,
                                       std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return base::Fail(store::NewKeyringItemNotFoundError());
    return it->second;
  }
  base::Error Set(const base::Context&, std::string_view service, std::string_view account,
                  std::string_view value) override {
    std::lock_guard lock(mu_);
    if (failSet) return base::Error::New("keyring write refused");
    entries_[key(service, account)] = std::string(value);
    return {};
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// The served side of `httptest::HTTPSideFixture` with helpers over its audit log and sessions.
class HTTPRoutes : public httptest::HTTPSideFixture {
 protected:
  // The events whose details carry `action`.
  std::vector<nlohmann::json> eventsOf(std::string_view action) {
    std::vector<nlohmann::json> out;
    for (auto& e : auditEvents()) {
      if (e["details"].value("action", "") == action) out.push_back(e);
    }
    return out;
  }
  void unlock() {
    ASSERT_TRUE(server_->sessions->OpenInternal("VELK.app", "", std::chrono::minutes(30), false,
                                                "VELK.app"));
  }
};

}  // namespace velk::httproutes::testing
