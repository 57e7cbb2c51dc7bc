// A daemon's HTTP side served for real with its run state (approval queue, HTTP status)
// attached and a known signing key, reached by libcurl over TCP and the unix socket, and a raw
// client for the event stream that can hang up and come back.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "httpapi/http_client.hpp"
#include "paths/paths.hpp"
#include "runtime/daemon_state.hpp"
#include "runtime/http_side.hpp"
#include "runtime/rpc_server.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace velk::runtime::routetest {

using testsupport::HookSwap;
using testsupport::HTTPCall;
using testsupport::HTTPEndpoint;
using testsupport::HTTPReply;

inline const std::string kKey = std::string(16, '\x02') + std::string(16, '\xfd');
inline constexpr std::string_view kPassword = "route test password";

// The error envelope whose detail is `detail` (the title when empty).
inline std::string envelope(std::string_view code, std::string_view title,
                            std::string_view detail = "") {
  return fmt::format(
      "{{\"_schema\":\"v1\",\"error\":{{\"code\":\"{}\",\"detail\":\"{}\",\"title\":\"{}\"}}}}\n",
      code, detail.empty() ? title : detail, title);
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_ALL);
    env_.Set("VELK_HOME", home_.path());
    env_.Set("VELK_TEST", std::nullopt);
    env_.Set("VELK_SOCKET", std::nullopt);
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    p_ = *paths::Resolve();
    ASSERT_FALSE(base::MkdirAll(p_.RuntimeDir, 0700));
    server_ = newRPCServer(p_);
    state_ = std::make_shared<daemonState>(server_->sessions, server_->events);
    attachment_ = daemonStateAttachment(server_->sessions.get(), state_);
    auto handle = startHTTPSide(ctx_, server_, errors_, p_);
    ASSERT_TRUE(handle) << handle.error().message();
    handle_ = *handle;
    state_->setHTTP({handle_.host, handle_.port, ""});
    auto ports = nlohmann::json::parse(testsupport::ReadAll(p_.HTTPPortFilePath));
    tcp_.port = ports["v4"].get<long>();
    unix_.unixSocket = ports["unix_socket"].get<std::string>();
  }
  void TearDown() override {
    if (handle_.close) handle_.close();
  }

  HTTPReply call(const HTTPEndpoint& to, HTTPCall c) {
    c.key = kKey;
    return testsupport::SendHTTP(to, c);
  }
  HTTPReply get(std::string target) { return call(tcp_, {.target = std::move(target)}); }

  // A vault with the cheap key derivation whose password the daemon holds.
  void initVault() {
    ASSERT_FALSE(store::Store::NewForPaths(p_).Init(ctx_, kPassword));
    env_.Set("VELK_MASTER_PASSWORD", std::string(kPassword));
  }
  store::Handle openVault() {
    auto h = store::Store::NewForPaths(p_).OpenWithPassword(ctx_, kPassword);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }

  std::vector<nlohmann::json> auditEvents() {
    std::vector<nlohmann::json> out;
    std::istringstream in(testsupport::ReadAll(p_.AuditPath));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  testsupport::TempDir home_{"velk-http-routes"};
  testsupport::EnvGuard env_;
  store::ScopedCheapKdf cheap_;
  HookSwap<decltype(httpHMACKeySource)> key_{
      httpHMACKeySource, [](const base::Context&) -> base::Result<base::SecureBytes> {
        return base::SecureBytes(kKey);
      }};
  std::ostringstream log_;
  HookSwap<std::ostream*> logTo_{httpErrorLog, &log_};
  paths::Paths p_;
  std::shared_ptr<rpcServer> server_;
  std::shared_ptr<daemonState> state_;
  daemonStateAttachment attachment_;
  std::shared_ptr<base::Channel<base::Error>> errors_ =
      std::make_shared<base::Channel<base::Error>>(2);
  base::Context ctx_ = base::Context::Background();
  httpSideHandle handle_;
  HTTPEndpoint tcp_, unix_;
};

// A signed GET of an event stream over the unix socket, read as it arrives. Closing it hangs
// up like a client that goes away.
class SSEClient {
 public:
  SSEClient(const std::string& socketPath, const std::string& target,
            std::optional<std::string> lastEventID = std::nullopt) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string date = base::FormatRFC3339Nano(base::Now());
    const std::string nonce = base::RandomHex(16);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    request += "VELK-Date: " + date + "\r\nVELK-Nonce: " + nonce + "\r\n";
    request += "Authorization: VELK-HMAC-SHA256 sig=" +
               testsupport::CanonicalSignature(kKey, date, nonce, "GET", target, "") + "\r\n";
    if (lastEventID) request += "Last-Event-ID: " + *lastEventID + "\r\n";
    request += "\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SSEClient() { close(); }
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the decoded body holds `text` (true) or 20 seconds pass or the stream ends.
  bool waitFor(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (body_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      raw_.append(buf, static_cast<std::size_t>(n));
      decode();
    }
    return true;
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  // The ids of the events received so far, in order.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    static const std::regex id("(^|\n)id: ([0-9]+)\n");
    for (auto it = std::sregex_iterator(body_.begin(), body_.end(), id);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[2]);
    }
    return out;
  }

 private:
  // Moves the head and every complete chunk from the raw bytes into `head_` and `body_`.
  void decode() {
    if (head_.empty()) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
    }
    for (;;) {
      const std::size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_ += raw_.substr(eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
};

}  // namespace velk::runtime::routetest
