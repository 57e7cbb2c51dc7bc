// The vault status, init and master-password rotation routes against a served HTTP side.
#include "httproutes/http_vault_routes.hpp"
#include "vault_route_fixture.hpp"
#include "broker/access_matrix_methods.hpp"
#include "daemonclient/manager.hpp"
#include "httproutes/http_side.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::httproutes {
namespace {

using testing::envelope;

// Drives the vault status, init and password rotation routes and checks the reply together with
// what it leaves behind: the vault file, the session store, the audit events and the log. Helpers
// send init over TCP and rotation over the unix socket, while makeVault and opens go to the store
// directly, past the routes. A test that replaces a step or the daemon's secrets does so before
// the request that uses it, and rotation needs makeVault first unless the absent vault is the
// point.
class VaultRoutes : public testing::HTTPRoutes {
 protected:
  testsupport::HTTPReply init(std::string body) {
    return post(tcp_, "/v1/vault/init", std::move(body));
  }
  // The passwords go into the JSON text unescaped, so they must hold no quote or backslash. The
  // unix socket matters: over TCP this route answers 403 before it reads the body.
  testsupport::HTTPReply rotate(std::string_view current, std::string_view next) {
    return post(unix_, "/v1/vault/master-password",
                fmt::format(R"({{"current_password":"{}","new_password":"{}"}})", current, next));
  }
  void makeVault(std::string_view password) {
    ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, password));
  }
  bool opens(std::string_view password) {
    return static_cast<bool>(
        store::Store::NewForPaths(p_, environment_).OpenWithPassword(ctx_, password));
  }

};

TEST_F(VaultRoutes, StatusFollowsTheSessionStore) {
  testsupport::HTTPReply locked = call(tcp_, {.target = "/v1/vault/status"});
  EXPECT_EQ(locked.status, 200);
  EXPECT_EQ(locked.body, "{\"_schema\":1,\"state\":\"locked\",\"locked\":true}\n");

  unlock();
  testsupport::HTTPReply open = call(tcp_, {.target = "/v1/vault/status"});
  auto reply = nlohmann::json::parse(open.body);
  // Only the start is compared, because the remaining time that follows changes from run to run.
  EXPECT_EQ(open.body.rfind("{\"_schema\":1,\"state\":\"unlocked\",\"locked\":false,", 0), 0u);
  // unlock() opens a session of 30 minutes, 1800 seconds; the bound leaves 100 seconds for a slow
  // run.
  EXPECT_GT(reply["remaining_ttl"].get<double>(), 1700.0);

  testsupport::HTTPReply wrongMethod = post(tcp_, "/v1/vault/status");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body,
            envelope("method_not_allowed", "Method Not Allowed", "GET is required"));
}

