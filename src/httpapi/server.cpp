// The server engine: the only translation unit that speaks HTTP/1.1 on the wire (Boost.Beast,
// synchronous, one thread per connection).
#include "httpapi/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <thread>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "httpapi/listeners.hpp"

namespace velk::httpapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using generic = asio::generic::stream_protocol;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After refusing a body it did not read, the connection takes at most this much more of it
// before closing, so the client sees the answer rather than a reset.
constexpr std::size_t kDrainLimit = 4 << 20;

void setHeaders(http::response<http::string_body>& res, const Response& w) {
  for (const auto& [name, value] : w.headers) res.insert(name, value);
}

// Reads and discards what the peer still sends, briefly, then closes.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16384];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// The writer of a streamed reply: each flush is one chunk of the chunked transfer coding. Its
// context ends when the peer hangs up or the connection is shut down (the server closing),
// which a watcher thread notices while the stream is silent.
class chunkWriter final : public StreamWriter {
 public:
  chunkWriter(generic::socket& sock, int fd) : sock_(sock), fd_(fd) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    watcher_ = std::thread([this] { watch(); });
  }
  ~chunkWriter() override {
    cancel_();
    watcher_.join();
  }
  chunkWriter(const chunkWriter&) = delete;
  chunkWriter& operator=(const chunkWriter&) = delete;

  base::Error Write(std::string_view data) override {
    if (failed_) return failed_;
    pending_.append(data);
    return {};
  }
  base::Error Flush() override {
    if (failed_ || pending_.empty()) return failed_;
    beast::error_code ec;
    asio::write(sock_, http::make_chunk(asio::buffer(pending_)), ec);
    pending_.clear();
    if (ec) {
      failed_ = base::Error::New("write stream: " + ec.message());
      cancel_();
    }
    return failed_;
  }
  const base::Context& context() const override { return ctx_; }

  // Flushes what is left and ends the body; false when the connection cannot go on.
  bool finish() {
    if (Flush() || ctx_.Done()) return false;
    beast::error_code ec;
    asio::write(sock_, http::make_chunk_last(), ec);
    return !ec;
  }

 private:
  void watch() {
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {ctx_.DoneFd(), POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) break;
    }
    cancel_();
  }

  generic::socket& sock_;
  int fd_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string pending_;
  base::Error failed_;
  std::thread watcher_;
};

}  // namespace

std::string StatusText(int status) {
  const beast::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return "";
  return std::string(text);
}

Server::~Server() { (void)Close(); }

void Server::closeListeners() {
  for (listener& l : listeners_) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
  }
}

base::Error Server::Serve(const base::Context& ctx) {
  if (listeners_.empty()) return base::Error::New("httpapi: no listeners configured");
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    running_ += static_cast<int>(listeners_.size());
  }
  std::vector<base::Error> results(listeners_.size());
  std::vector<std::thread> loops;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    loops.emplace_back([this, i, &results] {
      results[i] = acceptLoop(listeners_[i]);
      std::lock_guard lock(mu_);
      --running_;
      idle_.notify_all();
    });
  }
  // Registered once the loops run: the context's end may close at once, on this thread.
  auto unregister = ctx.AfterFunc([this] { (void)Close(); });
  base::Error first;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    loops[i].join();
    if (results[i] && !first) {
      first = results[i];
      (void)Close();
    }
  }
  unregister();
  (void)Close();
  return first;
}

base::Error Server::acceptLoop(const listener& l) {
  pollfd fds[2] = {{l.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf(base::ErrnoError(errno), "poll: {}", base::ErrnoText(errno));
    }
    if (closing_ || fds[1].revents != 0) return {};
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Short of resources: wait a little (or for the close) and accept again.
        pollfd wake{wake_[0], POLLIN, 0};
        (void)::poll(&wake, 1, 50);
        continue;
      }
      return base::Errorf(base::ErrnoError(err), "accept: {}", base::ErrnoText(err));
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        ::close(conn);
        return {};
      }
      ++running_;
      connections_.insert(conn);
    }
    std::thread([this, conn, unix = l.unix] {
      serveConnection(conn, unix);
      std::lock_guard lock(mu_);
      connections_.erase(conn);
      ::close(conn);
      --running_;
      idle_.notify_all();
    }).detach();
  }
}

