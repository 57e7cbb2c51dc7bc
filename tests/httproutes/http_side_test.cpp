// The daemon's HTTP side served for real, with a known key installed through the key-source
// hook, and reached by libcurl over TCP and the unix socket.
#include "httproutes/http_side.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "broker/rpc_server.hpp"
#include "httpapi/http_client.hpp"
#include "httpapi/server.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/http_side_fixture.hpp"
#include "support/support.hpp"

namespace velk::httproutes {
namespace {

using testsupport::HTTPCall;
using testsupport::HTTPEndpoint;
using testsupport::HTTPReply;
using testsupport::SendHTTP;

using httptest::envelope;
using httptest::kKey;

using HTTPSide = httptest::HTTPSideFixture;

// Sends real requests to a running HTTP side and checks the gates in front of the routes:
// signature, date, nonce, body size, transport and peer. A refusal has two faces, a bare public
// answer for the client and the cause in the side's log or the audit log, so many tests read both.
// Tests that change `logTo_` or `adminOverTCP` call `serveAgain` to have the side run with the new
// setting. The unlock tests cover the password throttle from outside, including parallel
// processes. The plain tests at the end check the limiters, path rules and audit details without a
// served side, using fixed times and made-up requests.
TEST_F(HTTPSide, SignatureGateAnswersWithPublicEnvelopes) {
  // Taken from the fixture's clock; 61 seconds are already beyond the allowed skew.
  const std::string stale =
      base::FormatRFC3339Nano(environment_.clock.Now().Add(-std::chrono::seconds(61)));
  struct Case {
    std::string name;
    HTTPCall call;
    long status;
    std::string body;
  };
  // An empty call is a signed request to the health route, as the last row shows, and each other
  // row spoils one thing about it. The wrong signature has the 32 bytes of a real HMAC-SHA256, so
  // it is refused for its content and not for its length.
  const std::vector<Case> cases = {
      {"unsigned", {.sign = false}, 401, envelope("unauthorized", "Unauthorized")},
      {"wrong signature",
       {.signature = base::Base64Encode(std::string(32, 'x'))},
       401,
       envelope("unauthorized", "Unauthorized")},
      {"stale date", {.date = stale}, 401, envelope("unauthorized", "Unauthorized")},
      {"body of 1 MiB and 1 byte",
       {.method = "POST", .body = std::string((1 << 20) + 1, 'a')},
       413,
       envelope("request_too_large", "Request Entity Too Large")},
      {"valid", {}, 200, "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPReply r = call(tcp_, c.call);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // The client was told "Unauthorized" in each case; the log is where the causes differ.
  EXPECT_NE(log_.str().find("velk daemon http unauthorized: invalid HMAC signature\n"),
            std::string::npos);
  EXPECT_NE(log_.str().find("velk daemon http unauthorized: request date skew exceeds limit\n"),
            std::string::npos);
}

TEST_F(HTTPSide, CausesGoToStandardErrorUnlessTheSideIsGivenAnotherLog) {
  // Puts the default log of the side in place of the fixture's string stream.
  logTo_ = httpSideSteps(environment_).errorLog;
  serveAgain();
  // A fatal assertion inside `serveAgain` ends that function only, so the test has to stop by
  // itself.
  if (HasFatalFailure()) return;
  ::testing::internal::CaptureStderr();
  HTTPReply r = call(tcp_, {.signature = base::Base64Encode(std::string(32, 'x'))});
  // Also ends the capture, so it comes before the checks, whose own messages are then shown.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(stderrText.find("velk daemon http unauthorized: invalid HMAC signature\n"),
            std::string::npos)
      << stderrText;
  // The cause goes to one log, not to both.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(HTTPSide, ANonceServesOnce) {
  const std::string nonce = *base::RandomHex(16, environment_.random.Fill);
  EXPECT_EQ(call(tcp_, {.nonce = nonce}).status, 200);
  // Nothing but the reuse of the nonce is wrong with this request.
  HTTPReply replay = call(tcp_, {.nonce = nonce});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, envelope("unauthorized", "Unauthorized"));
  // The replay is named in the log while the client sees the same answer as for a bad signature.
  EXPECT_NE(log_.str().find("nonce replay detected"), std::string::npos);
}

TEST_F(HTTPSide, HealthRoute) {
  // HEAD gives the status and headers of GET without a body.
  HTTPReply head = call(unix_, {.method = "HEAD"});
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-type"], "application/json");
  // A body of exactly 1 MiB passes the size gate and is refused for its method; one byte more
  // gives 413 in the signature test.
  HTTPReply post = call(tcp_, {.method = "POST", .body = std::string(1 << 20, 'a')});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body,
            "{\"_schema\":\"v1\",\"error\":{\"code\":\"method_not_allowed\",\"detail\":\"GET or "
            "HEAD is required\",\"title\":\"Method Not Allowed\"}}\n");
  HTTPReply unknown = call(tcp_, {.target = "/v1/audit/other"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
}

TEST_F(HTTPSide, AdminRoutesNeedTheUnixSocket) {
  // The request is properly signed; the transport alone makes it forbidden.
  HTTPReply overTCP = call(tcp_, {.method = "POST", .target = "/v1/vault/lock"});
  EXPECT_EQ(overTCP.status, 403);
  EXPECT_EQ(overTCP.body, envelope("forbidden", "Forbidden"));
  EXPECT_NE(log_.str().find("velk daemon http forbidden: vault admin operations require the "
                            "local unix socket on this platform\n"),
            std::string::npos);
  EXPECT_EQ(call(tcp_, {.target = "/v1/vault/unlock"}).status, 405);  // method first

  HTTPReply overUnix = call(unix_, {.method = "POST", .target = "/v1/vault/lock"});
  EXPECT_EQ(overUnix.status, 200) << overUnix.body;
  // Locking works without a vault or an open session and reports zero revocations.
  EXPECT_EQ(overUnix.body, "{\"_schema\":1,\"revoked_count\":0,\"locked\":true}\n");
  // Over the socket the request gets past the transport gate and fails on its missing body.
  HTTPReply noMethod = call(unix_, {.method = "POST", .target = "/v1/vault/unlock"});
  EXPECT_EQ(noMethod.status, 400);
  EXPECT_NE(noMethod.body.find("unlock method must be device-owner or master-password"),
            std::string::npos);

  // The option lifts the transport rule once the side is served again, and the call refused above
  // then succeeds.
  steps_.adminOverTCP = true;
  serveAgain();
  if (HasFatalFailure()) return;
  EXPECT_EQ(call(tcp_, {.method = "POST", .target = "/v1/vault/lock"}).status, 200);
}

TEST_F(HTTPSide, RevealRequestsPassOnlyAnAttestedOrClipboardUnixPeer) {
  // The reveal gate answers in plain text, unlike the JSON envelope of a failed signature. The two
  // forms show which gate refused a request.
  HTTPReply overTCP = call(tcp_, {.method = "POST", .target = "/v1/items/OPENAI/reveal/clipboard"});
  EXPECT_EQ(overTCP.status, 403);
  EXPECT_EQ(overTCP.body, "Forbidden\n");
  EXPECT_EQ(overTCP.headers["x-content-type-options"], "nosniff");
  // The unix socket alone is not enough for a secret reveal; the peer must be attested too.
  HTTPReply secretOverUnix = call(unix_, {.method = "POST", .target = "/v1/secrets/OPENAI/reveal"});
  EXPECT_EQ(secretOverUnix.body, "Forbidden\n");
  // The signature is checked before the peer, so an unsigned request gets the envelope.
  HTTPReply unsigned_ =
      call(unix_, {.method = "POST", .target = "/v1/secrets/OPENAI/reveal", .sign = false});
  EXPECT_EQ(unsigned_.status, 403);
  EXPECT_EQ(unsigned_.body, envelope("forbidden", "Forbidden"));
  // The clipboard reveal over the socket passes the gates: the reveal itself asks for its id.
  EXPECT_EQ(call(unix_, {.method = "POST", .target = "/v1/items/OPENAI/reveal/clipboard"}).status,
            400);

  // One audit record for each of the three refusals, in the order they were sent. The clipboard
  // request over the socket passed the gates and adds none.
  std::vector<std::string> errors;
  for (const auto& e : auditEvents()) {
    if (e["type"] == "deny" && e["details"]["action"] == "transport.attestation.failed") {
      errors.push_back(e["details"]["error"].get<std::string>());
    }
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{"attestation rejected: trusted peer pid is unavailable",
                                      "attestation unavailable", "missing VELK-Date header"}));
}

// Anyone who reaches the port can fail the signature: what such requests write is bounded in
// size (the path is cut) and in number (a notice, then nothing until the minute is over).
TEST_F(HTTPSide, FailedSignaturesWriteBoundedRecords) {
  const std::string longPath = "/v1/secrets/" + std::string(8192, 'A') + "/reveal";
  // Three times the allowance, so that most requests fall into the silent part. The counts below
  // hold while the loop stays within one window.
  const std::size_t sent = 3 * failedSignatureLimiter::kPerWindow;
  for (std::size_t i = 0; i < sent; ++i) {
    HTTPReply r = call(tcp_, {.method = "POST", .target = longPath, .sign = false});
    // The client's answer stays the same whether or not its failure was recorded.
    ASSERT_EQ(r.status, 403) << r.error;
    ASSERT_EQ(r.body, envelope("forbidden", "Forbidden"));
  }
  std::vector<nlohmann::json> records;
  for (const auto& e : auditEvents()) {
    if (e["details"]["action"] == "transport.attestation.failed") records.push_back(e["details"]);
  }
  // The allowance plus the one notice that further failures are not written.
  ASSERT_EQ(records.size(), failedSignatureLimiter::kPerWindow + 1);
  // The notice carries a path as well, and it is cut in the same way.
  for (const auto& d : records) {
    const std::string path = d["path"].get<std::string>();
    EXPECT_EQ(path.size(), kLoggedPathLimit + kTruncatedMarker.size());
    EXPECT_EQ(path.substr(kLoggedPathLimit), kTruncatedMarker);
  }
  EXPECT_EQ(records.front()["error"], "missing VELK-Date header");
  EXPECT_EQ(records.back()["error"], kFailedSignatureAuditSuppressed);

  std::size_t lines = 0;
  std::istringstream log(log_.str());
  std::string last;
  // Counts the lines and keeps the last one, which must be the notice.
  for (std::string line; std::getline(log, line); ++lines) last = line;
  // The text log follows the same bound as the audit log.
  EXPECT_EQ(lines, failedSignatureLimiter::kPerWindow + 1);
  EXPECT_EQ(last, "velk daemon http forbidden: " + std::string(kFailedSignatureLogSuppressed));
}

TEST(FailedSignatureLimiter, CountsPerMinute) {
  failedSignatureLimiter limiter;
  const base::Time t0 = *base::ParseRFC3339("2026-05-01T12:00:00Z");
  using verdict = failedSignatureLimiter::verdict;
  // The whole allowance may be used up in a single instant.
  for (std::size_t i = 0; i < failedSignatureLimiter::kPerWindow; ++i) {
    EXPECT_EQ(limiter.next(t0), verdict::record);
  }
  // The first failure over the allowance is announced and later ones are dropped. The window runs
  // from t0, so the failure at 59 seconds is still suppressed and the one at 60 starts a new
  // count.
  EXPECT_EQ(limiter.next(t0.Add(std::chrono::seconds(10))), verdict::announce);
  EXPECT_EQ(limiter.next(t0.Add(std::chrono::seconds(59))), verdict::suppress);
  EXPECT_EQ(limiter.next(t0.Add(std::chrono::seconds(60))), verdict::record);
}

TEST(LoggedPath, CutsLongPathsOnACharacterBoundary) {
  EXPECT_EQ(loggedPath("/v1/x"), "/v1/x");
  // A path of exactly the limit is left whole and gets no marker.
  EXPECT_EQ(loggedPath(std::string(kLoggedPathLimit, 'a')), std::string(kLoggedPathLimit, 'a'));
  // The two bytes of the accented letter lie on either side of the limit. Cutting between them
  // would leave invalid UTF-8, so the cut moves back one byte and the letter goes entirely.
  const std::string cut = loggedPath(std::string(kLoggedPathLimit - 1, 'a') + "\xc3\xa9zz");
  EXPECT_EQ(cut, std::string(kLoggedPathLimit - 1, 'a') + std::string(kTruncatedMarker));
}

TEST_F(HTTPSide, KeyFingerprintRouteIsAudited) {
  HTTPReply r = call(tcp_, {.target = "/v1/daemon/http-key/fingerprint"});
  ASSERT_EQ(r.status, 200);
  // The fingerprint is the first 16 hex digits of the key's SHA-256 in upper case, so the key
  // itself is not shown.
  std::string want = base::Sha256Hex(kKey).substr(0, 16);
  // Goes through unsigned char because toupper is undefined for negative values.
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(r.body, "{\"_schema\":1,\"fingerprint\":\"" + want + "\"}\n");
  // Even this short digest leaves an audit event, and it is the newest one.
  auto events = auditEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "approve");
  EXPECT_EQ(events.back()["actor"], "daemon");
  EXPECT_EQ(events.back()["details"]["action"], "daemon.http_key.fingerprint");
  EXPECT_EQ(events.back()["details"]["result"], "revealed");
  EXPECT_EQ(events.back()["details"]["path"], "/v1/daemon/http-key/fingerprint");
}

TEST_F(HTTPSide, RestartAnswersAndThenExits) {
  std::promise<void> exited;
  // Stands in for leaving the process, which would end the test run. The promise can be set once
  // only; a second exit would throw.
  steps_.exitForRestart = [&] { exited.set_value(); };
  // A blank reason is replaced by "operator".
  HTTPReply r =
      call(tcp_, {.method = "POST", .target = "/v1/daemon/restart", .body = "{\"reason\":\"  \"}"});
  EXPECT_EQ(r.body, "{\"_schema\":1,\"accepted\":true,\"reason\":\"operator\"}\n");
  // The exit follows the answer in its own time. The wait ends as soon as it happens; the two
  // minutes only bound a failure.
  EXPECT_EQ(exited.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
}

// Ten processes try a wrong password at once over the unix socket: every one is the same user,
// so three attempts are tried and the other seven are refused unheard.
TEST_F(HTTPSide, ParallelWrongPasswordsAreThrottledAfterThree) {
  // Init returns an error, so false means that the vault was created.
  ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, "the right password"));
  // The pipe is a starting gate: nobody writes to it, and the children wait for its end of file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // Blocks until the last write end is closed. The child closed its inherited copy first, as
      // it would otherwise hold the gate shut for itself and the others.
      while (::read(gate[0], &c, 1) > 0) {
      }
      // Calls the client directly and therefore has to hand over the signing key.
      HTTPReply r = SendHTTP(unix_, {.method = "POST",
                                     .target = "/v1/vault/unlock",
                                     .body = "{\"method\":\"master-password\","
                                             "\"master_password\":\"wrong password\"}",
                                     .key = kKey});
      // The exit code carries the result to the parent: 10 for a password that was tried, 11 for a
      // throttled request with a usable Retry-After, 20 for anything else. `_exit` skips the exit
      // handlers and buffers inherited from the test process.
      if (r.status == 403) ::_exit(10);
      if (r.status == 429 && std::stoi(r.headers["retry-after"]) >= 1) ::_exit(11);
      ::_exit(20);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all ten go at once
  int refused = 0, throttled = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that died from a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) ++refused;
    if (WEXITSTATUS(status) == 11) ++throttled;
  }
  // Exactly three, although the ten race: an attempt takes its place before the password is tried,
  // so parallel requests can't all pass on the same count.
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(throttled, 7);

  // The right password is throttled as well while the record stands.
  HTTPReply right = call(unix_, {.method = "POST",
                                 .target = "/v1/vault/unlock",
                                 .body = "{\"method\":\"master-password\","
                                         "\"master_password\":\"the right password\"}"});
  EXPECT_EQ(right.status, 429);
  EXPECT_NE(right.body.find("too many failed unlock attempts; wait before retrying"),
            std::string::npos);
}

