// The fixture of the end-to-end tests that run velk_hooked: a private home, a copy of the
// executable, and a local HTTPS server that plays the release host and the telemetry endpoint.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/release_fixture.hpp"
#include "support/support.hpp"
#include "support/tls_server.hpp"

namespace velk::testing {

namespace fs = std::filesystem;
using release::testing::SignedRelease;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::TempDir;
using testsupport::TLSServer;

// Gives a test a scratch directory, an environment map and a running server whose requests it can
// inspect afterwards. The constructor puts the server's addresses and certificate file into env_,
// velk() hands env_ to a child process, and main there turns the variables into settings. Both
// host names lead to the same server_, so downloads and telemetry meet in handler_ and in
// server_.requests(). Tests steer a run by changing env_ or handler_ before calling velk().
inline const testsupport::TestPKI& pki() {
  static TempDir dir("velk-upgrade-pki");
  static testsupport::TestPKI made;
  static bool ok =
      testsupport::TestPKI::Make(made, dir.path(), {"releases.velk.test", "telemetry.velk.test"});
  (void)ok;
  return made;
}

class HookedVelkTest : public ::testing::Test {
 protected:
  // The callback looks up handler_ at each request, so assigning a new handler_ changes later
  // replies without restarting the server.
  HookedVelkTest() : server_(pki(), [this](const HttpRequest& req) { return handler_(req); }) {
    dir_ = makeScratchDir("velk-upgrade-e2e");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    env_ = privateHomeEnv(dir_, dir_ / "velk-home", "/usr/bin:/bin");
    env_["VELK_TESTHOOK_VERSION"] = "1.2.0";
    env_["VELK_TESTHOOK_RELEASE_BASE_URL"] = "https://releases.velk.test/dl/";
    env_["VELK_TESTHOOK_RELEASE_HOST"] = "releases.velk.test";
    env_["VELK_TESTHOOK_TELEMETRY_ENDPOINT"] = "https://telemetry.velk.test/v1/cli/ping";
    env_["VELK_TESTHOOK_CA_FILE"] = pki().caFile();
    env_["VELK_TESTHOOK_CONNECT_TO"] =
        server_.connectTo("releases.velk.test") + "," + server_.connectTo("telemetry.velk.test");
  }
  ~HookedVelkTest() override { fs::remove_all(dir_); }

  // Serves `rel` under /dl/v<version>/ and trusts its root.
  void publish(const SignedRelease& rel) {
    env_["VELK_TESTHOOK_RELEASE_KEYS"] =
        base::HexEncode(base::ByteView(release::testing::publicOf(rel.rootSeed)));
    // The file map is copied into the handler, so rel may go out of scope, and changes made to it
    // after this call are not served. For version 1.3.0 the target /dl/v1.3.0/KEYS-v1.3.0 is
    // looked up as KEYS-v1.3.0; other targets, telemetry ones included, get 404.
    handler_ = [files = rel.files(), prefix = "/dl/v" + rel.version + "/"](const HttpRequest& req) {
      if (req.target.starts_with(prefix)) {
        auto it = files.find(req.target.substr(prefix.size()));
        if (it != files.end()) return HttpReply{200, "OK", {}, it->second, false};
      }
      return HttpReply{404, "Not Found", {}, "", false};
    };
  }

  // A fresh copy of the executable, the one the upgrade replaces.
  std::string installCopy() {
    const fs::path copy = dir_ / "bin" / "velk";
    fs::copy_file(VELK_HOOKED_BINARY, copy, fs::copy_options::overwrite_existing);
    return copy.string();
  }

  VelkRun velk(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured(program, argv, envList(env_), dir_);
  }

  std::vector<std::string> binDir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "bin")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::function<HttpReply(const HttpRequest&)> handler_ = [](const HttpRequest&) {
    return HttpReply{204, "No Content", {}, "", false};
  };
  // Declared last so that it is built after handler_ and destroyed before it, since its callback
  // uses handler_.
  TLSServer server_;
};

}  // namespace velk::testing
