// The server engine: the only translation unit that speaks HTTP/1.1 on the wire (Boost.Beast
// over Asio: a few I/O threads own every connection, handlers run on a small worker pool).
#include "httpapi/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "httpapi/listeners.hpp"

namespace velk::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using generic = asio::generic::stream_protocol;
using stream_t = beast::basic_stream<generic, asio::any_io_executor, beast::unlimited_rate_policy>;
using SteadyDuration = std::chrono::steady_clock::duration;
// A request body as the parser builds it. A body that arrives in chunks grows in steps, and each
// step gives the earlier storage back: the wiping allocator leaves nothing of it behind.
using wipingStringBody =
    http::basic_string_body<char, std::char_traits<char>, base::detail::WipingAllocator<char>>;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After refusing a body it did not read, the connection takes at most this much more of it
// (for at most a second) before closing, so the client sees the answer rather than a reset.
constexpr std::size_t kDrainLimit = 4 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr int kIOThreads = 2;
constexpr int kHandlerThreads = 4;
constexpr auto kShortagePause = std::chrono::milliseconds(100);
constexpr std::size_t kMostConnections = 128;
// What a body's storage starts with: more than a string keeps inside itself, so that no part
// of a body ever lies where the allocator cannot wipe it.
constexpr std::size_t kFirstBodyStorage = 64;

SteadyDuration steady(base::Duration d, base::Duration fallback) {
  return std::chrono::duration_cast<SteadyDuration>(d.count() > 0 ? d : fallback);
}

// Accept failures that mean "not now" rather than "never".
bool resourceShortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}
bool transientAcceptError(int errnum) {
  return errnum == EINTR || errnum == EAGAIN || errnum == ECONNABORTED || errnum == EPROTO;
}

// Writes all of `data` to a socket that Asio keeps non-blocking, waiting at most `limit` for
// the peer to take each part. False when the peer is gone or too slow.
bool sendWithin(int fd, std::string_view data, SteadyDuration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= SteadyDuration::zero()) return false;
    pollfd p{fd, POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return false;
  }
  return true;
}

// The writer of a streamed reply: each flush is one chunk of the chunked transfer coding, or,
// for a client older than HTTP/1.1, the bytes as they are (the end of the connection ends the
// body). It writes straight to the socket (no Asio operation is pending on it meanwhile). Its
// context ends when the peer hangs up or the connection is shut down (the server closing),
// which a watcher thread notices while the stream is silent.
class streamBodyWriter final : public StreamWriter {
 public:
  streamBodyWriter(int fd, bool chunked, SteadyDuration writeLimit)
      : fd_(fd), chunked_(chunked), writeLimit_(writeLimit) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    watcher_ = std::thread([this] { watch(); });
  }
  ~streamBodyWriter() override {
    cancel_();
    watcher_.join();
  }
  streamBodyWriter(const streamBodyWriter&) = delete;
  streamBodyWriter& operator=(const streamBodyWriter&) = delete;

  base::Error Write(std::string_view data) override {
    if (failed_) return failed_;
    pending_.append(data);
    return {};
  }
  base::Error Flush() override {
    if (failed_ || pending_.empty()) return failed_;
    std::string piece;
    if (chunked_) {
      piece = fmt::format("{:x}\r\n", pending_.size());
      piece += pending_;
      piece += "\r\n";
    } else {
      piece = std::move(pending_);
    }
    pending_.clear();
    if (!sendWithin(fd_, piece, writeLimit_)) {
      failed_ = base::Error::New("write stream: the peer does not take the stream");
      cancel_();
    }
    return failed_;
  }
  const base::Context& context() const override { return ctx_; }

  // Flushes what is left and ends the body; false when the connection cannot go on.
  bool finish() {
    if (Flush() || ctx_.Done()) return false;
    return !chunked_ || sendWithin(fd_, "0\r\n\r\n", writeLimit_);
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

  int fd_;
  bool chunked_;
  SteadyDuration writeLimit_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string pending_;
  base::Error failed_;
  std::thread watcher_;
};

