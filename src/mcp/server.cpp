#include "mcp/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <iostream>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/json_secret.hpp"
#include "base/secret.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "brokerops/authorization_error.hpp"
#include "daemonclient/version.hpp"
#include "mcp/execute.hpp"
#include "mcp/tool_reply.hpp"
#include "mcp/tools.hpp"

namespace velk::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kToolError = -32000;

// Buffers up to this size come from the heap, not from mappings of their own.
constexpr int kMaxFromHeap = 32 << 20;
// Free memory at the top of the heap is given back to the system above this size.
constexpr int kKeepFree = 64 << 20;
// The pipe buffer asked for when replies go into a pipe: a reply may run to megabytes (a listing
// of thousands of references), and through a pipe's default 64 KiB the server and the client
// trade turns every 64 KiB, which costs several times the copying itself.
constexpr int kReplyPipeBytes = 1 << 20;

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2026-04-13"};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The raw text of the last top-level member of the object `text` whose name is `name` (letter
// case aside), or nullopt. `text` is a JSON object the decoder accepted.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  auto members = base::JsonMembers(text, base::SkipJsonSpace(text, 0));
  if (!members) return found;
  for (const base::JsonMemberSpan& m : *members) {
    auto key = base::Parse(text.substr(m.keyBegin, m.keyEnd - m.keyBegin));
    if (key && key->is_string() && equalFoldASCII(key->get<std::string>(), name)) {
      found = text.substr(m.valueBegin, m.valueEnd - m.valueBegin);
    }
  }
  return found;
}

// The value of the last member named `name` (letter case aside), or null.
const base::Json* member(const base::Json& obj, std::string_view name) {
  const base::Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

std::string errorObject(int code, std::string_view message, const base::Json* data) {
  std::string out =
      "{\"code\":" + std::to_string(code) + ",\"message\":" + base::EncodeString(message);
  if (data) out += ",\"data\":" + base::Encode(*data);
  return out + "}";
}

// One reply line: the id's text as the request wrote it, then the result or the error.
std::string replyLine(std::string_view rawID, std::string_view member, std::string_view body) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += rawID;
  out += ",\"";
  out += member;
  out += "\":";
  out += body;
  out += "}\n";
  return out;
}

std::string errorReply(std::string_view rawID, int code, std::string_view message,
                       const base::Json* data = nullptr) {
  return replyLine(rawID, "error", errorObject(code, message, data));
}

std::string negotiateProtocolVersion(const base::Json* params) {
  if (params && params->is_object()) {
    const base::Json* v = member(*params, "protocolVersion");
    if (v && v->is_string()) {
      const std::string& asked = v->get_ref<const std::string&>();
      for (std::string_view known : kProtocolVersions) {
        if (asked == known) return asked;
      }
    }
  }
  return std::string(kDefaultProtocolVersion);
}

std::string toolsList(const base::Environment& env) {
  std::string out = "{\"tools\":[";
  bool first = true;
  for (const Tool& tool : catalog(env)) {
    if (!first) out += ",";
    first = false;
    out += "{\"name\":" + base::EncodeString(tool.name) +
           ",\"description\":" + base::EncodeString(tool.description) +
           ",\"inputSchema\":" + base::Encode(tool.inputSchema) + "}";
  }
  return out + "]}";
}

std::string toolErrorReply(std::string_view rawID, const base::Error& err) {
  std::string message = err.message();
  const auto* denial = base::As<brokerops::AuthorizationError>(err);
  if (!denial) return errorReply(rawID, kToolError, message);
  const std::string hint = denial->MCPHint();
  base::Json data = base::Json::object();
  data["reason"] = denial->Reason;
  data["requirement"] = denial->Requirement;
  data["operation"] = denial->Operation;
  data["item_name"] = denial->ItemName;
  data["once_consumed"] = denial->OnceConsumed;
  data["grant_field"] = denial->GrantField();
  data["hint"] = hint;
  return errorReply(rawID, kToolError, message + "; " + hint, &data);
}