void Server::serveConnection(int fd, bool unix) {
  Request marks;
  if (unix) {
    marks.unixTransport = true;
    if (peerPID_) {
      if (auto pid = peerPID_(fd); pid && *pid != 0) marks.peerPID = *pid;
    }
    if (peerUID_) {
      if (auto uid = peerUID_(fd)) marks.peerUID = *uid;
    }
  } else {
    marks.remoteAddr = peerAddress(fd);
  }

  asio::io_context ioc;
  generic::socket sock(ioc);
  beast::error_code ec;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  sock.assign(generic(unix ? AF_UNIX : AF_INET, 0), dup, ec);
  if (ec) {
    ::close(dup);
    return;
  }
  beast::flat_buffer buffer;
  const auto maxBody = static_cast<std::uint64_t>(maxBody_);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the declared length is judged below, not by the parser
    http::read_header(sock, buffer, parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && !closing_) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set(http::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        beast::error_code ignored;
        http::write(sock, bad, ignored);
      }
      break;
    }
    const auto& head = parser.get();
    Request req = marks;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    bool closeAfter = !head.keep_alive();
    bool unreadBody = false;
    if (const auto length = parser.content_length()) req.declaredLength = *length;
    if (req.declaredLength && *req.declaredLength > maxBody) {
      req.bodyOverLimit = true;
      closeAfter = unreadBody = true;
    } else if (!parser.is_done()) {
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, 11};
        http::write(sock, go, ec);
        if (ec) break;
      }
      parser.body_limit(maxBody);
      http::read(sock, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        req.bodyOverLimit = true;
        closeAfter = unreadBody = true;
      } else if (ec) {
        break;
      } else {
        req.body = std::move(parser.get().body());
      }
    } else {
      req.body = std::move(parser.get().body());
    }

    Response w;
    if (handler_) {
      handler_(req, w);
    } else {
      NotFound(req, w);
    }
    http::response<http::string_body> res{static_cast<http::status>(w.status), 11};
    if (w.stream && req.method != "HEAD") {
      res.keep_alive(!closeAfter);
      if (closeAfter) w.setHeader("Connection", "close");
      setHeaders(res, w);
      res.chunked(true);
      http::response_serializer<http::string_body> sr{res};
      http::write_header(sock, sr, ec);
      if (ec) break;
      chunkWriter out(sock, dup);
      w.stream(out);
      if (!out.finish() || closeAfter) break;
      continue;
    }
    setHeaders(res, w);
    res.keep_alive(!closeAfter);
    http::response_serializer<http::string_body> sr{res};
    if (req.method == "HEAD") {
      http::write_header(sock, sr, ec);  // headers only, as a HEAD reply must be
    } else {
      res.body() = std::move(w.body);
      res.prepare_payload();
      http::write(sock, sr, ec);
    }
    if (ec) break;
    if (closeAfter) {
      if (unreadBody) lingeringClose(dup);
      break;
    }
  }
  beast::error_code ignored;
  sock.shutdown(generic::socket::shutdown_send, ignored);
  sock.close(ignored);
}

base::Error Server::removePortFile() {
  if (!wrotePortFile_) return {};
  auto content = base::ReadFile(portFilePath_);
  if (!content || *content != portFileBytes_) return {};
  if (base::Error err = base::Remove(portFilePath_); err && !base::Is(err, base::ErrNotExist)) {
    return err;
  }
  return {};
}

