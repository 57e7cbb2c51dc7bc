#include "httpapi/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "httpapi/http_client.hpp"
#include "httpapi/reveal.hpp"
#include "support/support.hpp"

namespace velk::httpapi {
namespace {

using testsupport::HTTPCall;
using testsupport::HTTPEndpoint;
using testsupport::SendHTTP;

// Answers every request with the marks the connection gave it.
void echoMarks(Request& r, Response& w) {
  base::Json j = {{"unix", IsUnixTransport(r)},
                  {"pid", r.peerPID},
                  {"uid", r.peerUID ? static_cast<std::int64_t>(*r.peerUID) : -1},
                  {"remote", r.remoteAddr},
                  {"body", r.body.size()}};
  w.setHeader("Content-Type", "application/json");
  w.body = j.dump();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.HomeDir = dir_.path();
    p_.HTTPPortFilePath = dir_.file("daemon.http.port");
    socket_ = dir_.path() + "/runtime/daemon.http.sock";
  }
  void TearDown() override { stop(); }

  // A server of these tests' options, changed by `adjust`.
  base::Result<std::shared_ptr<Server>> make(const std::function<void(Options&)>& adjust = {}) {
    Options o;
    o.handler = echoMarks;
    o.UnixSocketPath = socket_;
    o.PeerPID = [](int fd) -> base::Result<std::uint32_t> {
      ucred c{};
      socklen_t n = sizeof c;
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n);
      return static_cast<std::uint32_t>(c.pid);
    };
    o.PeerUID = [](int) -> base::Result<std::uint32_t> { return 4242u; };
    o.StartedAt = *base::ParseRFC3339("2026-05-01T12:00:00.5Z");
    if (adjust) adjust(o);
    return NewServer(p_, std::move(o), env_);
  }
  void serve(std::shared_ptr<Server> s) {
    server_ = std::move(s);
    serving_ = std::thread([this, ctx = ctx_] { serveErr_ = server_->Serve(ctx); });
  }
  void stop() {
    cancel_();
    if (serving_.joinable()) serving_.join();
  }

  testsupport::TempDir dir_{"velk-httpapi"};
  paths::Paths p_;
  base::Environment env_ = base::Environment::System();  // outlives the server
  std::string socket_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
  base::Error serveErr_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
};

