// The HTTP/1.1 server (and the door to HTTP/2). Socket work runs asynchronously
// on a few Asio threads. A connection holds no thread while it waits for a
// request: when bytes come, its request runs on a thread of the request pool,
// where a handler may block (a long stream, a slow store call) without holding
// up any other connection. A handler's blocking reads and writes are async
// operations it waits on.
//
// Outside input never ends the process: Beast's parser runs only on the
// connection's task, inside a catch (it throws on a field over 64 KiB), and a
// malformed head or body is answered 400 (431 for an oversized head) and closed.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/http/h2.h"
#include "internal/http/http.h"
#include "internal/http/pool.h"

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

  // Run once done, in place of a wait (set under m while not done).
  std::function<void()> then;

  void finish(error_code e, size_t got) {
    std::function<void()> next;
    {
      std::lock_guard g(m);
      ec = e;
      n = got;
      done = true;
      cv.notify_all();
      next = std::move(then);
    }
    if (next) next();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
};

// A head larger than this is refused with 431. It also keeps every single field
// below the 65,533 bytes where Beast's field store throws.
constexpr uint32_t kHeaderLimit = 64 * 1024 - 1024;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string plainAnswer(int status) {
  std::string text = fmt::format("{} {}\n", status, statusText(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, statusText(status), text.size(), text);
}

// The connection cap, lowered to what the descriptor limit leaves room for
// (the store, files and printers need descriptors too).
size_t connectionCap(int wanted) {
  size_t cap = static_cast<size_t>(std::max(1, wanted));
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t room = rl.rlim_cur > 256 ? static_cast<size_t>(rl.rlim_cur) - 128 : static_cast<size_t>(rl.rlim_cur) / 2;
    cap = std::min(cap, std::max<size_t>(room, 1));
  }
  return cap;
}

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
  size_t evicting = 0;  // connections in conns already told to close
  int tasks = 0;        // connection tasks queued or running on the pool
  size_t cap = 1024;
  std::vector<std::shared_ptr<Conn>> finished;
  bool stopping = false;
  bool stopped = false;
  LateWriters late;

  void accept();
  bool makeRoom();
  void refuse(tcp::socket sock);
  void reap();
  void connDone(const std::shared_ptr<Conn>& c);
};

struct Conn : std::enable_shared_from_this<Conn>, Request, ResponseWriter {
  Server::Impl& srv;
  beast::tcp_stream stream;  // its timer bounds each read from the client (idle, head, body)
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;

  // state of the current request
  std::mutex m;
  std::condition_variable cv;  // writes drained, or the socket broke
  bool idle = true;            // waiting for a request's head (shutdown may close it)
  std::atomic<bool> broken = false;  // the socket failed; no more requests
  bool active = false;               // a request is being served (cancel is set)
  // When the connection began waiting for bytes from its client (0: it is not);
  // the longest waiter is closed first when the cap is reached.
  std::atomic<int64_t> waitingSince = 0;
  bool evicted = false;  // under srv.m
  // The request's framing is broken (a bad chunk, a huge trailer): the answer is
  // this status, whatever the handler said, and the connection closes.
  int refusal = 0;
  // After a refusal, what the client still sends is read and dropped for a
  // moment before the close, so that the close does not reset the answer away.
  bool linger = false;
  bool firstRequest = true;
  bool handedOff = false;  // an HTTP/2 session has the connection
  // A detached answer (see LateWriter): the handler has handed it over; parked
  // once the handler has returned while the answer is still open. Under lateM.
  std::mutex lateM;
  bool detachedNow = false;
  bool parked = false;
  bool lateEnded = false;
  uint64_t lateGen = 0;  // which detached answer is open: an old writer touches no newer one
  std::function<void()> roomFn;  // under m: run once the backlog is gone
  // Set while the connection speaks HTTP/2: sends its GOAWAY (under m).
  std::function<void()> h2stop;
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

