// The HTTP/1.1 server. Socket work runs asynchronously on a few Asio threads;
// each connection has its own task that runs the handlers, so a handler may block
// (a long stream, a slow store call) without holding up any other connection.
// A handler's blocking reads and writes are async operations it waits on.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/http/http.h"

namespace tarvo::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Waits, on the calling task, for one async operation started on the connection's strand.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t n = 0;

  void finish(error_code e, size_t got) {
    std::lock_guard g(m);
    ec = e;
    n = got;
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
};

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

struct Conn;

struct Server::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  ServerOptions opts;
  std::vector<std::jthread> ioThreads;

  base::Context root = base::Context::background();
  base::CancelFunc cancelRoot;

  std::mutex m;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<Conn>> finished;
  bool stopping = false;
  bool stopped = false;

  void accept();
  void reap();
  void connDone(const std::shared_ptr<Conn>& c);
};

struct Conn : std::enable_shared_from_this<Conn>, Request, ResponseWriter {
  Server::Impl& srv;
  beast::tcp_stream stream;  // its timers serve the idle and head reads only
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::jthread worker;

  // state of the current request
  std::mutex m;
  std::condition_variable cv;  // writes drained, or the socket broke
  bool idle = true;            // waiting for a request's head (shutdown may close it)
  std::atomic<bool> broken = false;  // the socket failed; no more requests
  bool active = false;               // a request is being served (cancel is set)
  bool bodyDone = false;
  bool tooLarge = false;
  bool sent100 = false;
  bool expect100 = false;
  uint64_t bodyRead = 0;
  uint64_t limit = 0;
  // The read kept open once a body is read: it notices the client going away and,
  // after the answer, becomes the wait for the next request.
  std::shared_ptr<Waiter> watch;
  net::steady_timer idleTimer;
  base::CancelFunc cancel;

  // Answer bytes queued for the socket, written in order by the strand, several
  // at once when the handler flushes faster than the socket takes them.
  std::deque<std::string> outq;  // strand only
  bool writing = false;          // strand only
  size_t pending = 0;            // under m
  static constexpr size_t kHighWater = 4 << 20;

  // response state
  Headers respHeader;
  int status = 0;
  bool headSent = false;
  bool chunked = false;
  bool noBody = false;
  bool keepAlive = true;
  std::string out;

  Conn(Server::Impl& s, tcp::socket sock) : srv(s), stream(std::move(sock)), idleTimer(stream.get_executor()) {}

  template <class Init>
  std::pair<error_code, size_t> await(Init init) {
    auto w = std::make_shared<Waiter>();
    net::post(stream.get_executor(), [w, init = std::move(init)]() mutable {
      init([w](error_code ec, size_t n) { w->finish(ec, n); });
    });
    w->wait();
    return {w->ec, w->n};
  }

  void closeSocket() {
    net::post(stream.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.socket().close(ec);
    });
  }

  void markBroken() {
    broken = true;
    std::lock_guard g(m);
    cv.notify_all();
  }

  void run();
  bool serveOne();
  bool nextRequestBytes();
  void startWatch();
  base::Status sendRaw(std::string data);
  void enqueue(std::string data);
  void writeMore();
  base::Status drain(size_t upTo);
  std::string head(std::optional<size_t> length);
  void finishResponse();
  void appendOut(std::string& wire);

  // Request
  base::Result<size_t> read(char* b, size_t n) override;
  // ResponseWriter
  Headers& header() override { return respHeader; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  base::Status write(std::string_view data) override;
  base::Status flush() override;
  bool headerWritten() const override { return headSent; }
};

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto t = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) {
        std::lock_guard g(m);
        if (!stopping) accept();
      });
      return;
    }
    reap();
    std::lock_guard g(m);
    if (stopping) {
      error_code ignored;
      sock.close(ignored);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    conns.push_back(c);
    c->worker = std::jthread([c] { c->run(); });
    accept();
  });
}

void Server::Impl::reap() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard g(m);
    done.swap(finished);
  }
  for (auto& c : done) {
    if (c->worker.joinable()) c->worker.join();
  }
}

void Server::Impl::connDone(const std::shared_ptr<Conn>& c) {
  std::lock_guard g(m);
  conns.remove(c);
  finished.push_back(c);
  cv.notify_all();
}

