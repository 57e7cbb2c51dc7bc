// The daemon's local HTTP API seen from outside: in the test mode it serves next to its
// socket and announces itself in the port file; outside it (or under a program name that only
// looks like a test build) it keeps serving its socket alone and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_support.hpp"
#include "httpapi/http_client.hpp"

namespace velk::testing {
namespace http_api_e2e {

namespace fs = std::filesystem;

const std::string kUnauthorized =
    "{\"_schema\":\"v1\",\"error\":{\"code\":\"unauthorized\",\"detail\":\"Unauthorized\","
    "\"title\":\"Unauthorized\"}}\n";
const std::string kNoKey =
    "HMAC secret not provisioned: read HTTP HMAC key: keyring convenience unlock unavailable";

class HTTPAPIE2ETest : public VelkSandbox {
 protected:
  void TearDown() override {
    velk({"daemon", "stop"});
    VelkSandbox::TearDown();
  }
  fs::path home() const { return dir_ / "velk-home"; }
  fs::path portFile() const { return home() / "daemon.http.port"; }
  fs::path httpSocket() const { return home() / "runtime" / "daemon.http.sock"; }

  nlohmann::json status() {
    VelkRun r = velk({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
};

TEST_F(HTTPAPIE2ETest, TestModeServesSignedHTTPNextToTheSocket) {
  env_["VELK_TEST"] = "1";
  VelkRun start = velk({"daemon", "start"});
  ASSERT_EQ(start.status, 0) << start.err;

  struct stat st {};
  ASSERT_EQ(::stat(portFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(httpSocket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = slurp(portFile());
  auto ports = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ports.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v4", "v6", "unix_socket", "started_at"}));
  EXPECT_EQ(text.back(), '}');  // no line feed
  EXPECT_EQ(ports["unix_socket"], httpSocket().string());
  EXPECT_EQ(ports["started_at"].get<std::string>().back(), 'Z');
  const long v4 = ports["v4"].get<long>();
  ASSERT_GT(v4, 0);

  // The key of a test-mode daemon is written nowhere: no client can sign for it.
  testsupport::HTTPReply unsignedTCP = testsupport::SendHTTP({.port = v4}, {.sign = false});
  EXPECT_EQ(unsignedTCP.status, 401) << unsignedTCP.error;
  EXPECT_EQ(unsignedTCP.body, kUnauthorized);
  testsupport::HTTPReply guessed =
      testsupport::SendHTTP({.unixSocket = httpSocket().string()}, {.key = std::string(32, 'g')});
  EXPECT_EQ(guessed.status, 401) << guessed.error;
  EXPECT_EQ(guessed.body, kUnauthorized);

  nlohmann::json s = status();
  EXPECT_FALSE(s["daemon"].contains("http_error"));

  VelkRun stop = velk({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_FALSE(fs::exists(portFile()));
  EXPECT_FALSE(fs::exists(httpSocket()));
}

TEST_F(HTTPAPIE2ETest, WithoutTheKeyTheDaemonServesItsSocketAlone) {
  for (const char* notTest : {"", "true", " 1"}) {
    SCOPED_TRACE(notTest);
    env_["VELK_TEST"] = notTest;
    ASSERT_EQ(velk({"daemon", "start"}).status, 0);
    nlohmann::json s = status();
    EXPECT_EQ(s["daemon"]["http_error"], kNoKey);
    EXPECT_EQ(s["daemon"]["http_listener"]["port"], 0);
    EXPECT_FALSE(fs::exists(portFile()));
    EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
  }
}

TEST_F(HTTPAPIE2ETest, AProgramNameEndingInDotTestLiftsNothing) {
  const pid_t pid = spawnToFiles(VELK_BINARY, {"velk.test", "daemon", "run"}, envList(), dir_,
                                 dir_ / "daemon.out", dir_ / "daemon.err");
  ASSERT_GT(pid, 0);
  nlohmann::json s;
  // The foreground daemon answers once it serves; poll for that readiness.
  (void)eventually([&] {
    s = status();
    return s.is_object() && s.contains("pid");
  });
  ASSERT_TRUE(s.contains("pid")) << s.dump();
  EXPECT_EQ(s["daemon"]["http_error"], kNoKey);
  EXPECT_FALSE(fs::exists(portFile()));
  ::kill(pid, SIGTERM);
  waitForFiles(pid, dir_ / "daemon.out", dir_ / "daemon.err");
}

}  // namespace http_api_e2e
}  // namespace velk::testing
