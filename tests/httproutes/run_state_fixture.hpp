// The served HTTP side of tests/support with its run state (approval queue, HTTP status)
// attached, and a raw client for the event stream that can hang up and come back.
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

#include "base/environment.hpp"
#include "base/json.hpp"
#include "broker/daemon_state.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/http_side_fixture.hpp"

namespace velk::httproutes::routetest {

using httptest::envelope;
using httptest::kKey;
using testsupport::HTTPCall;
using testsupport::HTTPEndpoint;
using testsupport::HTTPReply;

inline constexpr std::string_view kPassword = "route test password";

// The served side of `httptest::HTTPSideFixture` with the run state attached before it serves.
class RouteTest : public httptest::HTTPSideFixture {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    state_ = std::make_shared<broker::daemonState>(server_->sessions, server_->events);
    server_->daemon = state_;
    serve();
    if (HasFatalFailure()) return;
    state_->setHTTP({handle_.host, handle_.port, ""});
  }

  HTTPReply get(std::string target) { return call(tcp_, {.target = std::move(target)}); }

  // A vault with the cheap key derivation whose password the daemon holds.
  void initVault() {
    ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, kPassword));
    env_.Set("VELK_MASTER_PASSWORD", std::string(kPassword));
  }
  store::Handle openVault() {
    auto h = store::Store::NewForPaths(p_, environment_).OpenWithPassword(ctx_, kPassword);
    EXPECT_TRUE(h) << h.error().message();
    return std::move(*h);
  }

  std::shared_ptr<broker::daemonState> state_;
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
    const base::Environment machine = base::Environment::System();
    const std::string date = base::FormatRFC3339Nano(machine.clock.Now());
    const std::string nonce = *base::RandomHex(16, machine.random.Fill);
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

  // Reads until the decoded body holds `text` (true) or two minutes pass (which only a stream
  // that never brings it takes, however busy the machine) or the stream ends.
  bool waitFor(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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

}  // namespace velk::httproutes::routetest
