// Our HTTP server and client. The server speaks HTTP/1.1 with keep-alive and
// plain-text HTTP/2 (prior knowledge or "Upgrade: h2c") on the same port, reads
// request bodies as a stream and streams responses (flushed on demand).
// The client sends one request and reads its answer as a stream. Beast, Asio and
// curl stay inside server.cpp, h2.cpp, client.cpp and ftps.cpp: nothing here pulls them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::http {

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under name, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every value under name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool equalFold(std::string_view a, std::string_view b);
// What in a header's name or value would end the line early and start another
// header or request ("a carriage return", "a line feed", "a NUL"); nothing when it
// may go out. The client refuses such a header before sending anything; a setting
// that ends up in a header is refused with it when it is set.
std::optional<std::string_view> headerBreak(std::string_view text);
// A key that goes out as a header, refused when it is set if it holds a line break
// (InvalidArgument "the key holds a line feed: give WHOSE as one line").
base::Status keyOnOneLine(std::string_view key, std::string_view whose);
// The cause of the client's refusal of such a header (InvalidArgument): the request
// itself is wrong, nothing was sent, and asking again cannot help.
inline const base::Error ErrHeaderBreak = base::Error::sentinel("http: a header holds a line break");
// A query value as a form encodes it (space as "+").
std::string queryEscape(std::string_view s);

// The standard reason phrase ("Not Found"); empty for an unknown status.
std::string_view statusText(int status);

// ---- Server ----

// One received request. The body is read as a stream; ctx() ends when the client
// goes away, when the server shuts down, or when the handler returns.
class Request {
 public:
  virtual ~Request() = default;

  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after "?", without it
  std::string proto = "HTTP/1.1";
  std::string remoteAddr;  // "ip:port"
  Headers header;
  std::optional<uint64_t> contentLength;

  const base::Context& ctx() const { return ctx_; }

  // Reads up to n bytes of the body; 0 at its end. Fails when the body is
  // larger than the route's limit, the client goes away or the read times out.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  // The whole body, failing when it is larger than limit.
  base::Result<std::string> readAll(size_t limit);

 protected:
  base::Context ctx_ = base::Context::background();
};

// The rest of an answer that goes on after its handler has returned (a stream
// that waits for events holds no thread meanwhile). Safe from any thread;
// nothing here waits. Dropping the last reference finishes the answer.
class LateWriter {
 public:
  virtual ~LateWriter() = default;
  // Queues data to go out now. Fails once the client has gone or the answer has ended.
  virtual base::Status write(std::string_view data) = 0;
  // More than a few MiB wait for a client that reads slowly: a writer that can
  // hold back should, until whenRoom's callback runs.
  virtual bool backlogged() const = 0;
  // Runs fn once, on any thread, when the backlog is gone or the client has
  // gone (at once when that is so already). A later call replaces an earlier fn.
  virtual void whenRoom(std::function<void()> fn) = 0;
  // Bytes written and not yet taken by the client (nor by its flow control).
  virtual size_t queued() const = 0;
  // As whenRoom, once at most below bytes are queued.
  virtual void whenBelow(size_t below, std::function<void()> fn) = 0;
  // Runs fn once, on any thread, when the client has shut its sending side and only
  // a write can tell whether it has gone or still reads (HTTP/1.1; HTTP/2 asks its
  // client itself, so never there). An answer that writes seldom should write what
  // keeps it alive now: a gone client is then seen within a second.
  virtual void whenReadEnded(std::function<void()> fn) = 0;
  // Ends the answer; the trailer goes out over HTTP/2. The request's context
  // ends with it. Only the first call counts.
  virtual void finish(Headers trailer = {}) = 0;
  // Ends the answer short, so that no client takes it for whole: over HTTP/1.1 the
  // connection closes without the answer's end, over HTTP/2 the stream is reset.
  // Counts as finish does.
  virtual void cut() = 0;
};

// Where a handler writes its answer. Nothing is sent before the first flush()
// or until the handler returns; after a flush the answer is chunked, unless the
// handler set a Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The status; 200 when never called. Only the first call counts.
  virtual void writeHeader(int status) = 0;
  virtual base::Status write(std::string_view data) = 0;
  // Sends the head and all written bytes now.
  virtual base::Status flush() = 0;
  virtual bool headerWritten() const = 0;
  // Fields sent after the body, over HTTP/2 (gRPC's status goes there); an
  // HTTP/1.1 answer leaves them out.
  virtual Headers& trailer() { return trailer_; }
  // Hands the answer over to be ended later: the head and what was written go
  // out now, and when the handler returns the answer stays open, with the
  // request's context, until the LateWriter finishes it. Nothing may be written
  // here afterwards. nullptr when this writer cannot (then the handler answers in place).
  virtual std::shared_ptr<LateWriter> detach() { return nullptr; }

 protected:
  Headers trailer_;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Answers with the bytes read from read (0 at their end) as the client takes them:
// the handler returns at once, no thread waits on a slow client, and only a small
// chunk at a time is held in memory. Reads run on the request threads (they may touch
// a disk). The head goes out first, as set (with the Content-Length when known). A
// failed read, or the end of ctx (the request's), cuts the answer (LateWriter::cut).
void sendBody(const base::Context& ctx, ResponseWriter& w, std::function<base::Result<size_t>(char*, size_t)> read);

// Writes the standard 404 answer: "404 page not found" and a line end.
void notFound(ResponseWriter& w);
// Writes a plain-text error answer with a line end (nosniff, no cache).
void error(ResponseWriter& w, std::string_view text, int status);

// Routes by path: a pattern ending in "/" matches every path under it, any other
// pattern only itself; the longest pattern wins. An optional method ("PUT /blobs/")
// restricts a route. Each route has its own body limit.
class Mux {
 public:
  static constexpr uint64_t kDefaultBodyLimit = 32ull << 20;

  void handle(std::string pattern, Handler h, uint64_t bodyLimit = kDefaultBodyLimit);
  // Answers every request that no route takes (the standard 404 when unset).
  void unknown(Handler h);
  void serve(Request& r, ResponseWriter& w) const;
  // The body limit of the route that r goes to (the default for none).
  uint64_t bodyLimit(std::string_view method, std::string_view path) const;
  // Marks a path (exact, a procedure's) whose handler answers from what it holds
  // and never waits on another request, a stream or a client: it may run on the
  // I/O thread that read it. Every other handler runs on the request threads.
  void runInline(std::string_view path);
  bool inlineOk(std::string_view path) const;
  // As a Handler (the Mux must outlive it).
  Handler handler() const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::string path;
    Handler h;
    uint64_t bodyLimit;
  };
  const Route* find(std::string_view method, std::string_view path, bool* methodMismatch) const;
  std::vector<Route> routes_;
  std::set<std::string, std::less<>> inline_;
  Handler unknown_;
};

// The limits below keep every connection moving: a client that stops sending or
// stops reading is closed, whatever the protocol, and no thread waits on it.
// One I/O thread for each core the process may run on, at least 1 and at most
// 4, and one more, which stays free for socket work while the others run quick
// handlers.
int defaultIoThreads();