TEST_F(VaultRoutes, InitRefusalsLeaveNoVaultFile) {
  const std::string good = R"({"master_password":"correct horse battery"})";
  struct Case {
    std::string name, method, body;
    long status;
    std::string reply;
  };
  // The rows share one fixture, so each relies on the ones before it having made no vault. The
  // oversized body is 65536 letters plus 22 characters of JSON around them, 65558 bytes in all and
  // so past 64 KiB; 11 bytes is one short of the required 12.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405,
       envelope("method_not_allowed", "Method Not Allowed", "POST is required")},
      {"empty body", "POST", "", 400, envelope("bad_request", "Bad request")},
      {"unknown key", "POST", R"({"master_password":"correct horse battery","x":1})", 400,
       envelope("bad_request", "Bad request")},
      {"not a string", "POST", R"({"master_password":12345678901234})", 400,
       envelope("bad_request", "Bad request")},
      {"trailing object", "POST", good + "{}", 400,
       envelope("bad_request", "Bad request", "unexpected trailing JSON")},
      // The first object is judged whole before the text after it.
      {"unknown key, then an object", "POST", R"({"x":1}{})", 400,
       envelope("bad_request", "Bad request")},
      {"not a string, then an object", "POST", R"({"master_password":1} {})", 400,
       envelope("bad_request", "Bad request")},
      {"over 64 KiB", "POST", R"({"master_password":")" + std::string(65536, 'a') + "\"}", 400,
       envelope("bad_request", "Bad request")},
      {"11 bytes", "POST", R"({"master_password":"12345678901"})", 422,
       envelope("invalid_master_password", "Invalid master password",
                "master password must be at least 12 characters")},
      // Passes the length rule; the store refuses a blank password.
      {"12 blanks", "POST", R"({"master_password":"            "})", 500,
       envelope("vault_init_failed", "Vault initialization failed")},
      // Well-formed, but this platform has no keyring for the convenience key: refused before
      // the vault file is made.
      {"no keyring", "POST", good + " \n", 500,
       envelope("vault_init_failed", "Vault initialization failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HTTPReply r =
        call(tcp_, {.method = c.method, .target = "/v1/vault/init", .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Checked after every row, so a vault left behind is reported against the case that made it.
    EXPECT_FALSE(environment_.files.Lstat(p_.StatePath).has_value());
  }
  // The reply names no cause, so the log is where the keyring failure can be told from the refusal
  // of a blank password, which has the same body.
  EXPECT_NE(log_.str().find("velk daemon http vault_init_failed: keyring cannot keep the "
                            "convenience key: keyring convenience unlock unavailable"),
            std::string::npos)
      << log_.str();
}

TEST_F(VaultRoutes, InitWithAKeyringCreatesAndUnlocks) {
  auto keyring = std::make_shared<testing::memoryKeyring>();
  // The lambda holds the shared pointer, so the route writes to the same keyring that is read back
  // below.
  steps_.keyring = [keyring] { return keyring; };
  testsupport::HTTPReply r = init(R"({"master_password":"correct horse battery"})");
  ASSERT_EQ(r.status, 200) << r.body << log_.str();
  EXPECT_EQ(
      r.body.rfind("{\"_schema\":1,\"initialized\":true,\"unlocked\":true,\"remaining_ttl\":", 0),
      0u);
  EXPECT_TRUE(opens("correct horse battery"));
  EXPECT_FALSE(server_->sessions->IsLocked());
  // The vault opens with the key the keyring now holds.
  EXPECT_TRUE(store::Store::NewForPaths(p_, environment_, keyring).OpenWithConvenienceUnlock(ctx_));

  // A second init is refused even with a password that passes the length rule, since the vault now
  // exists.
  testsupport::HTTPReply again = init(R"({"master_password":"another good password"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            envelope("vault_exists", "Vault already exists", "unlock the existing vault instead"));
}

TEST_F(VaultRoutes, InitTakesTheVaultAwayWhenTheKeyringRefusesTheKey) {
  auto keyring = std::make_shared<testing::memoryKeyring>();
  // Set before the request, so that storing the convenience key fails while the vault is being set
  // up.
  keyring->failSet = true;
  steps_.keyring = [keyring] { return keyring; };
  testsupport::HTTPReply r = init(R"({"master_password":"correct horse battery"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, envelope("vault_init_failed", "Vault initialization failed"));
  EXPECT_FALSE(environment_.files.Lstat(p_.StatePath).has_value());
  // The .prev file beside the vault must be gone too, or part of the abandoned vault would stay on
  // disk.
  EXPECT_FALSE(environment_.files.Lstat(p_.StatePath + ".prev").has_value());
  EXPECT_TRUE(server_->sessions->IsLocked());
}

TEST_F(VaultRoutes, RotationRekeysAuditsAndLocks) {
  makeVault("the first password");
  // This one session is what revoked_count reports in the successful rotation below.
  unlock();
  testsupport::HTTPReply overTCP =
      post(tcp_, "/v1/vault/master-password",
           R"({"current_password":"the first password","new_password":"the second password"})");
  EXPECT_EQ(overTCP.status, 403);
  EXPECT_EQ(overTCP.body, envelope("forbidden", "Forbidden"));
  testsupport::HTTPReply trailing =
      post(unix_, "/v1/vault/master-password", R"({"current_password":"a","new_password":"b"} [])");
  EXPECT_EQ(trailing.body, envelope("bad_request", "Bad request",
                                    "password body must contain exactly one JSON object"));

  testsupport::HTTPReply wrong = rotate("not the password", "the second password");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, envelope("invalid_master_password", "Invalid master password",
                                 "current master password is incorrect"));
  // The current password is right here, so the 422 concerns the new one; the rotation after it
  // still starts from the first password.
  testsupport::HTTPReply blank = rotate("the first password", "   ");
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.body, envelope("invalid_new_master_password", "Invalid new master password"));

  testsupport::HTTPReply ok = rotate("the first password", "the second password");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"_schema\":1,\"rotated\":true,\"revoked_count\":1}\n");
  EXPECT_TRUE(server_->sessions->IsLocked());
  EXPECT_TRUE(opens("the second password"));
  EXPECT_FALSE(opens("the first password"));

  std::vector<std::string> results;
  for (const auto& e : eventsOf("vault.master_password.change")) {
    EXPECT_EQ(e["actor"], "daemon");
    EXPECT_EQ(e["details"]["path"], "/v1/vault/master-password");
    // Each event becomes one string, such as "deny invalid_new_password with error", so type,
    // result, presence of an error and order are compared at once.
    results.push_back(e["type"].get<std::string>() + " " +
                      e["details"]["result"].get<std::string>() +
                      (e["details"].contains("error") ? " with error" : ""));
  }
  // Five requests leave three events: the TCP refusal and the body with trailing text are turned
  // away without one.
  EXPECT_EQ(results,
            (std::vector<std::string>{"deny invalid_current_password",
                                      "deny invalid_new_password with error", "approve rotated"}));
}

// The daemon opens the vault for configuration and policy with the password it holds: after a
// rotation through it, that is the new one. A daemon that holds none is given none.
TEST_F(VaultRoutes, RotationLeavesTheDaemonHoldingTheNewPassword) {
  makeVault("the first password");
  struct Case {
    std::string name, held, after;
  };
  const std::vector<Case> cases = {
      {"held the old password", "the first password", "the second password"},
      {"held none", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of secrets for each case, installed before the rotation that may update it.
    auto secrets = std::make_shared<daemonclient::DaemonSecrets>(environment_);
    if (!c.held.empty()) secrets->Set("VELK_MASTER_PASSWORD", base::SecretString(c.held));
    server_->secrets = secrets;
    testsupport::HTTPReply ok = rotate("the first password", "the second password");
    ASSERT_EQ(ok.status, 200) << ok.body;
    // With none held the result is still empty: the rotation replaces a held password but does not
    // add one.
    EXPECT_EQ(secrets->Get("VELK_MASTER_PASSWORD").view(), c.after);
    if (!c.after.empty()) {
      EXPECT_TRUE(broker::openRuntimeVaultHandle(ctx_, inProcessBroker(*server_)));
    }
    // Rotates back so that the next case starts from the same password; the reply is dropped and
    // the vault itself is checked instead.
    rotate("the second password", "the first password");
    ASSERT_TRUE(opens("the first password"));
  }
}

// Two failed rotations and one failed unlock make three failures, and the fourth attempt gets 429
// though its password is right. Were unlock failures counted apart, rotation would stand at only
// two by then.
TEST_F(VaultRoutes, RotationAndUnlockShareTheThrottle) {
  makeVault("the first password");
  EXPECT_EQ(rotate("wrong 1", "the second password").status, 403);
  EXPECT_EQ(
      post(unix_, "/v1/vault/unlock", R"({"method":"master-password","master_password":"wrong 2"})")
          .status,
      403);
  EXPECT_EQ(rotate("wrong 3", "the second password").status, 403);
  testsupport::HTTPReply throttled = rotate("the first password", "the second password");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.body,
            envelope("master_password_rate_limited", "Too many attempts",
                     "too many failed master password change attempts; wait before retrying"));
  const long retry = std::stol(throttled.headers["retry-after"]);
  EXPECT_GE(retry, 1);
  auto events = eventsOf("vault.master_password.change");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "deny");
  EXPECT_EQ(events.back()["details"]["result"], "rate_limited");
  // The audit event must carry the same number of seconds as the Retry-After header.
  EXPECT_EQ(events.back()["details"]["retry_after_seconds"], retry);
  EXPECT_TRUE(opens("the first password"));  // the throttled attempt was not tried
}