void setHeaders(http::response<http::string_body>& res, const Response& w) {
  for (const auto& [name, value] : w.headers) res.insert(name, value);
}

}  // namespace

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostConnections;
  }
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), 8, kMostConnections);
}

// One listener as the engine serves it. Its fields are touched only on its strand.
struct acceptorState {
  acceptorState(asio::io_context& ioc, bool unixListener)
      : strand(asio::make_strand(ioc)), acceptor(strand), pause(strand), unix(unixListener) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::basic_socket_acceptor<generic> acceptor;
  asio::steady_timer pause;
  bool unix;
  std::size_t active = 0;
  bool waitingForRoom = false;
  bool shortageLogged = false;
};

struct Server::engine : std::enable_shared_from_this<Server::engine> {
  class session;

  Handler handler;
  std::uint64_t maxBody = 0;
  PeerLookup peerPID, peerUID;
  std::size_t maxConnections = 0, maxStreams = 0;
  SteadyDuration headerTimeout{}, bodyTimeout{}, idleTimeout{}, writeTimeout{};

  asio::io_context ioc;
  asio::thread_pool handlers{kHandlerThreads};
  std::vector<std::unique_ptr<acceptorState>> acceptors;

  base::Mutex mu;
  base::CondVar changed;
  bool closing GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  std::size_t openAcceptors GUARDED_BY(mu) = 0;
  std::size_t streams GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, int> sessions GUARDED_BY(mu);  // id to descriptor, while open
  std::uint64_t nextID GUARDED_BY(mu) = 0;
  base::Error fatal GUARDED_BY(mu);

  void acceptNext(acceptorState& l);
  void onAccept(acceptorState& l, const beast::error_code& ec, generic::socket sock);
  void acceptorDone() {
    base::MutexLock lock(mu);
    --openAcceptors;
    changed.notify_all();
  }
  void sessionEnded(acceptorState& l) {
    asio::post(l.strand, [self = shared_from_this(), &l] {
      --l.active;
      if (l.waitingForRoom) {
        l.waitingForRoom = false;
        self->acceptNext(l);
      }
    });
  }
};

class Server::engine::session : public std::enable_shared_from_this<session> {
 public:
  session(std::shared_ptr<engine> e, acceptorState& l, generic::socket sock, Request marks)
      : e_(std::move(e)), l_(l), stream_(std::move(sock)), marks_(std::move(marks)) {
    fd_ = stream_.socket().native_handle();
  }

  // Registers the socket for `Close`; false when the server is closing.
  bool registerSocket() {
    base::MutexLock lock(e_->mu);
    if (e_->closing) return false;
    id_ = ++e_->nextID;
    e_->sessions.emplace(id_, fd_);
    return true;
  }

  void start() { readHeader(); }