TEST_F(HTTPSide, UnlockOpensTheAppSessionAndClearsFailures) {
  ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, "the right password"));
  // The blanks around the method name are trimmed by the route.
  auto unlock = [&](std::string_view password) {
    return call(unix_, {.method = "POST",
                        .target = "/v1/vault/unlock",
                        .body = "{\"method\":\" master-password \",\"master_password\":\"" +
                                std::string(password) + "\"}"});
  };
  // Two failures stay one short of the throttle, so the right password is still heard.
  EXPECT_EQ(unlock("wrong 1").status, 403);
  EXPECT_EQ(unlock("wrong 2").status, 403);
  HTTPReply ok = unlock("the right password");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto reply = nlohmann::json::parse(ok.body);
  EXPECT_EQ(ok.body.rfind("{\"_schema\":1,\"unlocked\":true,\"remaining_ttl\":", 0), 0u);
  // A lower bound, since some of the session's time has passed when the answer is written.
  EXPECT_GT(reply["remaining_ttl"].get<double>(), 1700.0);
  EXPECT_FALSE(server_->sessions->IsLocked());
  // Three more failures are heard only because the success wiped the earlier two. Had they stayed,
  // the second of these would already be 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(unlock("wrong").status, 403);
  EXPECT_EQ(unlock("wrong").status, 429);
  EXPECT_EQ(unlock("   ").status, 400);  // blank is refused before the throttle
}

