// The local HTTP API's server: loopback TCP listeners on ports the system chooses, a private
// unix-socket listener, and the port file that announces them.
//
// `NewServer` binds 127.0.0.1 (required), ::1 (optional: a host without IPv6 loopback serves
// on IPv4 and the unix socket, and the port file says "v6":0) and the unix socket (created
// under umask 0177 in a 0700 directory, then mode 0600), and writes the port file exclusively
// (no symbolic link followed, mode 0600).
//
// Connections are served by Asio on a small fixed set of threads, with keep-alive; no thread
// waits on a connection. Any local user can reach the TCP ports, so every connection is
// bounded: a listener serves at most `MaxConnections` at once (more wait in the listen
// backlog, costing the daemon no descriptor), the head of a request must arrive within
// `HeaderTimeout`, its body within `BodyTimeout`, the next request of a kept-alive connection
// within `IdleTimeout`, and the peer must take each reply within `WriteTimeout`. Running out
// of descriptors is logged once and waited out; it never ends the server. Handlers run on a
// small pool of worker threads (they may block on the vault); a streamed reply runs on a thread
// of its own, at most `MaxStreams` at once. A request from the unix listener carries the unix
// transport mark and the peer's process and user id. `Close` stops the listeners and drops
// open connections at once, then removes the port file (only while it still holds what this
// server wrote) and the socket.
//
// `Serve` and `Close` may be called from any thread (never `Close` from a handler); `Close`
// acts once and later calls wait for the first to finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "httpapi/auth.hpp"
#include "httpapi/http.hpp"
#include "paths/paths.hpp"

namespace velk::httpapi {

using PeerLookup = std::function<base::Result<std::uint32_t>(int fd)>;

// Listens on a loopback TCP address given as a literal IP and port; the descriptor, or the
// error.
base::Result<int> ListenTCP(const std::string& ip, int port);

struct Options {
  Handler handler;                // null: every request gets the plain not-found reply
  std::string V4Addr;             // "" means "127.0.0.1:0"
  std::string V6Addr;             // "" means "[::1]:0"
  std::string UnixSocketPath;     // "" (after trimming): no unix listener
  PeerLookup PeerPID;             // for unix connections; may be null
  PeerLookup PeerUID;             // for unix connections; may be null
  base::Time StartedAt;           // zero: now
  std::int64_t MaxBodyBytes = 0;  // what a connection reads of a body; 0: 1 MiB
  // Bounds of each connection (zero: the defaults below).
  std::size_t MaxConnections = 0;   // per listener; default from the descriptor limit
  std::size_t MaxStreams = 0;       // streamed replies at once
  base::Duration HeaderTimeout{0};  // the first request's head
  base::Duration BodyTimeout{0};    // a request's body
  base::Duration IdleTimeout{0};    // a kept-alive connection's next request, head included
  base::Duration WriteTimeout{0};   // each reply, and each piece of a streamed one
  // How the TCP listeners are made (tests take IPv6 away with it).
  std::function<base::Result<int>(const std::string& ip, int port)> Listen = ListenTCP;
};

inline constexpr base::Duration kDefaultHeaderTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultBodyTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDefaultMaxStreams = 32;
// Per listener: an eighth of the descriptor limit, between 8 and 128.
std::size_t defaultMaxConnections();

// The port file's content: {"v4":N,"v6":N,"unix_socket":"...","started_at":"..."}, the
// socket left out when there is none, no line feed.
struct PortFileState {
  std::int64_t V4 = 0;
  std::int64_t V6 = 0;
  std::string UnixSocket;
  std::string StartedAt;
};
std::string EncodePortFile(const PortFileState& state);

// Creates `path` exclusively (no link followed, close-on-exec, mode 0600) and writes the
// state; the open error is returned unchanged. Returns the bytes written.
base::Result<std::string> writePortFileExclusive(const std::string& path,
                                                 const PortFileState& state);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves every listener until the context ends or one fails; the first failure.
  base::Error Serve(const base::Context& ctx);
  base::Error Close();

  const PortFileState& portState() const { return port_; }
  // The bounds each connection is held to, the defaults filled in.
  struct Limits {
    std::uint64_t MaxBodyBytes = 0;
    std::size_t MaxConnections = 0, MaxStreams = 0;
    base::Duration HeaderTimeout{0}, BodyTimeout{0}, IdleTimeout{0}, WriteTimeout{0};
  };
  Limits limits() const;
  const std::string& portFilePath() const { return portFilePath_; }

  struct engine;  // the Asio side (internal)

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(const paths::Paths&, Options,
                                                         const base::Environment&);
  struct listener {
    int fd = -1;
    bool unix = false;
  };
  explicit Server(const base::Environment& env) : env_(env) {}
  base::Error removePortFile();
  void closeListeners();

  const base::Environment& env_;
  std::shared_ptr<engine> engine_;
  std::vector<listener> listeners_;
  std::string portFilePath_;
  std::string unixSocketPath_;
  PortFileState port_;
  bool wrotePortFile_ = false;
  std::string portFileBytes_;

  std::once_flag closeOnce_;
  base::Error closeErr_;
  base::Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
};

// Binds the listeners and writes the port file. Errors: "httpapi: home dir is required",
// "bind IPv4 loopback listener: ...", "bind IPv6 loopback listener: ..." (an address that is
// not loopback), "bind unix listener: ...", "create port file directory: ...", "write port
// file: ...". A failure leaves no listener open and no socket file behind. Files are made and
// removed through `env`, which must outlive the server.
base::Result<std::shared_ptr<Server>> NewServer(const paths::Paths& paths, Options options,
                                                const base::Environment& env);

}  // namespace velk::httpapi
