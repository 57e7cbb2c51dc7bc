// A daemon's HTTP side served for real in a temporary home, with a known signing key among its
// steps and the error log captured, reached by a signing libcurl client
// over TCP and the unix socket. Test programs that include this link the runtime and libcurl.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "broker/rpc_server.hpp"
#include "httpapi/http_client.hpp"
#include "httproutes/http_side.hpp"
#include "paths/paths.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::httproutes::httptest {

using testsupport::HTTPCall;
using testsupport::HTTPEndpoint;
using testsupport::HTTPReply;

// The signing key the served side holds and the client signs with.
inline const std::string kKey = std::string(16, '\x02') + std::string(16, '\xfd');

// The error envelope whose detail is `detail` (the title when empty).
inline std::string envelope(std::string_view code, std::string_view title,
                            std::string_view detail = {}) {
  return fmt::format(
      "{{\"_schema\":\"v1\",\"error\":{{\"code\":\"{}\",\"detail\":\"{}\",\"title\":\"{}\"}}}}\n",
      code, detail.empty() ? title : detail, title);
}

// `SetUp` prepares the home and serves; a fixture that attaches more to the server state before
// it is served calls `prepare` and `serve` itself, with its own steps in between.
class HTTPSideFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    serve();
  }
  void TearDown() override {
    if (handle_.close) handle_.close();
  }

  // The temporary home (no password, socket or test mode from the caller's environment) and
  // the daemon's server state over it; nothing served yet.
  void prepare() {
    curl_global_init(CURL_GLOBAL_ALL);
    env_.Set("VELK_HOME", home_.path());
    env_.Set("VELK_TEST", std::nullopt);
    env_.Set("VELK_SOCKET", std::nullopt);
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    auto resolved = paths::Resolve(environment_);
    ASSERT_TRUE(resolved) << resolved.error().message();
    p_ = *resolved;
    ASSERT_FALSE(base::MkdirAll(p_.RuntimeDir, 0700));
    server_ = broker::newRPCServer(p_, environment_);
  }
  // Starts the HTTP side and finds its listeners through the port file.
  void serve() {
    auto handle = startHTTPSide(ctx_, server_, errors_, p_, servedSteps());
    ASSERT_TRUE(handle) << handle.error().message();
    handle_ = *handle;
    auto ports = nlohmann::json::parse(testsupport::ReadAll(p_.HTTPPortFilePath));
    tcp_.port = ports["v4"].get<long>();
    unix_.unixSocket = ports["unix_socket"].get<std::string>();
  }

  // Closes the served side and serves it again (with the steps as they are now).
  void serveAgain() {
    if (handle_.close) handle_.close();
    handle_ = {};
    serve();
  }

  // `c` signed with the served key.
  HTTPReply call(const HTTPEndpoint& to, HTTPCall c) {
    c.key = kKey;
    return testsupport::SendHTTP(to, c);
  }
  HTTPReply post(const HTTPEndpoint& to, std::string target, std::string body = {}) {
    return call(to, {.method = "POST", .target = std::move(target), .body = std::move(body)});
  }
  // The audit events written so far (none while there is no audit file).
  std::vector<nlohmann::json> auditEvents() {
    std::vector<nlohmann::json> out;
    std::istringstream in(testsupport::ReadAll(p_.AuditPath));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // The steps the served side takes: the known key, the error log `logTo_`, and the others
  // through `steps_`, so that a test may replace one of those also while the side serves
  // (`adminOverTCP` and `logTo_` are taken as they are when the side is served).
  httpSideSteps servedSteps() {
    httpSideSteps s(environment_);
    s.hmacKey = [](const base::Context&) -> base::Result<base::SecureBytes> {
      return base::SecureBytes(kKey);
    };
    s.adminOverTCP = steps_.adminOverTCP;
    s.errorLog = logTo_;
    s.exitForRestart = [this] { steps_.exitForRestart(); };
    s.keyring = [this] { return steps_.keyring(); };
    s.lockVault = [this](const broker::brokerRPC& b, const daemonclient::LockVaultRequest& q,
                         daemonclient::LockVaultResponse& a) { return steps_.lockVault(b, q, a); };
    s.revealItem = [this](const base::Context& c, const paths::Paths& p, std::string_view ref) {
      return steps_.revealItem(c, p, ref);
    };
    return s;
  }

  testsupport::TempDir home_{"velk-http-side"};
  testsupport::EnvGuard env_;
  // The environment the daemon's state works in: this process's variables (as `env_` sets
  // them) and the cheap password derivation.
  base::Environment environment_ = testsupport::CheapKdf(base::Environment::System());
  httpSideSteps steps_{environment_};
  std::ostringstream log_;
  std::ostream* logTo_ = &log_;
  paths::Paths p_;
  std::shared_ptr<broker::rpcServer> server_;
  std::shared_ptr<base::Channel<base::Error>> errors_ =
      std::make_shared<base::Channel<base::Error>>(2);
  base::Context ctx_ = base::Context::Background();
  httpSideHandle handle_;
  HTTPEndpoint tcp_, unix_;
};

}  // namespace velk::httproutes::httptest