TEST(HTTPSideStart, WithoutAKeyTheDaemonKeepsItsSocketOnly) {
  testsupport::TempDir home("velk-http-nokey");
  // VELK_TEST is removed, because test mode would supply a key and let the start succeed.
  testsupport::EnvGuard env({{"VELK_HOME", home.path()}, {"VELK_TEST", std::nullopt}});
  const base::Environment environment = base::Environment::System();
  auto p = *paths::Resolve(environment);
  auto started = startHTTPSide(base::Context::Background(), broker::newRPCServer(p, environment),
                               nullptr, p, httpSideSteps(environment));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "HMAC secret not provisioned: read HTTP HMAC key: keyring convenience unlock "
            "unavailable");
  // The error keeps its kind under the message, so a caller can tell a missing HTTP side from
  // other failures.
  EXPECT_TRUE(base::Is(started.error(), ErrHTTPSideUnavailable));
  // A failed start leaves no port file that would send clients to a side that isn't there.
  EXPECT_FALSE(environment.files.Stat(p.HTTPPortFilePath));

  // Test mode needs exactly "1": other words, a leading blank and "0" do not count.
  for (const char* notTest : {"true", " 1", "0"}) {
    env.Set("VELK_TEST", notTest);
    EXPECT_FALSE(defaultHTTPHMACKey(base::Context::Background(), environment)) << notTest;
  }
  env.Set("VELK_TEST", "1");
  auto a = defaultHTTPHMACKey(base::Context::Background(), environment);
  auto b = defaultHTTPHMACKey(base::Context::Background(), environment);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Each call makes a new key, so whoever needs the same key twice has to keep it.
  EXPECT_NE(a->view(), b->view());
}

