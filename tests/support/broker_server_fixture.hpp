// A daemon server on a socket in a scratch directory, a raw client connection for looking at
// the wire and a gate for replaced hooks: what the broker's and its client's tests share. Test
// programs that include this link the broker and the daemon client.
#pragma once

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "audit/log.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/json_stream.hpp"
#include "daemonclient/socket.hpp"
#include "paths/paths.hpp"
#include "support/session_hooks.hpp"
#include "support/support.hpp"

namespace velk::testsupport {

// A raw client connection for looking at the wire; reads give up after 10s so that a fault
// fails the test instead of hanging it.
class RawConn {
 public:
  static RawConn Connect(const std::string& path) {
    RawConn c;
    c.fd_ = daemonclient::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(c.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    c.guardReads();
    return c;
  }
  explicit RawConn(daemonclient::Fd fd = daemonclient::Fd()) : fd_(std::move(fd)) {
    if (fd_.valid()) guardReads();
  }

  void write(std::string_view data) { ASSERT_FALSE(daemonclient::SendAll(fd_.get(), data)); }
  // The next JSON value, or nullopt once the peer closed the connection.
  std::optional<std::string> readValue() {
    if (!reader_) reader_.emplace(fd_.get());
    base::SecretString v;
    switch (reader_->Read(v)) {
      case daemonclient::JsonValueReader::Outcome::value:
        return v.str();
      case daemonclient::JsonValueReader::Outcome::syntaxError:
        ADD_FAILURE() << "syntax error in stream";
        return std::nullopt;
      case daemonclient::JsonValueReader::Outcome::readError:
        // A peer that closes with our request unread resets the connection: closed all the same.
        if (reader_->readErrno() != ECONNRESET) {
          ADD_FAILURE() << "read: " << std::strerror(reader_->readErrno());
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  // The next value parsed; a null JSON value at the end of the stream.
  base::Json readJson() {
    auto v = readValue();
    if (!v) return base::Json();
    auto j = base::Parse(*v);
    EXPECT_TRUE(j) << *v;
    return j ? *j : base::Json();
  }
  // Bytes up to and including the next newline (for checking exact wire text).
  std::string readLine() {
    std::string line;
    char c;
    while (::recv(fd_.get(), &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  // Waits until the peer has read everything written (two minutes at most, which only a peer
  // that never reads reaches on a busy machine); false when it has not.
  // The kernel counts what the peer has not read yet; nothing else tells.
  bool waitTaken() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      int unread = 0;
      if (::ioctl(fd_.get(), SIOCOUTQ, &unread) != 0) return false;
      if (unread == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  void guardReads() {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  daemonclient::Fd fd_;
  std::optional<daemonclient::JsonValueReader> reader_;
};

// A gate that a replaced hook waits at until the test opens it.
class Gate {
 public:
  // Called from the hook: reports arrival, then waits.
  void pass() {
    entered_.set_value();
    opened_.wait();
  }
  void waitEntered() { entered_.get_future().wait(); }
  void open() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> opened_ = release_.get_future().share();
};

// A daemon server on a socket in a scratch directory, with its audit log there too.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::ScratchDir("vr");
    paths_.HomeDir = dir_.string();
    paths_.RuntimeDir = dir_.string();
    paths_.SocketPath = (dir_ / "d.sock").string();
    paths_.AuditPath = (dir_ / "audit.jsonl").string();
    server_ = broker::newRPCServer(paths_, hooks_.env, [this]() -> base::Result<audit::LogPtr> {
      return audit::NewForPaths(paths_, hooks_.env);
    });
    auto listener = daemonclient::ListenUnix(paths_.SocketPath);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
  }
  // Starts the accept loop (tests may adjust the server first).
  void startServing() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { serveErr_ = server_->serve(ctx, listener_.get()); });
  }
  void TearDown() override {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
      EXPECT_FALSE(serveErr_) << serveErr_.message();
    }
    // The fixture's environment goes after this: no connection thread may use it then.
    EXPECT_TRUE(testsupport::WaitSoleOwner(server_)) << "connection threads still running";
    std::filesystem::remove_all(dir_);
  }

  std::vector<audit::Event> auditEvents() {
    auto events = audit::NewForPaths(paths_, hooks_.env)->Events();
    EXPECT_TRUE(events);
    return events ? *events : std::vector<audit::Event>{};
  }
  // Waits (two minutes at most) until the audit log holds `n` events.
  std::vector<audit::Event> waitForAuditEvents(std::size_t n) {
    for (int i = 0; i < 12000; ++i) {
      auto events = auditEvents();
      if (events.size() >= n) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return auditEvents();
  }

  std::filesystem::path dir_;
  paths::Paths paths_;
  SessionHooks hooks_;
  std::shared_ptr<broker::rpcServer> server_;
  daemonclient::Fd listener_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Error serveErr_;
};

}  // namespace velk::testsupport
