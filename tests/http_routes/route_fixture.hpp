// A daemon's HTTP side served for real in a temporary home, with a known signing key, reached
// by a signing libcurl client over TCP and the unix socket; and a keyring held in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs.hpp"
#include "httpapi/http_client.hpp"
#include "paths/paths.hpp"
#include "runtime/http_side.hpp"
#include "runtime/rpc_server.hpp"
#include "store/keyring.hpp"
#include "support/support.hpp"

namespace velk::runtime::testing {

// Both ends share these 32 bytes: key_ hands them to the server and call() signs with them. A test
// that needs a refusal must therefore override the signature or turn signing off.
inline const std::string kRouteKey = std::string(16, '\x02') + std::string(16, '\xfd');

// The envelope of an error whose detail is `detail` (the title when empty).
inline std::string envelope(std::string_view code, std::string_view title,
                            std::string_view detail = {}) {
  // Doubled braces are fmt's escape for literal ones. The texts go in unescaped, so a quote or an
  // ampersand must be passed in its JSON-escaped form. With no detail, code "x" and title "T" give
  // both detail and title "T".
  return fmt::format(
      "{{\"_schema\":\"v1\",\"error\":{{\"code\":\"{}\",\"detail\":\"{}\",\"title\":\"{}\"}}}}\n",
      code, detail.empty() ? title : detail, title);
}

// A keyring that keeps its entries in memory; `failSet` makes every write fail.
class memoryKeyring : public store::Keyring {
 public:
  // Set checks it before touching the map, so a refused write leaves the earlier value readable;
  // Get and Delete ignore it.
  bool failSet = false;
  base::Error Delete(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    // erase returns the number of entries removed, so deleting an absent entry is a not-found
    // error and not a success.
    if (entries_.erase(key(service, account)) == 0) return store::NewKeyringItemNotFoundError();
    return {};
  }
  base::Result<std::string> Get(std::string_view service, std::string_view account) override {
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
  // The newline keeps pairs apart that would otherwise join to the same text, such as ("a", "bc")
  // and ("ab", "c").
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Member order matters here: the swaps of the key source and the log are made during construction,
// before SetUp starts the server, and log_ comes before logTo_ so that the stream outlives the
// swap pointing at it.
class HTTPRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_ALL);
    env_.Set("VELK_HOME", home_.path());
    env_.Set("VELK_TEST", std::nullopt);
    env_.Set("VELK_SOCKET", std::nullopt);
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    p_ = *paths::Resolve();
    // A base::Error converts to true when it holds a failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(base::MkdirAll(p_.RuntimeDir, 0700));
    server_ = newRPCServer(p_);
    auto handle = startHTTPSide(ctx_, server_, errors_, p_);
    ASSERT_TRUE(handle) << handle.error().message();
    handle_ = *handle;
    // The port file is read only after the start succeeded, because it tells which port and socket
    // path were really bound.
    auto ports = nlohmann::json::parse(testsupport::ReadAll(p_.HTTPPortFilePath));
    tcp_.port = ports["v4"].get<long>();
    unix_.unixSocket = ports["unix_socket"].get<std::string>();
  }
  // GoogleTest runs this even when an assertion stopped SetUp early, and then close may still be
  // empty.
  void TearDown() override {
    if (handle_.close) handle_.close();
  }

  // The call is taken by value and its key overwritten, whatever the test put there.
  testsupport::HTTPReply call(const testsupport::HTTPEndpoint& to, testsupport::HTTPCall c) {
    c.key = kRouteKey;
    return testsupport::SendHTTP(to, c);
  }
  testsupport::HTTPReply post(const testsupport::HTTPEndpoint& to, std::string target,
                              std::string body = {}) {
    return call(to, {.method = "POST", .target = std::move(target), .body = std::move(body)});
  }
  // The audit events written so far.
  std::vector<nlohmann::json> auditEvents() {
    std::vector<nlohmann::json> out;
    // Without a file there are no events yet, which is an empty list and not a failure.
    if (!base::Exists(p_.AuditPath)) return out;
    std::istringstream in(testsupport::ReadAll(p_.AuditPath));
    for (std::string line; std::getline(in, line);) {
      // Each line is a JSON document of its own; a torn or malformed one throws and fails the
      // test.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The events whose details carry `action`.
  std::vector<nlohmann::json> eventsOf(std::string_view action) {
    std::vector<nlohmann::json> out;
    for (auto& e : auditEvents()) {
      // An event without an action compares as "". The details must be an object, since value()
      // throws on other types.
      if (e["details"].value("action", "") == action) out.push_back(e);
    }
    return out;
  }
  // A failed assertion in here returns from this helper only; the calling test goes on.
  void unlock() {
    ASSERT_TRUE(server_->sessions->OpenInternal("VELK.app", "", std::chrono::minutes(30), false,
                                                "VELK.app"));
  }

  testsupport::TempDir home_{"velk-http-routes"};
  testsupport::EnvGuard env_;
  testsupport::HookSwap<decltype(httpHMACKeySource)> key_{
      httpHMACKeySource, [](const base::Context&) -> base::Result<base::SecureBytes> {
        return base::SecureBytes(kRouteKey);
      }};
  std::ostringstream log_;
  testsupport::HookSwap<std::ostream*> logTo_{httpErrorLog, &log_};
  paths::Paths p_;
  std::shared_ptr<rpcServer> server_;
  std::shared_ptr<base::Channel<base::Error>> errors_ =
      std::make_shared<base::Channel<base::Error>>(2);
  base::Context ctx_ = base::Context::Background();
  httpSideHandle handle_;
  // SendHTTP picks the transport by whether unixSocket is empty, so tcp_ leaves it empty and unix_
  // needs no port.
  testsupport::HTTPEndpoint tcp_, unix_;
};

}  // namespace velk::runtime::testing