struct ServerOptions {
  // Reading a request's head may take at most this long (HTTP/2: a header block).
  std::chrono::milliseconds headerTimeout{10'000};
  // An idle kept-alive connection (HTTP/2: one with no open stream) is closed after this long.
  std::chrono::milliseconds idleTimeout{120'000};
  // A request body must keep coming: it fails after this long without enough
  // bytes; bytes buy time at bodyMinRate (bytes a second), never more than this
  // ahead. Only time spent waiting for the client counts.
  std::chrono::milliseconds bodyIdleTimeout{30'000};
  uint64_t bodyMinRate = 4096;
  // An answer must keep leaving the same way: a client that takes none of it for
  // writeTimeout, or takes it slower than writeMinRate, is closed (over HTTP/2 its
  // stream is reset; a connection that takes no frames at all is closed).
  std::chrono::milliseconds writeTimeout{30'000};
  uint64_t writeMinRate = 4096;
  // A request's body is read before its handler runs (no thread waits for it), up
  // to the route's limit and at most readAhead; a longer body is read by the
  // handler itself. Bodies read ahead take at most readAheadBudget of memory for
  // the whole server (past it handlers start with what has come).
  uint64_t readAhead = 16ull << 20;
  uint64_t readAheadBudget = 256ull << 20;
  // HTTP/2: handlers one connection may run at once; its other streams wait their
  // turn without a thread.
  int streamHandlers = 16;
  // Answers waiting for a client that does not take them (a window left shut, a
  // socket never read) hold memory: past unsentPerConnection bytes of a
  // connection's answers untaken, its other streams wait their turn; past
  // unsentBudget for the whole server, a connection runs one handler at a time,
  // once its client has taken all it was answered. (HTTP/1.1 reads the next
  // request only once the last answer is taken.) Handlers already running finish.
  uint64_t unsentPerConnection = 4ull << 20;
  uint64_t unsentBudget = 64ull << 20;
  // Open connections at most (fewer when the process may not open that many
  // descriptors). A new connection beyond it closes the one that has waited
  // longest on its client (an idle keep-alive, a stalled head or body, an answer
  // the client does not read, an HTTP/2 connection none of whose streams runs a
  // handler); when every connection is busy in a handler, it gets 503 and a close.
  int maxConnections = 1024;
  // Shutdown gives open requests this long, then closes what is left.
  std::chrono::milliseconds shutdownTimeout{5'000};
  // The body limit when no route says otherwise (see bodyLimit).
  uint64_t bodyLimit = Mux::kDefaultBodyLimit;
  // Per request: the body limit (from the route); unset uses bodyLimit.
  std::function<uint64_t(std::string_view method, std::string_view path)> routeBodyLimit;
  // Per request: whether its handler may run on the I/O thread that read it (see
  // Mux::runInline); unset, every handler runs on the request threads.
  std::function<bool(std::string_view path)> routeInline;
  // Threads that run the socket work, and the quick handlers whose requests are
  // whole (on all but one of them; with one, none run there).
  int ioThreads = defaultIoThreads();
};

class Server {
 public:
  // Listens on addr ("127.0.0.1:0", ":8080") and serves h until shutdown.
  static base::Result<std::unique_ptr<Server>> listen(std::string_view addr, Handler h,
                                                      ServerOptions opts = {});
  // Serves mux, taking each route's body limit from it.
  static base::Result<std::unique_ptr<Server>> listen(std::string_view addr, const Mux& mux,
                                                      ServerOptions opts = {});
  ~Server();

  uint16_t port() const;
  // "127.0.0.1:port"
  std::string address() const;

  // Stops accepting, ends every open request's context, waits for handlers to
  // return (at most the shutdown timeout), then closes every connection.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs f on the threads that run the server's requests: for work at a detached
// answer's end that may wait (store work), which must not hold the few threads
// that detached answers share. With no server running, f runs on the caller.
void runOnRequestThreads(std::function<void()> f);
// Runs f soon on one of the few threads that detached answers share; f must not
// block. With no server running, f runs on the caller.
void runOnLateThreads(std::function<void()> f);
// How many request threads run something now.
int requestThreadsBusy();

// ---- Client ----

struct ClientOptions {
  // The whole call, from sending to the last byte read; zero for none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30'000};
  // Redirects are not followed unless asked; "Authorization" never goes to another host.
  bool followRedirects = false;
  int maxRedirects = 10;
  // Asked before each new connection with the resolved address; an error refuses it.
  std::function<base::Status(std::string_view ip, uint16_t port)> dialCheck;
  // HTTPS: trust the certificates in this PEM file in place of the system's (tests).
  std::string caFile;
};

// A request body pulled in pieces as it goes out, so that only a piece of it is
// held at a time: exactly size bytes, from read (up to n at a time, at least one
// until size is reached). A read that fails, or gives nothing before size, ends
// the request; its error is the cause of the send's or the answer's failure. Not
// read again from the start: a redirect that would send it twice fails.
struct BodySource {
  uint64_t size = 0;
  std::function<base::Result<size_t>(char* buf, size_t n)> read;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
  // Sent in place of body when set.
  std::optional<BodySource> source;
  // Per call, overriding the client's (zero keeps the client's).
  std::chrono::milliseconds timeout{0};
};

// An answer whose body is read as a stream. Reading stops with the context's
// error when the call's context ends.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  Headers header;
  std::string effectiveUrl;
  // Up to n bytes; 0 at the end of the body.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  base::Result<std::string> readAll(size_t limit = SIZE_MAX);
  // At most limit bytes of the body, the rest left unread; a failed read ends it.
  // For answers read only to be shown or decoded.
  std::string readPrefix(size_t limit);
};

// Anything that sends one HTTP request and returns its answer: our Client, or a
// wrapper around one (a transport that renames failures, for example).
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Result<std::unique_ptr<ClientResponse>> send(const base::Context& ctx, ClientRequest req) = 0;
};

class Client : public Sender {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return opts_; }

  // Sends req and returns once the answer's head has arrived. Failures to connect,
  // refused dials and timeouts are errors; any HTTP status is an answer. A header
  // with a headerBreak is refused, naming the header, before anything is sent.
  base::Result<std::unique_ptr<ClientResponse>> send(const base::Context& ctx, ClientRequest req) override;

  struct Shared;

 private:
  ClientOptions opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo::http