TEST_F(ServerTest, PortFileAnnouncesTheListenersAndGoesAwayOnClose) {
  auto s = make();
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(p_.HTTPPortFilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() + "/runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const PortFileState& ports = (*s)->portState();
  EXPECT_GT(ports.V4, 0);
  const std::string want = "{\"v4\":" + std::to_string(ports.V4) +
                           ",\"v6\":" + std::to_string(ports.V6) + ",\"unix_socket\":\"" + socket_ +
                           "\",\"started_at\":\"2026-05-01T12:00:00.5Z\"}";
  EXPECT_EQ(testsupport::ReadAll(p_.HTTPPortFilePath), want);

  serve(*s);
  auto tcp = SendHTTP({.port = ports.V4}, {.target = "/x", .sign = false});
  ASSERT_EQ(tcp.status, 200) << tcp.error;
  auto marks = nlohmann::json::parse(tcp.body);
  EXPECT_FALSE(marks["unix"].get<bool>());
  EXPECT_EQ(marks["pid"], 0);
  EXPECT_EQ(marks["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  auto viaUnix = SendHTTP({.unixSocket = socket_}, {.target = "/x", .sign = false});
  ASSERT_EQ(viaUnix.status, 200) << viaUnix.error;
  marks = nlohmann::json::parse(viaUnix.body);
  EXPECT_TRUE(marks["unix"].get<bool>());
  EXPECT_EQ(marks["pid"], ::getpid());
  EXPECT_EQ(marks["uid"], 4242);
  if (ports.V6 != 0) {
    auto v6 = SendHTTP({.host = "[::1]", .port = ports.V6}, {.target = "/x", .sign = false});
    EXPECT_EQ(v6.status, 200) << v6.error;
  }

  stop();
  EXPECT_FALSE(serveErr_) << serveErr_.message();
  EXPECT_NE(::stat(p_.HTTPPortFilePath.c_str(), &st), 0);
  EXPECT_NE(::stat(socket_.c_str(), &st), 0);
  EXPECT_FALSE(server_->Close());  // a second close does nothing
}

TEST_F(ServerTest, WithoutAStartTimeThePortFileAnnouncesTheEnvironmentsClock) {
  env_.clock.Now = [] { return *base::ParseRFC3339("2026-07-04T08:30:00.25Z"); };
  auto s = make([](Options& o) { o.StartedAt = {}; });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->portState().StartedAt, "2026-07-04T08:30:00.25Z");
  EXPECT_NE(
      testsupport::ReadAll(p_.HTTPPortFilePath).find(R"("started_at":"2026-07-04T08:30:00.25Z")"),
      std::string::npos);
}

TEST_F(ServerTest, WithoutIPv6LoopbackItServesOnIPv4AndTheSocket) {
  auto s = make([](Options& o) {
    o.Listen = [](const std::string& ip, int port) -> base::Result<int> {
      if (ip == "::1") return base::Fail(base::Error::New("bind: cannot assign requested address"));
      return ListenTCP(ip, port);
    };
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->portState().V6, 0);
  EXPECT_NE(testsupport::ReadAll(p_.HTTPPortFilePath).find("\"v6\":0,"), std::string::npos);
  serve(*s);
  EXPECT_EQ(SendHTTP({.port = (*s)->portState().V4}, {.sign = false}).status, 200);
  EXPECT_EQ(SendHTTP({.unixSocket = socket_}, {.sign = false}).status, 200);
}

TEST_F(ServerTest, ALeftoverPortFileOrLinkBlocksTheStart) {
  testsupport::WriteAll(p_.HTTPPortFilePath, "{}");
  auto s = make();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("write port file: ", 0), 0u) << s.error().message();
  struct stat st {};
  EXPECT_NE(::stat(socket_.c_str(), &st), 0) << "the socket of a failed start stays behind";

  ::unlink(p_.HTTPPortFilePath.c_str());
  const std::string target = dir_.file("elsewhere");
  testsupport::WriteAll(target, "untouched");
  ASSERT_EQ(::symlink(target.c_str(), p_.HTTPPortFilePath.c_str()), 0);
  EXPECT_FALSE(make());
  EXPECT_EQ(testsupport::ReadAll(target), "untouched");
}

TEST_F(ServerTest, AnotherDaemonsPortFileIsLeftInPlace) {
  auto s = make();
  ASSERT_TRUE(s);
  ::unlink(p_.HTTPPortFilePath.c_str());
  testsupport::WriteAll(p_.HTTPPortFilePath, "{\"v4\":1}");
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(testsupport::ReadAll(p_.HTTPPortFilePath), "{\"v4\":1}");
}

TEST_F(ServerTest, UnixSocketPathMustBeASocketOrNothing) {
  std::filesystem::create_directories(dir_.path() + "/runtime");
  testsupport::WriteAll(socket_, "data");
  auto s = make();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "bind unix listener: refusing to remove non-socket file at " + socket_);

  ::unlink(socket_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, socket_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);  // a leftover socket file is replaced
  EXPECT_TRUE(make());
}

TEST_F(ServerTest, OnlyLoopbackAddressesAreBound) {
  for (const std::string addr : {"localhost:0", "0.0.0.0:0", "10.1.2.3:0"}) {
    Options o;
    o.V4Addr = addr;
    auto s = NewServer(p_, std::move(o), env_);
    ASSERT_FALSE(s) << addr;
    EXPECT_EQ(s.error().message(),
              "bind IPv4 loopback listener: refusing non-loopback bind address \"" + addr + "\"");
  }
  Options o;
  o.V4Addr = "127.0.0.1";
  EXPECT_EQ(NewServer(p_, std::move(o), env_)
                .error()
                .message()
                .rfind("bind IPv4 loopback listener: parse bind address \"127.0.0.1\": ", 0),
            0u);
  EXPECT_EQ(NewServer(paths::Paths{}, {}, env_).error().message(), "httpapi: home dir is required");
}

TEST_F(ServerTest, BodiesOverTheLimitAreMarkedNotRead) {
  auto s = make();
  ASSERT_TRUE(s);
  serve(*s);
  const HTTPEndpoint to{.port = (*s)->portState().V4};
  auto exact = SendHTTP(to, {.method = "POST", .body = std::string(1 << 20, 'a'), .sign = false});
  EXPECT_EQ(nlohmann::json::parse(exact.body)["body"], 1 << 20);
  auto over =
      SendHTTP(to, {.method = "POST", .body = std::string((1 << 20) + 1, 'a'), .sign = false});
  ASSERT_EQ(over.status, 200) << over.error;
  EXPECT_EQ(nlohmann::json::parse(over.body)["body"], 0);
}

// A raw TCP connection to the loopback listener.
class RawTCP {
 public:
  explicit RawTCP(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawTCP() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // How long a wait for what the server is to do may take on a busy machine: reached only when
  // it never happens.
  static constexpr int kPatienceMs = 120000;
  // Whether something (data or the end) arrives within `ms`.
  bool readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Everything up to the end of the connection, waiting at most `ms` for each part; nullopt
  // when the connection is still open then.
  std::optional<std::string> readToEnd(int ms = kPatienceMs) {
    std::string out;
    char buf[4096];
    for (;;) {
      if (!readable(ms)) return std::nullopt;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class BoundedServerTest : public ServerTest {
 protected:
  // A server with short time limits and room for `most` connections per listener.
  std::shared_ptr<Server> bounded(std::size_t most, base::Duration limit) {
    Options o;
    o.handler = echoMarks;
    o.MaxConnections = most;
    o.HeaderTimeout = o.BodyTimeout = o.IdleTimeout = o.WriteTimeout = limit;
    auto s = NewServer(p_, std::move(o), env_);
    EXPECT_TRUE(s) << s.error().message();
    serve(*s);
    return *s;
  }
};

// The daemon starts its HTTP side without limits of its own: these shipped defaults are what
// bounds every client. A slow-loris peer holds a connection for at most the head's 10 seconds.
TEST_F(ServerTest, ShippedLimitsAreTheDefaults) {
  auto s = make();
  ASSERT_TRUE(s) << s.error().message();
  const Server::Limits got = (*s)->limits();
  EXPECT_EQ(got.HeaderTimeout, std::chrono::seconds(10));
  EXPECT_EQ(got.BodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got.IdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(got.WriteTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got.MaxBodyBytes, 1u << 20);
  EXPECT_EQ(got.MaxStreams, 32u);
  EXPECT_GE(got.MaxConnections, 8u);
  EXPECT_LE(got.MaxConnections, 128u);
  EXPECT_EQ(got.MaxConnections, defaultMaxConnections());
  // Limits that are given replace the defaults.
  (void)(*s)->Close();
  auto given = make([](Options& o) {
    o.HeaderTimeout = std::chrono::milliseconds(250);
    o.MaxBodyBytes = 77;
  });
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ((*given)->limits().HeaderTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ((*given)->limits().MaxBodyBytes, 77u);
  (void)(*given)->Close();
}

// Connections that send too slowly, or nothing, are closed when their time is up.
TEST_F(BoundedServerTest, SlowOrSilentConnectionsAreClosedInTime) {
  const int port = bounded(16, std::chrono::milliseconds(300))->portState().V4;
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"silent", ""},
      {"slow head", "GET /x HTTP/1.1\r\nHost: a\r\n"},
      {"slow body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTCP conn(port);
    ASSERT_TRUE(conn.connected());
    if (!c.sent.empty()) conn.send(c.sent);
    auto got = conn.readToEnd();
    ASSERT_TRUE(got) << "still open";
    EXPECT_EQ(*got, "");  // closed without an answer
  }
  // A kept-alive connection is answered, then closed once it has been idle too long.
  RawTCP kept(port);
  kept.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  auto answered = kept.readToEnd();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answered;
}

// Beyond its bound a listener leaves newcomers in the backlog until a connection ends; they
// are served then, and so is everyone after.
TEST_F(BoundedServerTest, ConnectionsBeyondTheBoundWaitForRoom) {
  constexpr auto kIdle = std::chrono::milliseconds(700);
  const auto since = std::chrono::steady_clock::now();
  const int port = bounded(2, kIdle)->portState().V4;
  RawTCP idle1(port), idle2(port);
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  RawTCP waiting(port);
  ASSERT_TRUE(waiting.connected());  // the kernel's backlog takes it
  waiting.send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Both places are taken until an idle one has timed out: an answer before that time is
  // wrong. (On a busy machine this thread may get here only after it; then there is nothing to
  // tell.)
  if (waiting.readable(300)) {
    EXPECT_GE(std::chrono::steady_clock::now() - since, kIdle) << "served while both were taken";
  }
  auto got = waiting.readToEnd();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
  EXPECT_TRUE(idle1.readToEnd());  // the idle ones made room by timing out
  EXPECT_TRUE(idle2.readToEnd());
}

// Streams two flushed pieces on "/events" with the headers of the event stream, the way the
// daemon's event route does; echoes the marks on every other path.
void streamOrEcho(Request& r, Response& w) {
  if (r.path() != "/events") return echoMarks(r, w);
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  w.setHeader("X-Accel-Buffering", "no");
  w.stream = [](StreamWriter& out) {
    (void)out.Write(": connected\n\n");
    (void)out.Flush();
    (void)out.Write("event: e\nid: 1\ndata: {}\n\n");
  };
}

// Every value of the header `name` in a reply head, in order.
std::vector<std::string> headValues(std::string_view head, std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line =
        head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), name)) {
      out.push_back(base::TrimSpace(line.substr(colon + 1)));
    }
    at = end;
  }
  return out;
}

// A streamed body is chunked for HTTP/1.1 only: an HTTP/1.0 client gets the bytes as they are
// and the end of the connection ends them. Either way the reply carries one Connection header.
TEST_F(ServerTest, AStreamIsFramedForTheRequestsVersion) {
  auto s = make([](Options& o) { o.handler = streamOrEcho; });
  ASSERT_TRUE(s) << s.error().message();
  serve(*s);
  const std::string events = ": connected\n\nevent: e\nid: 1\ndata: {}\n\n";
  const std::string chunked =
      "d\r\n: connected\n\n\r\n19\r\nevent: e\nid: 1\ndata: {}\n\n\r\n0\r\n\r\n";
  const std::string next = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string connection;  // the one Connection header's value
    std::string body;        // everything after the head
    bool thenNext = false;   // the body is followed by the reply to `next`
  };
  const std::vector<Case> cases = {
      {"1.0", "GET /events HTTP/1.0\r\n\r\n", "close", events},
      {"1.0 keep-alive", "GET /events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close", events},
      {"1.1 close", "GET /events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close",
       chunked},
      {"1.1 absolute form", "GET http://a/events HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "close", chunked},
      // The connection stays open after the stream and serves the next request.
      {"1.1", "GET /events HTTP/1.1\r\nHost: a\r\n\r\n" + next, "keep-alive", chunked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTCP conn((*s)->portState().V4);
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    const std::optional<std::string> got = conn.readToEnd();
    if (!got) {
      ADD_FAILURE() << "the connection stays open";
      continue;
    }
    const std::size_t headEnd = got->find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "no head in " << *got;
      continue;
    }
    const std::string head = got->substr(0, headEnd);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(headValues(head, "Connection"), std::vector<std::string>{c.connection}) << head;
    EXPECT_EQ(headValues(head, "Transfer-Encoding"),
              c.body == chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{})
        << head;
    EXPECT_EQ(headValues(head, "Content-Type"), std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(headValues(head, "Cache-Control"), std::vector<std::string>{"no-cache"});
    EXPECT_EQ(headValues(head, "X-Accel-Buffering"), std::vector<std::string>{"no"});
    EXPECT_TRUE(headValues(head, "Content-Length").empty()) << head;
    const std::string body = got->substr(headEnd + 4);
    if (c.thenNext) {
      EXPECT_EQ(body.rfind(c.body + "HTTP/1.1 200 OK\r\n", 0), 0u) << body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(Reveal, RecognisesTheThreeFormsOnPostOnly) {
  struct Case {
    std::string method, target;
    bool reveal;
    std::string ref;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/secrets/OPENAI/reveal", true, "OPENAI"},
      {"POST", "/v1/items/a%20b/reveal/inline", true, "a b"},
      {"POST", "/v1/items/x/reveal/clipboard", true, "x"},
      {"POST", "/v1/items/a%2Fb/reveal/clipboard", true, ""},
      {"POST", "/v1/secrets//reveal", true, ""},
      {"GET", "/v1/secrets/x/reveal", false, ""},
      {"POST", "/v1/secrets/x/other", false, ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.target = c.target;
    RevealRef got = RevealSecretRef(r);
    EXPECT_EQ(got.isReveal, c.reveal) << c.target;
    EXPECT_EQ(got.ref, c.ref) << c.target;
    EXPECT_EQ(static_cast<bool>(got.err), c.reveal && c.ref.empty()) << c.target;
  }
  Request tcp;
  EXPECT_EQ(PeerPIDFromContext(tcp).error().message(),
            "attestation rejected: trusted peer pid is unavailable");
  EXPECT_TRUE(base::Is(PeerPIDFromContext(tcp).error(), ErrAttestationRejected));
}

// Whether `first` followed by `second` lies anywhere in this process's readable memory. The two
// halves are searched for apart, so the test itself never holds the whole text.
bool inOwnMemory(const std::string& first, const std::string& second) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<char> chunk(1 << 20);
  const size_t overlap = first.size() + second.size();
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || line.find("[vvar]") != std::string::npos) continue;
    for (unsigned long at = start; !found && at < end; at += chunk.size() - overlap) {
      const size_t want = std::min<unsigned long>(chunk.size(), end - at);
      const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      const std::string_view bytes(chunk.data(), static_cast<size_t>(n));
      for (size_t i = bytes.find(first); !found && i != std::string_view::npos;
           i = bytes.find(first, i + 1)) {
        found = bytes.substr(i + first.size(), second.size()) == second;
      }
      if (want < chunk.size()) break;
    }
  }
  ::close(mem);
  return found;
}

TEST_F(ServerTest, ARequestsBytesAreWipedFromTheConnectionOnceHandled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The checked builds' allocators keep freed blocks in quarantine and map terabytes of
  // shadow memory: reading the whole process is neither meaningful nor feasible there.
  GTEST_SKIP() << "memory scan skipped in the sanitizer builds";
#endif
  auto s = make([](Options& o) { o.handler = [](Request&, Response& w) { w.body = "ok"; }; });
  ASSERT_TRUE(s) << s.error().message();
  serve(*s);
  const std::string first = "password-" + *base::RandomHex(12, env_.random.Fill);
  const std::string second = *base::RandomHex(12, env_.random.Fill) + "-end";
  const std::string lengthHead =
      "POST /v1/vault/unlock HTTP/1.1\r\nHost: velk\r\nContent-Length: " +
      std::to_string(first.size() + second.size() + 2) + "\r\n\r\n";
  const std::string crlf = "\r\n";
  // A chunked body with the value whole in its first chunk, before a larger one makes the body
  // grow.
  const std::string prefix = "{\"method\":\"master-password\",\"master_password\":\"";
  const std::string padding(4096, ' ');
  const std::string chunkedHead =
      "POST /v1/vault/unlock HTTP/1.1\r\nHost: velk\r\nTransfer-Encoding: chunked\r\n\r\n" +
      fmt::format("{:x}\r\n", prefix.size() + first.size() + second.size()) + prefix;
  const std::string chunkedTail =
      fmt::format("\r\n{:x}\r\n", padding.size() + 2) + padding + "\"}\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<const std::string*> pieces;  // sent one by one
  };
  // The body goes out in pieces; the server reads it whole, and the connection stays open.
  const std::vector<Case> cases = {
      {"declared length", {&lengthHead, &first, &second, &crlf}},
      {"chunked", {&chunkedHead, &first, &second, &chunkedTail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, socket_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    for (const std::string* part : c.pieces) {
      ASSERT_EQ(::send(fd, part->data(), part->size(), MSG_NOSIGNAL), (ssize_t)part->size());
    }
    std::string reply;
    char buf[512];
    while (reply.find("\r\n\r\nok") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 120000), 1) << reply;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << reply;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_FALSE(inOwnMemory(first, second)) << "the request body is still in memory";
    ::close(fd);
  }
}

}  // namespace
}  // namespace velk::httpapi
