// A libcurl client that signs requests the way the local HTTP API expects: HMAC-SHA256 over
// the five lines date, nonce, method, target and the hex SHA-256 of the body.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/time.hpp"

namespace velk::testsupport {

// If no response arrived, status stays 0 and error says why, so a test can tell a refused
// connection from an HTTP error.
struct HTTPReply {
  long status = 0;
  std::string body;
  // A header sent more than once keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // curl's error, empty on success
};

// Where to send: a TCP port on a loopback host, or a unix socket.
struct HTTPEndpoint {
  // Used only when unixSocket is empty. IPv6 needs the brackets because the host is pasted into a
  // URL in front of ":port".
  std::string host = "127.0.0.1";  // "[::1]" for IPv6
  long port = 0;
  std::string unixSocket;
};

// The optional fields let a test send a stale date, a repeated nonce or a wrong signature while
// the rest is filled in properly.
struct HTTPCall {
  std::string method = "GET";
  std::string target = "/v1/health";  // path and query as sent
  std::string body;
  bool sign = true;
  std::string key;                       // the signing key's bytes
  std::optional<std::string> date;       // default: now
  std::optional<std::string> nonce;      // default: fresh
  std::optional<std::string> signature;  // default: the right one
  std::vector<std::string> extraHeaders;
};

inline std::string CanonicalSignature(const std::string& key, const std::string& date,
                                      const std::string& nonce, const std::string& method,
                                      const std::string& target, const std::string& body) {
  // Each of the five lines ends in a newline, the last included. An empty body is not left out:
  // its line is the hash of zero bytes.
  const std::string text =
      date + "\n" + nonce + "\n" + method + "\n" + target + "\n" + base::Sha256Hex(body);
  const base::Digest256 mac = base::HmacSha256(key, text);
  return base::Base64Encode(base::ByteView(mac.data(), mac.size()));
}

inline HTTPReply SendHTTP(const HTTPEndpoint& to, const HTTPCall& call) {
  HTTPReply reply;
  CURL* curl = curl_easy_init();
  // Over a unix socket the host is not used for connecting, but a URL needs one and it becomes the
  // Host header.
  const std::string url =
      (to.unixSocket.empty() ? "http://" + to.host + ":" + std::to_string(to.port)
                             : std::string("http://localhost")) +
      call.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this curl would resolve "/../" and "/./" in the path, and the target sent would differ
  // from the one signed.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (!to.unixSocket.empty())
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, to.unixSocket.c_str());
  // A HEAD reply has no body. Setting only the method's name would leave curl waiting for the
  // bytes that Content-Length announces.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty()) {
    // curl keeps this pointer without copying, so `call` must outlive the transfer. The explicit
    // size lets a body with zero bytes go out whole. POSTFIELDS alone would mean POST, but the
    // custom method set above still names the verb.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  // A name with nothing after the colon removes the header. Otherwise curl may announce a large
  // body with "Expect: 100-continue" and wait before sending it.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (call.sign) {
    const base::Environment machine = base::Environment::System();
    const std::string date = call.date.value_or(base::FormatRFC3339Nano(machine.clock.Now()));
    const std::string nonce = call.nonce.value_or(*base::RandomHex(16, machine.random.Fill));
    // Signs the very date and nonce sent below; a second reading of the clock or a second random
    // draw would not match.
    const std::string sig = call.signature.value_or(
        CanonicalSignature(call.key, date, nonce, call.method, call.target, call.body));
    // curl_slist_append copies the text, so the temporary strings may go at once.
    headers = curl_slist_append(headers, ("VELK-Date: " + date).c_str());
    headers = curl_slist_append(headers, ("VELK-Nonce: " + nonce).c_str());
    headers = curl_slist_append(headers, ("Authorization: VELK-HMAC-SHA256 sig=" + sig).c_str());
  }
  // These are added after signing and are not covered by the signature.
  for (const std::string& h : call.extraHeaders) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. curl may deliver a body in several pieces, hence the append; returning fewer bytes than
  // were given would abort the transfer.
  auto onBody = +[](char* p, size_t size, size_t n, void* out) -> size_t {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  };
  auto onHeader = +[](char* p, size_t size, size_t n, void* out) -> size_t {
    std::string line(p, size * n);
    // curl passes one header line at a time. The status line and the closing blank line have no
    // colon and are skipped. Only the first colon splits, so a value such as "localhost:80" stays
    // whole.
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Bounds the whole transfer to 60 seconds, so a server that never answers fails the test and
  // does not hang it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // curl uses the header list during the transfer without copying it, so it can be freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace velk::testsupport