ReplyLine callReply(const base::Context& ctx, Connection& conn, std::string_view rawID,
                    const base::Json* params, CallStop* stop) {
  // Absent params, or params, a name or arguments of the wrong type, cannot be a tool call.
  if (!params || !(params->is_object() || params->is_null())) {
    return errorReply(rawID, kInvalidParams, "invalid tool call params");
  }
  std::string name;
  base::Json args = base::Json::object();
  if (params->is_object()) {
    const base::Json* n = member(*params, "name");
    const base::Json* a = member(*params, "arguments");
    if ((n && !n->is_string() && !n->is_null()) || (a && !a->is_object() && !a->is_null())) {
      return errorReply(rawID, kInvalidParams, "invalid tool call params");
    }
    if (n && n->is_string()) name = n->get<std::string>();
    if (a && a->is_object()) args = *a;
  }
  ToolResult out = callTool(ctx, &conn, name, args, stop);
  base::WipeStrings(args);  // the copy of the arguments may hold a value (the write tools')
  if (!out.error) {
    if (out.writeResult) {
      return ToolResultReply(rawID, out.writeResult, true, false);
    }
    if (out.result) return ToolResultLine(rawID, *out.result, false);
    return ToolResultLine(rawID, base::Json::object(), false);
  }
  if (name == "velk_check" && out.result) {
    return ToolResultLine(rawID, *out.result, true);
  }
  return toolErrorReply(rawID, out.error);
}

ReplyLine dispatch(const base::Context& ctx, Connection& conn, std::string_view rawID,
                   const std::string& method, const base::Json* params, CallStop* stop) {
  if (method == "initialize") {
    base::Json result = {
        {"protocolVersion", negotiateProtocolVersion(params)},
        {"capabilities", {{"tools", base::Json::object()}}},
        {"serverInfo", {{"name", "velk"}, {"version", daemonclient::VersionString(conn.env)}}}};
    return replyLine(rawID, "result", base::Encode(result));
  }
  if (method == "tools/list") return replyLine(rawID, "result", toolsList(conn.env));
  if (method == "tools/call") return callReply(ctx, conn, rawID, params, stop);
  // Either side may ping the other at any time; the answer is an empty result.
  if (method == "ping") return replyLine(rawID, "result", "{}");
  return errorReply(rawID, kMethodNotFound, "method not found");
}

// The reply to one decoded message, or "" for a notification.
ReplyLine handleMessage(const base::Context& ctx, Connection& conn, std::string_view text,
                        const base::Json& msg, CallStop* stop = nullptr) {
  if (msg.is_null()) return "";
  if (!msg.is_object()) return errorReply("null", kInvalidRequest, "invalid request");
  const base::Json* jsonrpc = member(msg, "jsonrpc");
  const base::Json* method = member(msg, "method");
  if ((jsonrpc && !jsonrpc->is_string() && !jsonrpc->is_null()) ||
      (method && !method->is_string() && !method->is_null())) {
    return errorReply("null", kInvalidRequest, "invalid request");
  }
  const base::Json* id = member(msg, "id");
  if (!id || id->is_null()) return "";
  auto rawID = rawMember(text, "id");
  std::string methodName = method && method->is_string() ? method->get<std::string>() : "";
  return dispatch(ctx, conn, rawID ? *rawID : "null", methodName, member(msg, "params"), stop);
}

// The id of a request that has one, or null.
const base::Json* requestID(const base::Json& msg) {
  if (!msg.is_object()) return nullptr;
  const base::Json* id = member(msg, "id");
  return id && !id->is_null() ? id : nullptr;
}

// The method of a message, or "".
std::string methodOf(const base::Json& msg) {
  if (!msg.is_object()) return "";
  const base::Json* method = member(msg, "method");
  return method && method->is_string() ? method->get<std::string>() : "";
}

// The request id a cancellation notice names, or null when `msg` is none.
const base::Json* cancelledRequest(const base::Json& msg) {
  if (requestID(msg) || methodOf(msg) != "notifications/cancelled") return nullptr;
  const base::Json* params = member(msg, "params");
  if (!params || !params->is_object()) return nullptr;
  const base::Json* id = member(*params, "requestId");
  return id && !id->is_null() ? id : nullptr;
}

// Whether `fd` is a pipe; one is asked for a larger buffer, and a refusal (the system's limit)
// keeps the pipe as it is.
bool widenReplyPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  (void)::fcntl(fd, F_SETPIPE_SZ, kReplyPipeBytes);
  return true;
}