  void abandon() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    e_->sessionEnded(l_);
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the declared length is judged below, not by the parser
    stream_.expires_after(first_ ? e_->headerTimeout : e_->idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || closing()) {
        return close();
      }
      return writeBadRequest();
    }
    first_ = false;
    const auto& head = parser_->get();
    req_ = marks_;
    req_.method = std::string(head.method_string());
    req_.target = std::string(head.target());
    for (const auto& field : head) {
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    closeAfter_ = !head.keep_alive();
    chunkedStream_ = head.version() >= 11;
    unreadBody_ = false;
    if (const auto length = parser_->content_length()) req_.declaredLength = *length;
    if (req_.declaredLength && *req_.declaredLength > e_->maxBody) {
      req_.bodyOverLimit = true;
      closeAfter_ = unreadBody_ = true;
      return dispatch();
    }
    if (parser_->is_done()) {
      takeBody();
      return dispatch();
    }
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(e_->writeTimeout);
      http::async_write(stream_, *go,
                        [self = shared_from_this(), go](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(e_->maxBody);
    parser_->get().body().reserve(kFirstBodyStorage);
    stream_.expires_after(e_->bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec == http::error::body_limit) {
                         self->req_.bodyOverLimit = true;
                         self->closeAfter_ = self->unreadBody_ = true;
                       } else if (ec) {
                         return self->close();
                       } else {
                         self->takeBody();
                       }
                       self->dispatch();
                     });
  }

  // The parsed body as the handler reads it.
  void takeBody() {
    const auto& body = parser_->get().body();
    req_.body.assign(body.data(), body.size());
  }

  // Runs the handler on the worker pool, then answers on the connection's strand.
  void dispatch() {
    stream_.expires_never();
    // The parser has taken the request from the read buffer, but its bytes (a body may carry a
    // password) are still there: shrinking moves any bytes of a next request to new storage and
    // hands the old back through the wiping allocator. The parser's copy of the body (also one
    // cut short at the limit) goes back the same way.
    buffer_.shrink_to_fit();
    parser_.reset();
    asio::post(e_->handlers, [self = shared_from_this()] {
      self->w_ = Response();
      try {
        if (self->e_->handler) {
          self->e_->handler(self->req_, self->w_);
        } else {
          NotFound(self->req_, self->w_);
        }
      } catch (const std::exception&) {
        // A fault in one handler must not take the daemon down with it.
        self->w_ = Response();
        WritePublicErrorEnvelope(self->w_, 500, "internal_error", "Internal Server Error");
      }
      // A body may carry a password or a passphrase: it is wiped once handled.
      base::SecureWipe(self->req_.body.data(), self->req_.body.capacity());
      self->req_.body.clear();
      asio::post(self->stream_.get_executor(), [self] { self->respond(); });
    });
  }

  void respond() {
    if (closing()) return close();
    if (w_.stream && req_.method != "HEAD") return startStream();
    res_ = std::make_unique<http::response<http::string_body>>(
        static_cast<http::status>(w_.status), 11);
    setHeaders(*res_, w_);
    res_->keep_alive(!closeAfter_);
    stream_.expires_after(e_->writeTimeout);
    auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->afterReply(ec);
    };
    if (req_.method == "HEAD") {
      // Headers only, as a HEAD reply must be.
      sr_ = std::make_unique<http::response_serializer<http::string_body>>(*res_);
      http::async_write_header(stream_, *sr_, std::move(next));
      return;
    }
    res_->body() = std::move(w_.body);
    res_->prepare_payload();
    http::async_write(stream_, *res_, std::move(next));
  }

  void afterReply(beast::error_code ec) {
    sr_.reset();
    res_.reset();
    if (ec) return close();
    if (!closeAfter_) return readHeader();
    if (unreadBody_) return drain();
    close();
  }

  void startStream() {
    {
      base::MutexLock lock(e_->mu);
      if (e_->streams >= e_->maxStreams) {
        w_ = Response();
        WritePublicErrorEnvelope(w_, 503, "too_many_streams", "Service Unavailable");
        closeAfter_ = true;
        return respond();
      }
      ++e_->streams;
    }
    // Chunked transfer coding is for HTTP/1.1 clients only; an older client reads the body up to
    // the end of the connection, so the connection ends with the stream.
    if (!chunkedStream_) closeAfter_ = true;
    // The handler's headers go out as set, with a single Connection header: "close" when the
    // connection ends after this reply.
    if (closeAfter_) w_.setHeader("Connection", "close");
    res_ = std::make_unique<http::response<http::string_body>>(
        static_cast<http::status>(w_.status), 11);
    setHeaders(*res_, w_);
    res_->chunked(chunkedStream_);
    sr_ = std::make_unique<http::response_serializer<http::string_body>>(*res_);
    stream_.expires_after(e_->writeTimeout);
    http::async_write_header(stream_, *sr_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->runStream(ec);
                             });
  }

  void runStream(beast::error_code ec) {
    stream_.expires_never();
    if (!ec) {
      try {
        std::thread([self = shared_from_this()] {
          bool ok;
          {
            streamBodyWriter out(self->fd_, self->chunkedStream_, self->e_->writeTimeout);
            self->w_.stream(out);
            ok = out.finish();
          }
          asio::post(self->stream_.get_executor(), [self, ok] { self->endStream(ok); });
        }).detach();
        return;
      } catch (const std::system_error&) {
        // No thread for the stream: the connection ends.
      }
    }
    endStream(false);
  }

  void endStream(bool ok) {
    {
      base::MutexLock lock(e_->mu);
      --e_->streams;
      e_->changed.notify_all();
    }
    sr_.reset();
    res_.reset();
    w_ = Response();
    if (!ok || closeAfter_ || closing()) return close();
    readHeader();
  }

  void writeBadRequest() {
    res_ = std::make_unique<http::response<http::string_body>>(http::status::bad_request, 11);
    res_->set(http::field::content_type, "text/plain; charset=utf-8");
    res_->set(http::field::connection, "close");
    res_->body() = "400 Bad Request";
    res_->prepare_payload();
    closeAfter_ = true;
    unreadBody_ = false;
    stream_.expires_after(e_->writeTimeout);
    http::async_write(stream_, *res_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        self->res_.reset();
                        self->close();
                      });
  }

  // Reads and discards what the peer still sends, briefly, then closes.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(generic::socket::shutdown_send, ignored);
    drainBuf_ = std::make_unique<char[]>(16384);
    stream_.expires_after(kDrainTime);
    drainMore();
  }
  void drainMore() {
    stream_.async_read_some(asio::buffer(drainBuf_.get(), 16384),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kDrainLimit) return self->close();
                              self->drainMore();
                            });
  }

  bool closing() {
    base::MutexLock lock(e_->mu);
    return e_->closing;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    {
      // Unregistered before the descriptor is closed: `Close` never shuts down a reused one.
      base::MutexLock lock(e_->mu);
      e_->sessions.erase(id_);
      e_->changed.notify_all();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(generic::socket::shutdown_send, ignored);
    stream_.close();
    e_->sessionEnded(l_);
  }

  std::shared_ptr<engine> e_;
  acceptorState& l_;
  stream_t stream_;
  int fd_ = -1;
  std::uint64_t id_ = 0;
  Request marks_;
  // Raw request bytes; storage the buffer gives back is wiped (see `dispatch`).
  beast::basic_flat_buffer<base::detail::WipingAllocator<char>> buffer_;
  std::optional<http::request_parser<wipingStringBody>> parser_;
  Request req_;
  Response w_;
  std::unique_ptr<http::response<http::string_body>> res_;
  std::unique_ptr<http::response_serializer<http::string_body>> sr_;
  std::unique_ptr<char[]> drainBuf_;
  std::size_t drained_ = 0;
  bool first_ = true;
  bool closeAfter_ = false;
  bool chunkedStream_ = true;  // the request is HTTP/1.1 or later
  bool unreadBody_ = false;
  bool closed_ = false;
};