TEST(HTTPSideStart, TestModePathsFollowTheDaemonSocket) {
  // The transparent comparison lets `find` take the string_view of the lookup below without
  // building a string.
  std::map<std::string, std::string, std::less<>> vars = {{"VELK_TEST", "1"},
                                                          {"VELK_SOCKET", "/tmp/s/d.sock"}};
  base::Environment env = base::Environment::System();
  // Holds the map by reference, so the erase further down changes what the same environment
  // reports.
  env.processes.Getenv = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  paths::Paths p;
  p.HomeDir = "/h";
  p.SocketPath = "/tmp/s/d.sock";
  paths::Paths n = daemonclient::normalizeHTTPPaths(p, env);
  // In test mode both paths are the daemon socket's path with a suffix, which keeps daemons on
  // different sockets apart.
  EXPECT_EQ(n.HTTPPortFilePath, "/tmp/s/d.sock.http.port");
  EXPECT_EQ(n.HTTPUnixSocketPath, "/tmp/s/d.sock.http.sock");
  // VELK_SOCKET is still set; without test mode the paths come from the home directory all the
  // same.
  vars.erase("VELK_TEST");
  n = daemonclient::normalizeHTTPPaths(p, env);
  EXPECT_EQ(n.HTTPPortFilePath, "/h/daemon.http.port");
  EXPECT_EQ(n.HTTPUnixSocketPath, "/h/runtime/daemon.http.sock");
}