// Where request bytes come from: a stream's buffer, or a descriptor read with read(2). The
// process's standard input is read through its descriptor, so that no copy of a request (which
// may carry a secret) stays behind in the C library's input buffer: each byte is wiped from this
// buffer as it is taken, and the buffer is wiped when dropped. Read errors end the input, as they
// do for a stream.
class ByteSource {
 public:
  explicit ByteSource(std::streambuf& buf) : buf_(&buf) {}
  // `stopFd` becoming readable ends the input as well.
  ByteSource(int fd, int stopFd) : fd_(fd), stopFd_(stopFd), chunk_(kChunkBytes) {}

  // The next byte, or end of file.
  int next() {
    if (buf_) return buf_->sbumpc();
    if (pos_ == end_) {
      pos_ = end_ = 0;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int ready = 0;
      do {
        ready = ::poll(fds, 2, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0 || fds[1].revents != 0) return std::char_traits<char>::eof();
      ssize_t n = 0;
      do {
        n = ::read(fd_, chunk_.data(), chunk_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return std::char_traits<char>::eof();
      end_ = static_cast<size_t>(n);
    }
    const unsigned char c = chunk_[pos_];
    chunk_[pos_++] = 0;
    return c;
  }

 private:
  static constexpr size_t kChunkBytes = 64 << 10;
  std::streambuf* buf_ = nullptr;
  int fd_ = -1, stopFd_ = -1;
  base::SecureBytes chunk_;
  size_t pos_ = 0, end_ = 0;
};

// Reads one line into `line` (without its newline). Gives false at the end of input with nothing
// read; `tooLong` is set when the line exceeded the message limit (the rest is discarded).
bool readLine(ByteSource& in, base::SecretString& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;
  while (true) {
    int c = in.next();
    if (c == std::char_traits<char>::eof()) return any;
    any = true;
    if (c == '\n') return true;
    if (line.size() >= kMaxMessageBytes) {
      tooLong = true;
      line.clear();
      continue;
    }
    if (!tooLong) line.push_back(static_cast<char>(c));
  }
}

// One message read and waiting for its turn: a ready reply (an error about unreadable input), or
// a decoded message with its text. The text and the message's strings are wiped when dropped:
// a message may carry a secret (the value of a write tool).
struct Inbound {
  std::string reply;
  base::SecretString text;
  base::Json msg;
  bool cancelled = false;  // the client cancelled it before its turn

  Inbound() = default;
  Inbound(Inbound&&) = default;
  Inbound& operator=(Inbound&&) = default;
  ~Inbound() { base::WipeStrings(msg); }

  static Inbound Reply(std::string reply) {
    Inbound m;
    m.reply = std::move(reply);
    return m;
  }
};

// A tool call in progress, on a thread of its own: when the client cancels it, the connection
// goes on with the next request at once and leaves the call to wind down (its child is
// interrupted, then killed; its files are removed as the run ends).
struct RunningCall {
  RunningCall(const base::Context& ctx, base::Json id) : id(std::move(id)), stop(ctx) {}
  base::Json id;
  CallStop stop;
  ReplyLine reply;
  bool done = false, cancelled = false;  // guarded by the inbox's mutex
  std::jthread thread;                   // last: joined before the rest is dropped
};

// What the reading thread hands to the serving thread, in the order read.
struct Inbox {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<Inbound> queue GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  // The process was told to stop: nothing more is started.
  bool stopping GUARDED_BY(mu) = false;
  RunningCall* running GUARDED_BY(mu) = nullptr;

  void push(Inbound m) {
    base::MutexLock lock(mu);
    queue.push_back(std::move(m));
    cv.notify_all();
  }
  void end() {
    base::MutexLock lock(mu);
    ended = true;
    cv.notify_all();
  }
  // The running call is stopped as a cancelled one, and no request waiting is started.
  void stop() {
    base::MutexLock lock(mu);
    stopping = true;
    if (running && !running->done) {
      running->cancelled = true;
      running->stop.Cancel();
    }
    cv.notify_all();
  }
  // The client cancelled request `id`: the running call is stopped, a waiting one dropped; an id
  // already answered, or never seen, is ignored. Either way it is never answered.
  void cancel(const base::Json& id) {
    base::MutexLock lock(mu);
    if (running && !running->done && running->id == id) {
      running->cancelled = true;
      running->stop.Cancel();
      cv.notify_all();
      return;
    }
    for (Inbound& m : queue) {
      const base::Json* queued = requestID(m.msg);
      if (queued && *queued == id) m.cancelled = true;
    }
  }
};

// Reads messages until the input ends (or `stop` becomes readable) into `inbox`; acts on
// cancellation notices at once.
void readMessages(ByteSource& source, Inbox& inbox) {
  base::SecretString line;  // a message may carry a secret (the value of a write tool)
  bool tooLong = false;
  while (readLine(source, line, tooLong)) {
    if (tooLong) {
      inbox.push(Inbound::Reply(
          errorReply("null", kInvalidRequest, "invalid request: message exceeds 8 MiB")));
      continue;
    }
    std::string_view rest = line.view();
    size_t i = base::SkipJsonSpace(rest, 0);
    while (i < rest.size()) {
      size_t end = base::JsonValueEnd(rest, i);
      std::string_view text = rest.substr(i, end - i);
      // A message must be valid UTF-8 text: bytes that are not could not even be written back.
      base::Result<base::Json> msg = base::Fail(base::NewError("invalid UTF-8"));
      if (base::ValidUTF8(text)) msg = base::Parse(text);
      if (!msg) {
        inbox.push(Inbound::Reply(errorReply("null", kParseError, "parse error")));
        break;
      }
      if (const base::Json* id = cancelledRequest(*msg)) {
        inbox.cancel(*id);
        base::WipeStrings(*msg);
      } else {
        Inbound m;
        m.text = base::SecretString(text);
        m.msg = std::move(*msg);
        inbox.push(std::move(m));
      }
      i = base::SkipJsonSpace(rest, end);
    }
    base::SecureWipe(line.data(), line.capacity());
    wipeStackBelow();  // what reading the line copied of it onto the stack
  }
  inbox.end();
}

}  // namespace

base::Error Serve(const base::Context& ctx, std::istream& in, std::ostream& out,
                  const base::Environment& env) {
  // Every tool call decrypts the vault into fresh memory and may answer with megabytes (a
  // listing of thousands of references): buffers that size come from the heap and the heap keeps
  // what they freed, so the next call reuses pages already touched instead of mapping new ones
  // (a first touch costs tens of microseconds a page on some virtual machines).
  (void)::mallopt(M_MMAP_THRESHOLD, kMaxFromHeap);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeepFree);
  // The connection's own audit key: the key one connection's calls install is theirs alone.
  base::Environment connectionEnv = env;
  connectionEnv.auditKey = std::make_shared<base::AuditKeySlot>();
  Connection conn(connectionEnv);
  return ServeConnection(ctx, in, out, conn);
}

base::Error ServeConnection(const base::Context& ctx, std::istream& in, std::ostream& out,
                            Connection& conn) {
  std::streambuf* buf = in.rdbuf();
  if (!buf) return {};
  // Standard input is read from its descriptor (see ByteSource); nothing reads std::cin before.
  // The pipe's write end stops the reading when the connection ends early.
  auto stopPipe = base::OpenPipe();
  if (!stopPipe) return stopPipe.error();
  std::optional<ByteSource> source;
  if (&in == &std::cin) {
    source.emplace(STDIN_FILENO, stopPipe->read.get());
  } else {
    source.emplace(*buf);
  }
  // Replies into a pipe on standard output go to its descriptor (see `ReplyLine::WriteTo`).
  bool replyPipe = false;
  if (&out == &std::cout) {
    replyPipe = widenReplyPipe(STDOUT_FILENO);
    // A client that goes away makes writing a reply fail, which ends the connection (and
    // closes the sessions it opened), instead of killing this process.
    (void)::signal(SIGPIPE, SIG_IGN);
  }
  auto [serveCtx, cancelCalls] = base::WithCancel(ctx);
  const base::CancelFunc cancelServe = cancelCalls;
  auto write = [&](const ReplyLine& reply) -> base::Error {
    if (reply.empty()) return {};
    if (replyPipe) {
      out.flush();  // nothing is left behind in the stream's buffer
      if (!out || reply.WriteTo(STDOUT_FILENO) != 0) {
        return base::NewError("write reply: {}", "output stream failed");
      }
      return {};
    }
    reply.ForEachPiece([&out](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    out.flush();
    if (!out) return base::NewError("write reply: {}", "output stream failed");
    return {};
  };

  Inbox inbox;
  // Serving this process's own standard streams, an interrupt, hang-up, quit or termination
  // signal ends the process as it would without this scope, but not before the running call's
  // child has been stopped (it leads a process group of its own, which the signal does not
  // reach), the sessions this connection opened are closed and the command that serves it has
  // cleaned up. A client that ends its server with SIGTERM need not close its input first.
  std::atomic<int> endedBy{0};
  std::optional<base::ForwardingInterrupts> forwarding;
  if (&in == &std::cin && &out == &std::cout) {
    forwarding.emplace([&](int sig) {
      if (sig == SIGTERM) cancelServe();  // the running call's daemon requests fail at once
      int none = 0;
      if (!endedBy.compare_exchange_strong(none, sig)) return;
      inbox.stop();
      (void)::write(stopPipe->write.get(), "x", 1);
    });
  }
  std::jthread reader([&] { readMessages(*source, inbox); });
  // Cancelled calls still winding down; all are over before the connection is.
  std::vector<std::unique_ptr<RunningCall>> leftBehind;
  base::Error failed;
  for (;;) {
    Inbound m;
    {
      base::UniqueLock lock(inbox.mu);
      inbox.cv.wait(lock, [&]() REQUIRES(inbox.mu) { return !inbox.queue.empty() || inbox.ended; });
      if (inbox.queue.empty() || inbox.stopping) break;
      m = std::move(inbox.queue.front());
      inbox.queue.pop_front();
    }
    std::erase_if(leftBehind, [&](const std::unique_ptr<RunningCall>& c) {
      base::MutexLock lock(inbox.mu);
      return c->done;
    });
    if (m.cancelled) continue;
    if (!m.reply.empty()) {
      if ((failed = write(ReplyLine(std::move(m.reply))))) break;
      continue;
    }
    const base::Json* id = requestID(m.msg);
    if (!id || methodOf(m.msg) != "tools/call") {
      if ((failed = write(handleMessage(serveCtx, conn, m.text.view(), m.msg)))) break;
      continue;
    }
    auto call = std::make_unique<RunningCall>(serveCtx, *id);
    RunningCall* c = call.get();
    {
      base::MutexLock lock(inbox.mu);
      inbox.running = c;
    }
    c->thread = std::jthread([&conn, &inbox, c, m = std::move(m)] {
      ReplyLine reply = handleMessage(c->stop.Context(), conn, m.text.view(), m.msg, &c->stop);
      wipeStackBelow();  // what handling the call copied of it onto this thread's stack
      base::MutexLock lock(inbox.mu);
      c->reply = std::move(reply);
      c->done = true;
      inbox.cv.notify_all();
    });
    bool cancelled = false;
    {
      base::UniqueLock lock(inbox.mu);
      inbox.cv.wait(lock, [&]() REQUIRES(inbox.mu) { return c->done || c->cancelled; });
      inbox.running = nullptr;
      cancelled = c->cancelled;
    }
    if (cancelled) {
      leftBehind.push_back(std::move(call));
      continue;
    }
    c->thread.join();
    if ((failed = write(c->reply))) break;
  }
  if (failed || endedBy.load() != 0) {
    // Nothing more can be answered: stop reading, and stop what still runs.
    (void)::write(stopPipe->write.get(), "x", 1);
    for (auto& c : leftBehind) c->stop.Cancel();
  }
  reader.join();
  leftBehind.clear();  // waits for every cancelled call to end
  conn.daemon->CloseSessions();
  forwarding.reset();  // the signals' previous dispositions are back
  // The process ends by the signal once the command around this connection has cleaned up too.
  if (const int sig = endedBy.load(); sig != 0) base::EndBySignalOnReturn(sig);
  return failed;
}

}  // namespace velk::mcp