void Server::engine::acceptNext(acceptorState& l) {
  {
    base::MutexLock lock(mu);
    if (closing) return;
  }
  if (l.active >= maxConnections) {
    // Full: the next connection waits in the backlog until one of these ends.
    l.waitingForRoom = true;
    return;
  }
  // Each connection gets a strand of its own; the listener's state stays on the listener's.
  l.acceptor.async_accept(
      asio::make_strand(ioc),
      asio::bind_executor(l.strand, [self = shared_from_this(), &l](beast::error_code ec,
                                                                    auto sock) {
        self->onAccept(l, ec, generic::socket(std::move(sock)));
      }));
}

void Server::engine::onAccept(acceptorState& l, const beast::error_code& ec, generic::socket sock) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    const int errnum = ec.value();
    if (transientAcceptError(errnum)) return acceptNext(l);
    if (resourceShortage(errnum)) {
      if (!l.shortageLogged) {
        l.shortageLogged = true;
        std::cerr << "velk daemon http: accept: " << base::ErrnoText(errnum)
                  << "; accepting again as connections end\n";
      }
      l.pause.expires_after(kShortagePause);
      l.pause.async_wait([self = shared_from_this(), &l](beast::error_code waitErr) {
        if (!waitErr) self->acceptNext(l);
      });
      return;
    }
    base::MutexLock lock(mu);
    if (!closing && !fatal) {
      fatal = base::Errorf(base::ErrnoError(errnum), "accept: {}", base::ErrnoText(errnum));
      changed.notify_all();
    }
    return;
  }
  l.shortageLogged = false;
  const int fd = sock.native_handle();
  Request marks;
  if (l.unix) {
    marks.unixTransport = true;
    if (peerPID) {
      if (auto pid = peerPID(fd); pid && *pid != 0) marks.peerPID = *pid;
    }
    if (peerUID) {
      if (auto uid = peerUID(fd)) marks.peerUID = *uid;
    }
  } else {
    marks.remoteAddr = peerAddress(fd);
  }
  ++l.active;
  auto s = std::make_shared<session>(shared_from_this(), l, std::move(sock), std::move(marks));
  if (s->registerSocket()) {
    s->start();
  } else {
    s->abandon();
  }
  acceptNext(l);
}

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
  const std::shared_ptr<engine> e = engine_;
  {
    base::MutexLock lock(mu_);
    base::MutexLock engineLock(e->mu);
    if (e->closing || e->started) return {};
    e->started = true;
    serving_ = true;
    for (listener& l : listeners_) {
      auto state = std::make_unique<acceptorState>(e->ioc, l.unix);
      beast::error_code ec;
      state->acceptor.assign(l.unix ? generic(AF_UNIX, 0) : generic(AF_INET, IPPROTO_TCP), l.fd,
                             ec);
      if (ec) {
        if (!e->fatal) e->fatal = base::NewError("accept: {}", ec.message());
        continue;
      }
      l.fd = -1;  // the acceptor owns it now
      e->acceptors.push_back(std::move(state));
      ++e->openAcceptors;
    }
  }
  for (auto& l : e->acceptors) {
    asio::post(l->strand, [e, &l = *l] { e->acceptNext(l); });
  }
  auto work = asio::make_work_guard(e->ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < kIOThreads; ++i) {
    threads.emplace_back([e] {
      for (;;) {
        try {
          e->ioc.run();
          return;
        } catch (const std::exception& ex) {
          // A fault in one connection must not end the others; serve on.
          std::cerr << "velk daemon http: " << ex.what() << '\n';
        }
      }
    });
  }
  // Registered once the threads run: the context's end may close at once, on this thread.
  auto unregister = ctx.AfterFunc([this] { (void)Close(); });
  base::Error first;
  {
    base::UniqueLock lock(e->mu);
    e->changed.wait(lock,
                    [&]() REQUIRES(e->mu) { return e->closing || static_cast<bool>(e->fatal); });
    first = e->fatal;
  }
  unregister();
  (void)Close();
  // Every connection and listener has ended: the I/O threads run out of work and return.
  work.reset();
  for (std::thread& t : threads) t.join();
  e->handlers.join();
  return first;
}