  // A new connection waits for its client's first bytes from the start.
  Conn(Server::Impl& s, tcp::socket sock)
      : srv(s), stream(std::move(sock)), waitingSince(nowNs()), idleTimer(stream.get_executor()) {}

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
    {
      std::lock_guard g(m);
      cv.notify_all();
    }
    roomMaybe();
    endParked();
  }

  // The client has gone: a parked answer is over (its writer's later calls fail).
  void endParked() {
    uint64_t gen = 0;
    {
      std::lock_guard g(lateM);
      if (!parked || lateEnded) return;
      gen = lateGen;
    }
    lateFinish(gen);
  }

  enum class Next { Resume, Finish, AfterLate };
  void start();
  void dispatch(bool ok, Next what = Next::Resume);
  void resume(bool ok);
  void step(bool ok);
  bool afterRequest(bool keep);
  bool endRequest(bool abandoned);
  void afterLate();
  base::Status lateWrite(uint64_t gen, std::string_view data);
  bool lateBacklogged();
  void lateWhenRoom(std::function<void()> fn);
  void lateFinish(uint64_t gen);
  void roomMaybe();
  int waitNext();
  void finish();
  bool serveOne();
  int readHead();
  bool prefaceAhead();
  std::optional<h2::Upgraded> upgradeRequest();
  void serveH2(std::optional<h2::Upgraded> up);
  int checkFraming();
  std::pair<error_code, size_t> readMore(std::chrono::milliseconds timeout);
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
  std::shared_ptr<LateWriter> detach() override;
};

// The connection's answer after its handler has returned.
struct ConnLate final : LateWriter {
  ConnLate(std::shared_ptr<Conn> conn, uint64_t g);
  ~ConnLate() override;
  base::Status write(std::string_view data) override { return c->lateWrite(gen, data); }
  bool backlogged() const override { return c->lateBacklogged(); }
  void whenRoom(std::function<void()> fn) override { c->lateWhenRoom(std::move(fn)); }
  void finish(Headers) override { c->lateFinish(gen); }
  std::shared_ptr<Conn> c;
  uint64_t gen;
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
    if (!makeRoom()) {
      refuse(std::move(sock));
      accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    conns.push_back(c);
    c->start();
    accept();
  });
}

// Under m. At the cap, closes the connection that has waited longest for its
// client; false when every connection is busy in a handler.
bool Server::Impl::makeRoom() {
  if (conns.size() - evicting < cap) return true;
  std::shared_ptr<Conn> oldest;
  int64_t since = 0;
  for (auto& c : conns) {
    if (c->evicted) continue;
    int64_t w = c->waitingSince.load();
    if (w != 0 && (!oldest || w < since)) {
      oldest = c;
      since = w;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  evicting++;
  oldest->closeSocket();
  return true;
}

// Answers 503 to a connection beyond the cap, without reading it.
void Server::Impl::refuse(tcp::socket sock) {
  auto s = std::make_shared<tcp::socket>(std::move(sock));
  auto text = std::make_shared<std::string>(plainAnswer(503));
  net::async_write(*s, net::buffer(*text), [s, text](error_code, size_t) {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  });
}

void Server::Impl::reap() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    std::lock_guard g(m);
    done.swap(finished);
  }
  done.clear();
}

void Server::Impl::connDone(const std::shared_ptr<Conn>& c) {
  std::lock_guard g(m);
  if (std::find(conns.begin(), conns.end(), c) == conns.end()) return;
  if (c->evicted) evicting--;
  conns.remove(c);
  finished.push_back(c);
  cv.notify_all();
}

// Under srv.m (from accept): the wait for the first request.
void Conn::start() {
  error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (!ec) remoteAddr = endpointText(ep);
  waitingSince = nowNs();
  srv.tasks++;  // the wait below ends in a task
  net::post(stream.get_executor(), [self = shared_from_this()] {
    self->stream.expires_after(self->srv.opts.idleTimeout);
    self->stream.async_read_some(self->buf.prepare(16384), [self](error_code e, size_t got) {
      self->stream.expires_never();
      self->buf.commit(got);
      {
        std::lock_guard g(self->srv.m);
        self->srv.tasks--;
      }
      self->dispatch(!e);
    });
  });
}