TEST_F(VaultRoutes, RotationWithoutAVaultIsLockedAndNotCounted) {
  // Three failures are enough to throttle in the test above; here the fourth attempt still gets
  // 423, so an absent vault does not count as a wrong password.
  for (int i = 0; i < 4; ++i) {
    testsupport::HTTPReply r = rotate("some password", "the second password");
    EXPECT_EQ(r.status, 423);
    EXPECT_EQ(r.body, envelope("vault_locked", "Vault locked"));
  }
  auto events = eventsOf("vault.master_password.change");
  ASSERT_EQ(events.size(), 4u);
  // The audit names the absent vault, while the reply says only that the vault is locked.
  EXPECT_EQ(events[0]["details"]["result"], "vault_not_initialized");
}

TEST_F(VaultRoutes, ARotationWhoseLockFailsIsStillReportedAsRotated) {
  makeVault("the first password");
  // Replaces the step that locks the vault after a rotation, so the failure comes once the
  // password has already changed.
  steps_.lockVault = [](const broker::brokerRPC&, const daemonclient::LockVaultRequest&,
                        daemonclient::LockVaultResponse&) {
    return base::Error::New("session store gone");
  };
  testsupport::HTTPReply r = rotate("the first password", "the second password");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"_schema\":1,\"rotated\":true,\"revoked_count\":0,\"warning\":\"master password "
            "rotated, but locking the vault afterwards failed\"}\n");
  // The cause goes to the log; the reply carries just the general warning.
  EXPECT_NE(log_.str().find("velk daemon http vault_lock_failed: session store gone"),
            std::string::npos);
  EXPECT_TRUE(opens("the second password"));
}

}  // namespace
}  // namespace velk::httproutes