base::Error Server::removePortFile() {
  if (!wrotePortFile_) return {};
  auto content = env_.files.ReadFile(portFilePath_);
  if (!content || *content != portFileBytes_) return {};
  if (base::Error err = env_.files.Remove(portFilePath_);
      err && !base::Is(err, base::ErrNotExist)) {
    return err;
  }
  return {};
}

base::Error Server::Close() {
  bool acted = false;
  std::call_once(closeOnce_, [this, &acted] {
    acted = true;
    const std::shared_ptr<engine> e = engine_;
    bool started;
    {
      base::MutexLock lock(e->mu);
      e->closing = true;
      started = e->started;
      // Every open connection meets its end at once; each closes itself on its strand.
      for (const auto& [id, fd] : e->sessions) ::shutdown(fd, SHUT_RDWR);
      e->changed.notify_all();
    }
    if (started) {
      for (auto& l : e->acceptors) {
        asio::post(l->strand, [e, &l = *l] {
          beast::error_code ignored;
          l.acceptor.close(ignored);
          l.pause.cancel();
          e->acceptorDone();
        });
      }
      base::UniqueLock lock(e->mu);
      e->changed.wait(lock, [&]() REQUIRES(e->mu) {
        return e->openAcceptors == 0 && e->sessions.empty() && e->streams == 0;
      });
    }
    closeListeners();
    base::Error portErr = removePortFile();
    base::Error sockErr = removeUnixSocket(unixSocketPath_, env_);
    closeErr_ = portErr ? portErr : sockErr;
  });
  return acted ? closeErr_ : base::Error();
}