// Runs the connection's next steps on the request pool.
void Conn::dispatch(bool ok, Next what) {
  {
    std::lock_guard g(srv.m);
    srv.tasks++;
  }
  HandlerPool::get().run([self = shared_from_this(), ok, what]() mutable {
    Server::Impl& s = self->srv;
    if (what == Next::Finish) {
      self->finish();
    } else if (what == Next::AfterLate) {
      self->afterLate();
    } else {
      self->resume(ok);
    }
    self.reset();
    std::lock_guard g(s.m);
    s.tasks--;
    s.cv.notify_all();
  });
}

// On the pool, once the wait for the next request has ended (ok: bytes came).
void Conn::resume(bool ok) {
  waitingSince = 0;
  if (watch) {
    auto w = watch;
    watch.reset();
    net::post(stream.get_executor(), [self = shared_from_this()] { self->idleTimer.cancel(); });
    ok = ok && !w->ec;
  }
  if (ok && buf.size() == 0) {
    int r = waitNext();
    if (r == 0) return;
    ok = r > 0;
  }
  {
    std::lock_guard g(m);
    idle = false;
  }
  step(ok);
}

// Serves requests while their bytes are at hand; when the next one has to be
// waited for, the wait is handed to the socket and the thread goes back to the pool.
void Conn::step(bool ok) {
  for (;;) {
    bool keep = false;
    try {
      keep = ok && !broken && serveOne();
    } catch (const std::exception&) {
      // Nothing a client sends may end the process; the connection just closes.
      markBroken();
    }
    if (handedOff) return;  // the HTTP/2 session finishes the connection
    {
      std::lock_guard g(lateM);
      if (parked) return;  // the answer's LateWriter goes on with the connection
    }
    if (!afterRequest(keep)) return;
    ok = true;
  }
}

// After a request: true when the next request's bytes are here; otherwise the
// wait for them has started or the connection is finished.
bool Conn::afterRequest(bool keep) {
  if (keep) {
    int r = waitNext();
    if (r == 0) return false;
    if (r > 0) {
      std::lock_guard g(m);
      idle = false;
      return true;
    }
  }
  finish();
  return false;
}

// On the pool, once a detached answer has ended.
void Conn::afterLate() {
  {
    std::lock_guard g(lateM);
    parked = false;
    detachedNow = false;
    lateEnded = false;
  }
  bool keep = false;
  try {
    keep = endRequest(false);
  } catch (const std::exception&) {
    markBroken();
  }
  if (afterRequest(keep)) step(true);
}

// After a request: 1 when the next request's bytes are here, 0 when a wait for
// them has started (it ends in dispatch), -1 when the connection is done.
int Conn::waitNext() {
  {
    std::lock_guard g(m);
    idle = true;
    std::lock_guard sg(srv.m);
    if (srv.stopping) return -1;
  }
  if (watch) {
    auto w = watch;
    std::unique_lock l(w->m);
    if (!w->done) {
      // The last request's watching read is the wait, bounded by the idle time.
      waitingSince = nowNs();
      w->then = [self = shared_from_this()] { self->dispatch(true); };
      l.unlock();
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
      return 0;
    }
    l.unlock();
    watch.reset();
    if (w->ec) return -1;
  }
  if (buf.size() > 0) return 1;
  waitingSince = nowNs();
  net::post(stream.get_executor(), [self = shared_from_this()] {
    self->stream.expires_after(self->srv.opts.idleTimeout);
    self->stream.async_read_some(self->buf.prepare(16384), [self](error_code e, size_t got) {
      self->stream.expires_never();
      self->buf.commit(got);
      self->dispatch(!e);
    });
  });
  return 0;
}

