// Shared pieces of the grant and authorization tests: a vault on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/environment.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store::testing {

inline constexpr char kBinding[] = "b0b0b0b0b0b0b0b0b0b0b0b0";
inline constexpr char kSession[] = "session-token-1";
inline constexpr base::Duration kMinute = std::chrono::minutes(1);

// An open vault whose store clock reads `now_` (moved with `Advance`) while the test runs.
class GrantsTest : public VaultTest {
 public:
  GrantsTest() {
    env_.clock.Now = [this] { return now_; };
  }
  void SetUp() override { h_.emplace(InitAndOpen()); }

  Handle& h() { return *h_; }
  void Advance(base::Duration d) { now_ = now_.Add(d); }

  // A second handle on the same vault, as another command would open it.
  Handle OpenAnother() {
    auto other = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(other.has_value());
    return std::move(*other);
  }

  // The audit events of `type` in order.
  std::vector<audit::Event> EventsOf(std::string_view type) const {
    std::vector<audit::Event> out;
    for (auto& e : AuditEvents()) {
      if (e.Type == type) out.push_back(std::move(e));
    }
    return out;
  }

  ProjectLease MustLease(std::string_view scope, base::Duration ttl = {},
                         std::string_view session = kSession) {
    auto lease = h().GrantProjectLease(kBinding, session, scope, ttl);
    EXPECT_TRUE(lease.has_value()) << lease.error().message();
    return lease ? *lease : ProjectLease{};
  }

  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  std::optional<Handle> h_;
};

}  // namespace velk::store::testing