TEST(MasterPasswordThrottle, WaitsFollowTheOldestAttempt) {
  masterPasswordThrottle t;
  const base::Time t0 = base::Time::FromUnix(1'800'000'000, 0);
  auto at = [&](double s) {
    return t0.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s)));
  };
  // A zero wait means that the attempt may go ahead and has taken a place.
  for (double s : {0.0, 10.0, 20.0}) EXPECT_EQ(t.reserve("uid:1", at(s)).count(), 0);
  // The attempt at 0 holds its place for 300 seconds, so at 20 there are 280 left.
  EXPECT_EQ(retryAfterSeconds(t.reserve("uid:1", at(20))), 280);
  // The remaining half second is rounded up, since a client told to wait 0 seconds would come back
  // too early.
  EXPECT_EQ(retryAfterSeconds(t.reserve("uid:1", at(299.5))), 1);
  // At 300 seconds sharp the oldest attempt still counts; one nanosecond later its place is free.
  EXPECT_EQ(retryAfterSeconds(t.reserve("uid:1", at(300))), 1);
  // Succeeds with the attempts at 10 and 20 still standing, so the three refused calls took no
  // place of their own.
  EXPECT_EQ(
      t.reserve("uid:1", t0.Add(std::chrono::seconds(300) + std::chrono::nanoseconds(1))).count(),
      0);
  EXPECT_EQ(retryAfterSeconds(std::chrono::milliseconds(1200)), 2);
  EXPECT_EQ(t.reserve("uid:2", at(0)).count(), 0);  // callers are counted apart

  // An attempt whose outcome does not count gives its place back; an empty entry goes away.
  masterPasswordThrottle u;
  // Released with the time it was reserved at, which names the attempt to take back.
  EXPECT_EQ(u.reserve("uid:1", at(0)).count(), 0);
  u.release("uid:1", at(0));
  EXPECT_EQ(u.attempts("uid:1"), 0u);
  // Without the clear, these two and the one at 3 would fill the allowance and the one at 4 would
  // be refused.
  for (double s : {1.0, 2.0}) u.reserve("uid:1", at(s));
  u.clear("uid:1");
  for (double s : {3.0, 4.0}) EXPECT_EQ(u.reserve("uid:1", at(s)).count(), 0);
}