base::Error Server::Close() {
  bool acted = false;
  std::call_once(closeOnce_, [this, &acted] {
    acted = true;
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      if (wake_[1] >= 0) {
        ::close(wake_[1]);
        wake_[1] = -1;
      }
      for (const int conn : connections_) ::shutdown(conn, SHUT_RDWR);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    closeListeners();
    if (wake_[0] >= 0) ::close(wake_[0]);
    wake_[0] = -1;
    base::Error portErr = removePortFile();
    base::Error sockErr = removeUnixSocket(unixSocketPath_);
    closeErr_ = portErr ? portErr : sockErr;
  });
  return acted ? closeErr_ : base::Error();
}

base::Result<std::shared_ptr<Server>> NewServer(const paths::Paths& paths, Options options) {
  if (base::TrimSpace(paths.HomeDir).empty()) {
    return base::Fail(base::Error::New("httpapi: home dir is required"));
  }
  std::shared_ptr<Server> s(new Server());
  s->handler_ = options.handler;
  if (options.validator)
    s->handler_ = options.validator->Middleware(s->handler_ ? s->handler_ : NotFound);
  s->maxBody_ = options.MaxBodyBytes > 0 ? options.MaxBodyBytes : kDefaultMaxBodyBytes;
  s->peerPID_ = options.PeerPID;
  s->peerUID_ = options.PeerUID;
  const base::Time startedAt = options.StartedAt == base::Time() ? base::Now() : options.StartedAt;
  s->portFilePath_ = paths.HTTPPortFilePath.empty()
                         ? base::JoinPath(paths.HomeDir, "daemon.http.port")
                         : paths.HTTPPortFilePath;

  auto v4 = bindLoopbackListener(options.V4Addr.empty() ? "127.0.0.1:0" : options.V4Addr);
  if (!v4)
    return base::Fail(base::Errorf(v4.error(), "bind IPv4 loopback listener: {}", v4.error()));
  s->listeners_.push_back({v4->fd, false});
  s->port_.V4 = v4->port;

  // IPv6 loopback is optional: a host without it serves on IPv4 and the unix socket.
  const std::string v6Addr = options.V6Addr.empty() ? "[::1]:0" : options.V6Addr;
  if (auto parts = splitBindAddr(v6Addr); !parts) {
    s->closeListeners();
    return base::Fail(
        base::Errorf(parts.error(), "bind IPv6 loopback listener: {}", parts.error()));
  }
  if (auto v6 = bindLoopbackListener(v6Addr)) {
    s->listeners_.push_back({v6->fd, false});
    s->port_.V6 = v6->port;
  } else if (base::HasPrefix(v6.error().message(), "refusing") ||
             base::HasPrefix(v6.error().message(), "listener bound")) {
    s->closeListeners();
    return base::Fail(base::Errorf(v6.error(), "bind IPv6 loopback listener: {}", v6.error()));
  }

  const std::string unixPath = base::TrimSpace(options.UnixSocketPath);
  if (!unixPath.empty()) {
    auto fd = bindUnixListener(unixPath);
    if (!fd) {
      s->closeListeners();
      return base::Fail(base::Errorf(fd.error(), "bind unix listener: {}", fd.error()));
    }
    s->listeners_.push_back({*fd, true});
    s->unixSocketPath_ = unixPath;
  }
  s->port_.UnixSocket = unixPath;
  s->port_.StartedAt = base::FormatRFC3339Nano(startedAt);

  auto fail = [&](base::Error err) {
    s->closeListeners();
    (void)removeUnixSocket(s->unixSocketPath_);
    s->unixSocketPath_.clear();
    return base::Fail(std::move(err));
  };
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) {
    return fail(base::Errorf(base::ErrnoError(errno), "pipe: {}", base::ErrnoText(errno)));
  }
  if (base::Error err = base::MkdirAll(base::Dir(s->portFilePath_), 0700)) {
    return fail(base::Errorf(err, "create port file directory: {}", err));
  }
  auto written = writePortFileExclusive(s->portFilePath_, s->port_);
  if (!written) return fail(base::Errorf(written.error(), "write port file: {}", written.error()));
  s->wrotePortFile_ = true;
  s->portFileBytes_ = std::move(*written);
  return s;
}

}  // namespace velk::httpapi