Server::Limits Server::limits() const {
  const auto plain = [](SteadyDuration d) {
    return std::chrono::duration_cast<base::Duration>(d);
  };
  return Limits{engine_->maxBody,
                engine_->maxConnections,
                engine_->maxStreams,
                plain(engine_->headerTimeout),
                plain(engine_->bodyTimeout),
                plain(engine_->idleTimeout),
                plain(engine_->writeTimeout)};
}

base::Result<std::shared_ptr<Server>> NewServer(const paths::Paths& paths, Options options,
                                                const base::Environment& env) {
  if (base::TrimSpace(paths.HomeDir).empty()) {
    return base::Fail(base::Error::New("httpapi: home dir is required"));
  }
  std::shared_ptr<Server> s(new Server(env));
  auto e = std::make_shared<Server::engine>();
  e->handler = options.handler;
  e->maxBody = static_cast<std::uint64_t>(
      options.MaxBodyBytes > 0 ? options.MaxBodyBytes : kDefaultMaxBodyBytes);
  e->peerPID = options.PeerPID;
  e->peerUID = options.PeerUID;
  e->maxConnections = options.MaxConnections > 0 ? options.MaxConnections : defaultMaxConnections();
  e->maxStreams = options.MaxStreams > 0 ? options.MaxStreams : kDefaultMaxStreams;
  e->headerTimeout = steady(options.HeaderTimeout, kDefaultHeaderTimeout);
  e->bodyTimeout = steady(options.BodyTimeout, kDefaultBodyTimeout);
  e->idleTimeout = steady(options.IdleTimeout, kDefaultIdleTimeout);
  e->writeTimeout = steady(options.WriteTimeout, kDefaultWriteTimeout);
  s->engine_ = std::move(e);
  const base::Time startedAt =
      options.StartedAt == base::Time() ? env.clock.Now() : options.StartedAt;
  s->portFilePath_ = paths.HTTPPortFilePath.empty()
                         ? base::JoinPath(paths.HomeDir, "daemon.http.port")
                         : paths.HTTPPortFilePath;

  auto v4 =
      bindLoopbackListener(options.V4Addr.empty() ? "127.0.0.1:0" : options.V4Addr, options.Listen);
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
  if (auto v6 = bindLoopbackListener(v6Addr, options.Listen)) {
    s->listeners_.push_back({v6->fd, false});
    s->port_.V6 = v6->port;
  } else if (base::HasPrefix(v6.error().message(), "refusing") ||
             base::HasPrefix(v6.error().message(), "listener bound")) {
    s->closeListeners();
    return base::Fail(base::Errorf(v6.error(), "bind IPv6 loopback listener: {}", v6.error()));
  }

  const std::string unixPath = base::TrimSpace(options.UnixSocketPath);
  if (!unixPath.empty()) {
    auto fd = bindUnixListener(unixPath, env);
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
    (void)removeUnixSocket(s->unixSocketPath_, env);
    s->unixSocketPath_.clear();
    return base::Fail(std::move(err));
  };
  if (base::Error err = env.files.MkdirAll(base::Dir(s->portFilePath_), 0700)) {
    return fail(base::Errorf(err, "create port file directory: {}", err));
  }
  auto written = writePortFileExclusive(s->portFilePath_, s->port_);
  if (!written) return fail(base::Errorf(written.error(), "write port file: {}", written.error()));
  s->wrotePortFile_ = true;
  s->portFileBytes_ = std::move(*written);
  return s;
}

}  // namespace velk::httpapi