void Conn::run() {
  {
    error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remoteAddr = endpointText(ep);
  }
  while (serveOne()) {
  }
  // Whatever is still queued goes out before the close.
  (void)drain(0);
  if (watch) {
    closeSocket();
    watch->wait();
  }
  await([this](auto done) {
    error_code e;
    idleTimer.cancel();
    stream.socket().shutdown(tcp::socket::shutdown_both, e);
    stream.socket().close(e);
    done(e, 0);
  });
  srv.connDone(shared_from_this());
}

// Waits for the first bytes of the next request; false when the connection is done.
bool Conn::nextRequestBytes() {
  if (watch) {
    // The last request's watching read is already waiting; bound it by the idle time.
    auto w = watch;
    net::post(stream.get_executor(), [self = shared_from_this(), w] {
      {
        std::lock_guard g(w->m);
        if (w->done) return;
      }
      self->idleTimer.expires_after(self->srv.opts.idleTimeout);
      self->idleTimer.async_wait([self](error_code ec) {
        if (ec) return;
        error_code ignored;
        self->stream.socket().cancel(ignored);
      });
    });
    w->wait();
    watch.reset();
    net::post(stream.get_executor(), [self = shared_from_this()] { self->idleTimer.cancel(); });
    if (w->ec) return false;
    if (buf.size() > 0) return true;
  }
  if (buf.size() > 0) return true;
  auto [ec, n] = await([this](auto done) {
    stream.expires_after(srv.opts.idleTimeout);
    stream.async_read_some(buf.prepare(16384), [this, done](error_code e, size_t got) {
      buf.commit(got);
      done(e, got);
    });
  });
  return !ec;
}

bool Conn::serveOne() {
  {
    std::lock_guard g(m);
    idle = true;
    {
      std::lock_guard sg(srv.m);
      if (srv.stopping) return false;
    }
  }
  if (!nextRequestBytes() || broken) return false;
  {
    std::lock_guard g(m);
    idle = false;
  }
  parser.emplace();
  parser->body_limit(boost::none);
  parser->header_limit(1 << 20);
  // Most heads arrive whole in the first read: parse them here, without a trip to the strand.
  error_code hec;
  if (buf.size() > 0) {
    size_t used = parser->put(buf.data(), hec);
    buf.consume(used);
    if (hec == bhttp::error::need_more) hec = {};
  }
  if (!hec && !parser->is_header_done()) {
    auto [ec, n] = await([this](auto done) {
      stream.expires_after(srv.opts.headerTimeout);
      bhttp::async_read_header(stream, buf, *parser, done);
    });
    hec = ec;
  }
  if (hec) {
    if (hec != beast::error::timeout && hec != net::error::eof && hec != net::error::operation_aborted &&
        hec != net::error::connection_reset) {
      (void)sendRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: 16\r\n\r\n400 Bad Request\n");
    }
    return false;
  }

  // Fill in the request.
  auto& msg = parser->get();
  method = std::string(msg.method_string());
  target = std::string(msg.target());
  if (auto q = target.find('?'); q != std::string::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  } else {
    path = target;
    query.clear();
  }
  proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  Request::header = Headers();
  for (const auto& f : msg) Request::header.add(f.name_string(), f.value());
  contentLength.reset();
  if (auto cl = parser->content_length()) contentLength = *cl;
  keepAlive = msg.keep_alive();
  expect100 = equalFold(Request::header.get("Expect"), "100-continue");
  sent100 = false;
  bodyRead = 0;
  tooLarge = false;
  bodyDone = parser->is_done();
  limit = srv.opts.routeBodyLimit ? srv.opts.routeBodyLimit(method, path) : srv.opts.bodyLimit;

  respHeader = Headers();
  status = 0;
  headSent = false;
  chunked = false;
  noBody = method == "HEAD";
  out.clear();

  auto [ctx, cancelFn] = base::Context::withCancel(srv.root);
  ctx_ = ctx;
  cancel = cancelFn;
  active = true;
  if (bodyDone) startWatch();

  // A handler that throws after its head went out leaves its answer unfinished:
  // what it flushed is still sent, then the connection closes without the end.
  bool abandoned = false;
  try {
    srv.handler(*this, *this);
  } catch (const std::exception&) {
    if (!headSent) {
      respHeader = Headers();
      status = 0;
      out.clear();
      error(*this, "Internal Server Error", 500);
    } else {
      abandoned = true;
      keepAlive = false;
    }
  }
  if (!bodyDone) keepAlive = false;  // an unread body would be taken for the next request
  if (!broken && !abandoned) finishResponse();
  (void)drain(0);
  cancel();
  ctx_ = base::Context::background();
  active = false;
  cancel = {};
  std::lock_guard sg(srv.m);
  return keepAlive && !broken && !srv.stopping;
}