TEST(MasterPasswordThrottle, CallerKeysAndAuditDetails) {
  struct Case {
    bool unix;
    std::optional<std::uint32_t> uid;
    std::string remote, want;
  };
  // A socket peer is known by its user id. Over TCP the port is dropped, because a new connection
  // brings a new one and would otherwise start a fresh count. The brackets of an IPv6 address go
  // as well, an address without a port is used as it stands, and blank addresses share one key.
  const std::vector<Case> cases = {
      {true, 1000, "", "uid:1000"},
      {false, std::nullopt, "127.0.0.1:5000", "remote:127.0.0.1"},
      {false, std::nullopt, "[::1]:5000", "remote:::1"},
      {false, std::nullopt, "10.0.0.1", "remote:10.0.0.1"},
      {false, std::nullopt, "  ", "remote:unknown"},
  };
  for (const Case& c : cases) {
    httpapi::Request r;
    r.unixTransport = c.unix;
    r.peerUID = c.uid;
    r.remoteAddr = c.remote;
    EXPECT_EQ(masterPasswordCallerKey(r), c.want);
  }
  httpapi::Request r;
  r.target = "/v1/vault/unlock?x=1";
  r.remoteAddr = "127.0.0.1:5000";
  // The query is cut from the path, and the user agent and peer pid are left out because the
  // request has none.
  EXPECT_EQ(
      base::Encode(httpAuditDetails(r, "vault.unlock")),
      "{\"action\":\"vault.unlock\",\"path\":\"/v1/vault/unlock\",\"remote_addr\":\"127.0.0.1:"
      "5000\"}");
  // Given now, both show up in the details, the user agent without its blanks.
  r.headers = {{"User-Agent", " app/1 "}};
  r.peerPID = 77;
  EXPECT_EQ(httpAuditDetails(r, "a")["user_agent"], "app/1");
  EXPECT_EQ(httpAuditDetails(r, "a")["peer_pid"], 77);
}

}  // namespace
}  // namespace velk::httproutes