// Closes the connection: what is queued goes out first.
void Conn::finish() {
  // Whatever is still queued goes out before the close.
  (void)drain(0);
  if (linger && !broken && !watch) {
    await([this](auto done) {
      error_code e;
      stream.socket().shutdown(tcp::socket::shutdown_send, e);
      done(e, 0);
    });
    size_t dropped = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (dropped < (1u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      buf.clear();
      auto [ec, n] = readMore(left);
      if (ec) break;
      dropped += n;
    }
  }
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

// Reads what the client sends next into buf, failing after timeout without a
// byte. Meanwhile the connection counts as waiting on its client.
std::pair<error_code, size_t> Conn::readMore(std::chrono::milliseconds timeout) {
  waitingSince = nowNs();
  auto r = await([this, timeout](auto done) {
    stream.expires_after(timeout);
    stream.async_read_some(buf.prepare(16384), [this, done](error_code e, size_t got) {
      stream.expires_never();
      buf.commit(got);
      done(e, got);
    });
  });
  waitingSince = 0;
  return r;
}

// Parses the next request's head from buf and the socket: 0 when it is whole,
// the status to refuse it with, or -1 to close quietly (timeout, client gone).
int Conn::readHead() {
  auto deadline = std::chrono::steady_clock::now() + srv.opts.headerTimeout;
  for (;;) {
    if (buf.size() > 0) {
      error_code ec;
      size_t used = 0;
      try {
        used = parser->put(buf.data(), ec);
      } catch (const std::exception&) {
        return 431;
      }
      buf.consume(used);
      if (!ec && parser->is_header_done()) return 0;
      if (ec == bhttp::error::header_limit) return 431;
      if (ec && ec != bhttp::error::need_more) return 400;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return -1;
    auto [ec, n] = readMore(left);
    if (ec) return -1;
  }
}

// Whether the connection opens with HTTP/2's preface (prior knowledge); waits
// for as many bytes as it takes to tell.
bool Conn::prefaceAhead() {
  auto deadline = std::chrono::steady_clock::now() + srv.opts.headerTimeout;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    size_t n = std::min(have.size(), h2::kPreface.size());
    if (have.substr(0, n) != h2::kPreface.substr(0, n)) return false;
    if (n == h2::kPreface.size()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    if (readMore(left).first) return false;
  }
}

// An HTTP/1.1 request without a body that asks for "Upgrade: h2c" with its
// settings (RFC 7540 section 3.2); a request with a body stays HTTP/1.1.
std::optional<h2::Upgraded> Conn::upgradeRequest() {
  if (proto != "HTTP/1.1" || !parser->is_done()) return std::nullopt;
  auto hasToken = [](std::string_view list, std::string_view token) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (equalFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    return false;
  };
  const Headers& h = Request::header;
  if (!hasToken(h.get("Upgrade"), "h2c") || !hasToken(h.get("Connection"), "HTTP2-Settings")) return std::nullopt;
  auto values = h.values("HTTP2-Settings");
  if (values.size() != 1) return std::nullopt;
  // base64url without its padding; a client that pads anyway is understood.
  std::string_view text = values[0];
  while (text.ends_with('=')) text.remove_suffix(1);
  auto settings = base::base64UrlDecode(text);
  if (!settings) return std::nullopt;
  h2::Upgraded up{method, target, {}, std::move(*settings)};
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Connection") || equalFold(k, "Upgrade") || equalFold(k, "HTTP2-Settings")) continue;
    up.header.add(k, v);
  }
  return up;
}

// Hands the connection to an HTTP/2 session; it finishes the connection when it ends.
void Conn::serveH2(std::optional<h2::Upgraded> up) {
  h2::Setup setup;
  setup.stream = &stream;
  setup.initial.assign(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  setup.upgraded = std::move(up);
  setup.handler = &srv.handler;
  setup.opts = &srv.opts;
  setup.root = srv.root;
  setup.remoteAddr = remoteAddr;
  setup.late = &srv.late;
  {
    std::lock_guard g(m);
    idle = false;
  }
  waitingSince = 0;
  handedOff = true;
  h2::serve(
      std::move(setup),
      [this](std::function<void()> stop) {
        std::lock_guard g(m);
        h2stop = std::move(stop);
        std::lock_guard sg(srv.m);
        if (srv.stopping) h2stop();
      },
      [self = shared_from_this()] {
        {
          std::lock_guard g(self->m);
          self->h2stop = nullptr;
        }
        self->broken = true;
        self->dispatch(false, Next::Finish);
      });
}

// The framing rules Beast leaves to us: only "chunked" as a transfer coding, not
// together with a length, and never from an HTTP/1.0 client.
int Conn::checkFraming() {
  auto codings = Request::header.values("Transfer-Encoding");
  if (codings.empty()) return 0;
  if (proto == "HTTP/1.0") return 400;
  if (codings.size() != 1 || Request::header.has("Content-Length")) return 400;
  std::string_view v = codings[0];
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return equalFold(v, "chunked") ? 0 : 400;
}

// Serves the request whose first bytes are in buf; true to keep the connection.
bool Conn::serveOne() {
  if (firstRequest) {
    firstRequest = false;
    if (prefaceAhead()) {
      serveH2(std::nullopt);
      return false;
    }
  }
  parser.emplace();
  parser->body_limit(boost::none);
  parser->header_limit(kHeaderLimit);
  if (int st = readHead(); st != 0) {
    if (st > 0) {
      linger = true;
      (void)sendRaw(plainAnswer(st));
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
  // An HTTP/1.0 client gets its answer close-delimited, never a kept-alive connection.
  keepAlive = msg.version() >= 11 && msg.keep_alive();
  if (int st = checkFraming(); st != 0) {
    linger = true;
    (void)sendRaw(plainAnswer(st));
    return false;
  }
  if (auto up = upgradeRequest()) {
    if (!sendRaw("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n")) return false;
    serveH2(std::move(up));
    return false;
  }
  expect100 = equalFold(Request::header.get("Expect"), "100-continue");
  sent100 = false;
  bodyRead = 0;
  tooLarge = false;
  refusal = 0;
  bodyDone = parser->is_done();
  limit = srv.opts.routeBodyLimit ? srv.opts.routeBodyLimit(method, path) : srv.opts.bodyLimit;

  respHeader = Headers();
  trailer_ = Headers();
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
    if (detachedNow) {
      // The LateWriter still ends the answer.
    } else if (!headSent) {
      respHeader = Headers();
      status = 0;
      out.clear();
      error(*this, "Internal Server Error", 500);
    } else {
      abandoned = true;
      keepAlive = false;
    }
  }
  {
    std::lock_guard g(lateM);
    if (detachedNow && !lateEnded) {
      parked = true;
      return false;
    }
    detachedNow = false;
    lateEnded = false;
  }
  return endRequest(abandoned);
}

// The end of a request once its handler is done with it; true to keep the connection.
bool Conn::endRequest(bool abandoned) {
  if (!bodyDone) keepAlive = false;  // an unread body would be taken for the next request
  if (refusal != 0) {
    keepAlive = false;
    linger = true;
    if (!headSent) {
      respHeader = Headers();
      status = 0;
      out.clear();
      error(*this, std::string(fmt::format("{} {}", refusal, statusText(refusal))), refusal);
    } else {
      abandoned = true;
    }
  }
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
  // Bytes of a pipelined request are already here: the next request is read
  // from them, and a read for more could wait for ever.
  if (watch || broken || buf.size() > 0) return;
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
  if (refusal != 0) return base::fail("http: malformed request body");
  for (;;) {
    auto& body = parser->get().body();
    body.data = b;
    body.size = n;
    body.more = true;
    error_code ec;
    // What is already buffered first; the socket only when that runs out.
    try {
      while (buf.size() > 0 && body.size > 0 && !parser->is_done()) {
        size_t used = parser->put(buf.data(), ec);
        buf.consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec || used == 0) break;
      }
    } catch (const std::exception&) {
      ec = bhttp::error::header_limit;  // a trailer field too large to keep
    }
    size_t filled = n - parser->get().body().size;
    if (ec) {
      refusal = ec == bhttp::error::header_limit ? 431 : 400;
      keepAlive = false;
      return base::failf("http: malformed request body: {}", ec.message());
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
    auto [rec, got] = readMore(srv.opts.bodyIdleTimeout);
    if (rec) {
      markBroken();
      cancel();
      if (rec == beast::error::timeout) return base::fail("http: reading the body: no bytes for too long");
      return base::failf("http: reading the body: {}", rec.message());
    }
  }
}

ConnLate::ConnLate(std::shared_ptr<Conn> conn, uint64_t g) : c(std::move(conn)), gen(g) { c->srv.late.add(); }

ConnLate::~ConnLate() {
  c->lateFinish(gen);
  LateWriters& all = c->srv.late;
  c.reset();  // before the server may go
  all.done();
}

std::shared_ptr<LateWriter> Conn::detach() {
  {
    std::lock_guard g(lateM);
    if (detachedNow) return nullptr;
  }
  (void)flush();
  std::lock_guard g(lateM);
  detachedNow = true;
  lateEnded = false;
  return std::make_shared<ConnLate>(shared_from_this(), ++lateGen);
}

base::Status Conn::lateWrite(uint64_t gen, std::string_view data) {
  std::lock_guard g(lateM);
  if (gen != lateGen || !detachedNow || lateEnded) return base::fail("http: the answer has ended");
  if (broken) return base::fail("http: connection closed");
  if (noBody || data.empty()) return base::ok();
  out.append(data);
  std::string wire;
  appendOut(wire);
  enqueue(std::move(wire));
  return base::ok();
}

bool Conn::lateBacklogged() {
  std::lock_guard g(m);
  return pending > kHighWater && !broken;
}

void Conn::lateWhenRoom(std::function<void()> fn) {
  {
    std::lock_guard g(m);
    if (pending > kHighWater && !broken) {
      roomFn = std::move(fn);
      return;
    }
  }
  fn();
}

// Runs the waiting whenRoom callback once the backlog is gone or the socket broke.
void Conn::roomMaybe() {
  std::function<void()> fn;
  {
    std::lock_guard g(m);
    if (!roomFn || (pending > kHighWater && !broken)) return;
    fn = std::move(roomFn);
    roomFn = nullptr;
  }
  fn();
}

void Conn::lateFinish(uint64_t gen) {
  bool wasParked = false;
  {
    std::lock_guard g(lateM);
    if (gen != lateGen || !detachedNow || lateEnded) return;
    lateEnded = true;
    wasParked = parked;
  }
  if (wasParked) dispatch(true, Next::AfterLate);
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
      {
        std::lock_guard g(m);
        pending -= dropped;
        cv.notify_all();
      }
      roomMaybe();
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
    self->roomMaybe();
    if (ec) self->endParked();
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
    } else if (proto == "HTTP/1.0") {
      keepAlive = false;  // the close ends the body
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
  impl->cap = connectionCap(opts.maxConnections);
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
    impl->ioThreads.emplace_back([io = &impl->ioc] {
      // A handler that throws is a fault of ours, not a reason to stop serving.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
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
    if (c->h2stop) c->h2stop();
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
  {
    // Connection tasks still on the pool hold their connections: they go first.
    std::unique_lock l(s.m);
    s.cv.wait(l, [&] { return s.tasks == 0; });
  }
  // So do the writers of detached answers, which their owners drop once ended.
  (void)s.late.waitGone(s.opts.shutdownTimeout);
  s.reap();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.join();
  s.ioThreads.clear();
}

void runOnRequestThreads(std::function<void()> f) { HandlerPool::get().run(std::move(f)); }

int requestThreadsBusy() { return HandlerPool::get().busy(); }

}  // namespace tarvo::http