// A read kept open once the body is read: it fails when the client goes away,
// which ends the request's context at once.
void Conn::startWatch() {
  if (watch || broken) return;
  auto w = std::make_shared<Waiter>();
  watch = w;
  net::post(stream.get_executor(), [self = shared_from_this(), w, end = cancel] {
    self->stream.socket().async_read_some(self->buf.prepare(16384), [self, w, end](error_code ec, size_t n) {
      self->buf.commit(n);
      if (ec) {
        self->markBroken();
        end();
      }
      w->finish(ec, n);
    });
  });
}

base::Result<size_t> Conn::read(char* b, size_t n) {
  if (tooLarge) return base::fail("http: request body too large");
  if (bodyDone || n == 0) return size_t{0};
  if (contentLength && *contentLength > limit) {
    tooLarge = true;
    keepAlive = false;
    return base::fail("http: request body too large");
  }
  if (broken) return base::fail("http: connection closed");
  if (expect100 && !sent100) {
    sent100 = true;
    TARVO_TRY(sendRaw("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  for (;;) {
    auto& body = parser->get().body();
    body.data = b;
    body.size = n;
    body.more = true;
    error_code ec;
    // What is already buffered first; the socket only when that runs out.
    while (buf.size() > 0 && body.size > 0 && !parser->is_done()) {
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && n - body.size == 0 && !parser->is_done()) {
      auto r = await([this](auto done) { bhttp::async_read_some(stream.socket(), buf, *parser, done); });
      ec = r.first;
      if (ec == bhttp::error::need_buffer) ec = {};
    }
    size_t filled = n - parser->get().body().size;
    if (ec) {
      markBroken();
      cancel();
      return base::failf("http: reading the body: {}", ec.message());
    }
    if (parser->is_done()) bodyDone = true;
    bodyRead += filled;
    if (bodyRead > limit) {
      tooLarge = true;
      keepAlive = false;
      return base::fail("http: request body too large");
    }
    if (bodyDone) startWatch();
    if (filled > 0 || bodyDone) return filled;
  }
}

base::Status Conn::sendRaw(std::string data) {
  enqueue(std::move(data));
  return drain(0);
}

void Conn::enqueue(std::string data) {
  if (data.empty()) return;
  {
    std::lock_guard g(m);
    pending += data.size();
  }
  net::post(stream.get_executor(), [self = shared_from_this(), d = std::move(data)]() mutable {
    self->outq.push_back(std::move(d));
    if (!self->writing) self->writeMore();
  });
}

// On the strand: writes everything queued so far in one go.
void Conn::writeMore() {
  if (outq.empty() || broken) {
    writing = false;
    if (broken) {
      size_t dropped = 0;
      for (auto& s : outq) dropped += s.size();
      outq.clear();
      std::lock_guard g(m);
      pending -= dropped;
      cv.notify_all();
    }
    return;
  }
  writing = true;
  std::vector<net::const_buffer> bufs;
  size_t count = std::min<size_t>(outq.size(), 64);
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    bufs.emplace_back(net::buffer(outq[i]));
    bytes += outq[i].size();
  }
  net::async_write(stream.socket(), bufs, [self = shared_from_this(), count, bytes](error_code ec, size_t) {
    for (size_t i = 0; i < count; ++i) self->outq.pop_front();
    if (ec) {
      self->broken = true;
      // The handler is still serving: its task waits for this write before it resets cancel.
      if (self->active) self->cancel();
    }
    {
      std::lock_guard g(self->m);
      self->pending -= bytes;
      self->cv.notify_all();
    }
    self->writeMore();
  });
}

// Waits until at most upTo bytes are still queued (0: all written).
base::Status Conn::drain(size_t upTo) {
  std::unique_lock l(m);
  cv.wait(l, [&] { return pending <= upTo || broken; });
  if (broken) return base::fail("http: connection closed");
  return base::ok();
}

std::string Conn::head(std::optional<size_t> length) {
  if (status == 0) status = 200;
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  bool hasType = false;
  for (const auto& [k, v] : respHeader) {
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
    if (equalFold(k, "Content-Type")) hasType = true;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodyless) {
    if (!hasType && (length.value_or(1) > 0)) h += "Content-Type: application/octet-stream\r\n";
    if (length) {
      h += fmt::format("Content-Length: {}\r\n", *length);
    } else if (auto cl = respHeader.get("Content-Length"); !cl.empty()) {
      h += fmt::format("Content-Length: {}\r\n", cl);
    } else {
      chunked = true;
      h += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (bodyless) noBody = true;
  bool stopping;
  {
    std::lock_guard g(srv.m);
    stopping = srv.stopping;
  }
  if (!keepAlive || stopping) {
    keepAlive = false;
    h += "Connection: close\r\n";
  }
  h += "\r\n";
  return h;
}

base::Status Conn::write(std::string_view data) {
  if (broken) return base::fail("http: connection closed");
  if (noBody && headSent) return base::ok();
  out.append(data);
  if (out.size() >= 64 * 1024) return flush();
  return base::ok();
}

// Moves what the handler wrote onto wire, framed as a chunk when chunked.
void Conn::appendOut(std::string& wire) {
  if (!out.empty() && !noBody) {
    if (chunked) wire += fmt::format("{:x}\r\n", out.size());
    wire += out;
    if (chunked) wire += "\r\n";
  }
  out.clear();
}

// Hands the bytes to the socket at once; waits only while a slow client lets
// too much pile up.
base::Status Conn::flush() {
  if (broken) return base::fail("http: connection closed");
  std::string wire;
  if (!headSent) {
    wire = head(std::nullopt);
    headSent = true;
  }
  appendOut(wire);
  enqueue(std::move(wire));
  return drain(kHighWater);
}

void Conn::finishResponse() {
  std::string wire;
  if (!headSent) {
    wire = head(out.size());
    headSent = true;
    if (!noBody) wire += out;
  } else {
    appendOut(wire);
    if (chunked) wire += "0\r\n\r\n";
  }
  out.clear();
  enqueue(std::move(wire));
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view addr, Handler h, ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(h);
  impl->opts = opts;
  std::string host(addr);
  std::string portText = "0";
  if (auto c = host.rfind(':'); c != std::string::npos) {
    portText = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint16_t port = 0;
  {
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size()) {
      return base::failf("http: listen {}: bad port", addr);
    }
  }
  error_code ec;
  net::ip::address ip;
  if (host.empty()) {
    ip = net::ip::address_v6::any();
  } else if (host == "localhost") {
    ip = net::ip::address_v4::loopback();
  } else {
    ip = net::ip::make_address(host, ec);
    if (ec) return base::failf("http: listen {}: {}", addr, ec.message());
  }
  tcp::endpoint ep(ip, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec && ip.is_v6()) impl->acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::failf("http: listen {}: {}", addr, ec.message());

  auto [root, cancel] = base::Context::withCancel(base::Context::background());
  impl->root = root;
  impl->cancelRoot = cancel;
  impl->work.emplace(impl->ioc.get_executor());
  impl->accept();
  int n = std::max(1, opts.ioThreads);
  for (int i = 0; i < n; ++i) {
    impl->ioThreads.emplace_back([io = &impl->ioc] { io->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view addr, const Mux& mux, ServerOptions opts) {
  opts.routeBodyLimit = [&mux](std::string_view m, std::string_view p) { return mux.bodyLimit(m, p); };
  return listen(addr, mux.handler(), std::move(opts));
}

uint16_t Server::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Server::address() const { return fmt::format("127.0.0.1:{}", port()); }

void Server::shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard g(s.m);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
  }
  net::post(s.acceptor.get_executor(), [&s] {
    error_code ec;
    s.acceptor.close(ec);
  });
  // End every open request's context: streams finish, handlers return.
  s.cancelRoot();
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard g(s.m);
    open.assign(s.conns.begin(), s.conns.end());
  }
  for (auto& c : open) {
    std::lock_guard g(c->m);
    if (c->idle) c->closeSocket();
  }
  {
    std::unique_lock l(s.m);
    s.cv.wait_for(l, s.opts.shutdownTimeout, [&] { return s.conns.empty(); });
    open.assign(s.conns.begin(), s.conns.end());
  }
  // What is still open after the grace period is closed under its handler.
  for (auto& c : open) c->closeSocket();
  {
    std::unique_lock l(s.m);
    s.cv.wait(l, [&] { return s.conns.empty(); });
  }
  s.reap();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.join();
  s.ioThreads.clear();
}

}  // namespace tarvo::http
