// A local HTTPS server for tests: a throwaway CA and a server certificate made with the openssl
// command, and one thread on 127.0.0.1 that answers each request with the reply a test gives.
// Requests are handled one at a time and recorded. Test programs that include this link
// OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::testsupport {

// ca.pem, server.pem and server.key in `dir`, the server certificate valid for `names`.
struct TestPKI {
  std::string dir;
  std::string caFile() const { return dir + "/ca.pem"; }
  std::string certFile() const { return dir + "/server.pem"; }
  std::string keyFile() const { return dir + "/server.key"; }

  // False (with a test failure) when the openssl command could not make them.
  static bool Make(TestPKI& pki, const std::string& dir, const std::vector<std::string>& names) {
    pki.dir = dir;
    auto openssl = base::LookPath("openssl");
    if (!openssl) {
      ADD_FAILURE() << "openssl not found";
      return false;
    }
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const std::string& n : names) san += ",DNS:" + n;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir + "/ext.cnf") << san << "\n";
    // The order matters: the first step makes the self-signed CA, the second the server's key and
    // signing request, and the third signs that request with the CA's files.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", pki.caFile(), "-days", "2", "-subj",
         "/CN=velk test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         pki.keyFile(), "-out", dir + "/server.csr", "-subj", "/CN=velk test server"},
        {"x509", "-req", "-in", dir + "/server.csr", "-CA", pki.caFile(), "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", pki.certFile(), "-days", "2", "-extfile", dir + "/ext.cnf"},
    };
    for (const auto& args : steps) {
      base::SpawnOptions opts;
      opts.path = *openssl;
      opts.argv = {*openssl};
      opts.argv.insert(opts.argv.end(), args.begin(), args.end());
      opts.env = {"PATH=/usr/bin:/bin"};
      auto res = base::RunCapture(base::Context::Background(), opts, "");
      if (!res || !res->status.Success()) {
        ADD_FAILURE() << "openssl " << args[0] << ": " << (res ? res->err : res.error().message());
        return false;
      }
    }
    return true;
  }
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Tests fill this in by position, so the order of the fields matters. Content-Length and
// Connection are added when the reply is sent and do not belong in `headers`.
struct HttpReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool silent = false;  // keep the connection open and never answer
};

// The handler runs on the server's own thread, so whatever it refers to must be made before the
// server and outlive it.
class TLSServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  TLSServer(const TestPKI& pki, Handler handler) : handler_(std::move(handler)) {
    // A client that refuses the certificate hangs up while the server still writes its part
    // of the handshake: that write must fail with EPIPE, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server certificate not loaded";
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below reads back
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1 failed";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  // One byte in the pipe wakes the poll in serve(). The join has to come before the closes and
  // SSL_CTX_free, because the thread uses those descriptors and the context until it returns; a
  // request in progress is finished first.
  ~TLSServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    SSL_CTX_free(ctx_);
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // "host:443:127.0.0.1:<port>": reaches `host` at this server.
  std::string connectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the accept, so a stop wins over connections still waiting.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Ten seconds for a receive. With one thread for everything, a client that connects and says
      // nothing would otherwise hold up later requests and the join in the destructor.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(fd);
    }
  }

  // Owns `fd`: it is closed on the way out, except after a silent reply, which passes it to
  // `held_`.
  void handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    HttpRequest req;
    // A failed handshake records nothing, so a test can tell from an empty requests() that no
    // complete request came through.
    bool ok = SSL_accept(ssl) == 1 && readRequest(ssl, req);
    if (!ok) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs and the reply is sent, so a client that has its answer
      // finds its request in the list.
      requests_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.silent) {
      SSL_free(ssl);  // the descriptor stays open: the client waits for an answer that never comes
      held_.push_back(fd);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    size_t off = 0;
    while (off < out.size()) {
      int n = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Called once: it sends the closing alert and does not wait for the client's.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  static bool readRequest(SSL* ssl, HttpRequest& req) {
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    // The whole of `data` is searched again after a read, so a blank line split between two reads
    // is still found.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines = base::Split(data.substr(0, headEnd), "\r\n");
    std::vector<std::string> first = base::Split(lines[0], " ");
    if (first.size() < 2) return false;
    req.method = first[0];
    req.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      // Split at the first colon: "Host: a:443" is stored as "host" with "a:443". When a name is
      // repeated, the later value replaces the earlier one.
      req.headers[base::ToLower(lines[i].substr(0, colon))] =
          base::TrimSpace(lines[i].substr(colon + 1));
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      want = std::stoul(it->second);
    }
    // The last read may have brought part of the body along: the 4 skips "\r\n\r\n" and the rest
    // is kept. With a Content-Length of 10 and 6 bytes here, the loop waits for 4 more.
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  // Used by the thread without a lock; the destructor reads it after the join.
  std::vector<int> held_;
  // Guards `requests_`; mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace velk::testsupport
