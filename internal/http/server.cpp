// The HTTP/1.1 server (and the door to HTTP/2). All socket work runs
// asynchronously on a few Asio threads, each connection on its own strand:
// reading a request's head, reading its body ahead of the handler, writing the
// answer, noticing a client that went away. A handler runs on a thread of the
// request pool only once its request's head and body (up to the read-ahead) are
// in, and the thread goes back when the handler returns: the answer drains and
// the next request is awaited without one. A thread waits on a client only while
// its handler reads a body longer than the read-ahead or writes faster than the
// client reads, and then within the pace limits.
//
// Every wait on the client has a deadline (ServerOptions): the head's, the
// body's pace and the answer's pace, which counts what the client takes of what was
// written and goes on while the answer waits untaken in the system's buffers. A
// connection that misses one is closed, and reset when its client has left answer
// bytes untaken, so that the system does not keep them for it. A client that shuts
// its sending side sends no more requests, but still gets what it was answered.
//
// Outside input never ends the process: Beast's parser runs inside a catch (it
// throws on a field over 64 KiB), and a malformed head or body is answered 400
// (431 for an oversized head) and closed. Beast keeps a chunk's size line and the
// trailer whole until their ends come, without a limit of its own: both have ours.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/executor.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/http/h2.h"
#include "internal/http/http.h"
#include "internal/http/pace.h"
#include "internal/http/pool.h"

namespace tarvo::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Waits, on a handler's thread, for one read done on the connection's strand.
struct Waiter {
  base::Mutex m;
  std::condition_variable cv;
  bool done GUARDED_BY(m) = false;
  // Set under m before done; read once wait() has returned.
  error_code ec;
  size_t n = 0;

  void finish(error_code e, size_t got) {
    base::MutexLock g(m);
    ec = e;
    n = got;
    done = true;
    cv.notify_all();
  }
  void wait() {
    base::UniqueLock l(m);
    cv.wait(l.native(), [&]() REQUIRES(m) { return done; });
  }
};

// A head larger than this is refused with 431. It also keeps every single field
// below the 65,533 bytes where Beast's field store throws.
constexpr uint32_t kHeaderLimit = 64 * 1024 - 1024;
// A chunk's size line (the size and its extensions, without the line's end) longer
// than this is refused: no client we know sends extensions, and the parser holds the
// line until its end comes. Well-kept servers allow a few KiB.
constexpr size_t kChunkLineMax = 4096;
constexpr std::string_view kLongChunkLine =
    "a chunk size line is longer than 4096 bytes: send shorter chunk extensions, or none";
// A trailer (its fields and the empty line that ends it) may be as large as a head.
constexpr size_t kTrailerMax = kHeaderLimit;
constexpr std::string_view kLongTrailer =
    "the trailer is longer than 64512 bytes: send fewer or shorter trailer fields";
// A line of the framing that ends with a lone LF: the parser would take it for part of
// a line still to end, and wait for the CRLF.
constexpr std::string_view kBareLF = "a chunked body has a line that ends with a bare LF: end each line with CRLF";
constexpr std::string_view kNoHost = "the request has no Host header: send one naming this server";
constexpr std::string_view kTwoHosts = "the request has more than one Host header: send one";
// A buffer that held a large answer is let go, not kept for the connection's next ones.
constexpr size_t kKeepOut = 256 * 1024;
constexpr size_t kReadChunk = 16384;
// Answer bytes a handler may have queued before its flush waits for the client.
constexpr size_t kHighWater = 4 << 20;
// Connections taken from the backlog at once, beside the one an accept completed.
constexpr int kAcceptBurst = 64;
// After a refusal, what the client still sends is read and dropped for a moment
// (at most this long and this much) before the close, so that the close does not
// reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

// Whether text holds a LF that no CR comes before: the parser takes CRLF alone for a
// line's end, and would wait past a bare LF for one.
bool hasBareLF(std::string_view text, size_t from = 0) {
  for (size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A refusal, closing the connection: why, or the status's words.
std::string plainAnswer(int status, std::string_view why = {}) {
  std::string text = why.empty() ? fmt::format("{} {}\n", status, statusText(status)) : fmt::format("{}\n", why);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, statusText(status), text.size(), text);
}

// Sources answers are sent from (sendBody) still open, in the whole process: each
// may hold a descriptor (a stored file), which the connection cap counts, so that
// the cap is met before the descriptors run out.
std::atomic<size_t> sourcesOpen = 0;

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

bool hasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// An HTTP/2 SETTINGS payload (RFC 9113 section 6.5.2): six-byte entries whose
// known values are in range.
bool validSettings(std::string_view p) {
  if (p.size() % 6 != 0) return false;
  for (size_t i = 0; i < p.size(); i += 6) {
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i + k])); };
    uint32_t id = byte(0) << 8 | byte(1);
    uint32_t v = byte(2) << 24 | byte(3) << 16 | byte(4) << 8 | byte(5);
    if (id == 2 && v > 1) return false;                                // ENABLE_PUSH
    if (id == 4 && v > 0x7fffffffu) return false;                      // INITIAL_WINDOW_SIZE
    if (id == 5 && (v < 16384 || v > 16777215)) return false;          // MAX_FRAME_SIZE
  }
  return true;
}

base::Mutex& poolsMu() {
  static base::Mutex m;
  return m;
}
Pools* livePools GUARDED_BY(poolsMu()) = nullptr;
int poolHolders GUARDED_BY(poolsMu()) = 0;

}  // namespace

Pools::Hold::Hold() {
  base::MutexLock l(poolsMu());
  if (!livePools) livePools = new Pools;
  poolHolders++;
  p_ = livePools;
}

Pools::Hold::~Hold() { release(); }

void Pools::Hold::release() {
  Pools* gone = nullptr;
  {
    base::MutexLock l(poolsMu());
    if (!p_) return;
    p_ = nullptr;
    if (--poolHolders == 0) {
      gone = livePools;
      livePools = nullptr;
    }
  }
  delete gone;  // joins the threads: what they run may call in again and runs in place
}

struct Conn;

struct Server::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  ServerOptions opts;
  std::vector<std::jthread> ioThreads;
  Pools::Hold pools;
  std::unique_ptr<Runner> runner;  // where handlers run
  std::unique_ptr<Budget> ahead;  // bodies read ahead of their handlers
  std::unique_ptr<Unsent> unsent;  // answers not yet taken by their clients

  base::Context root = base::Context::background();
  base::CancelFunc cancelRoot;

  base::Mutex m;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns GUARDED_BY(m);
  size_t evicting GUARDED_BY(m) = 0;  // connections in conns already told to close
  int tasks GUARDED_BY(m) = 0;        // handlers queued or running on the pool
  size_t cap = 1024;  // set before the server starts
  std::vector<std::shared_ptr<Conn>> finished GUARDED_BY(m);
  bool stopping GUARDED_BY(m) = false;
  bool stopped GUARDED_BY(m) = false;
  LateWriters late;

  // A descriptor kept in reserve: with none left, it makes room to take a new client
  // off the backlog and answer it 503, rather than leave it there unanswered.
  base::Fd spare{::open("/dev/null", O_RDONLY | O_CLOEXEC)};

  void accept();
  bool refuseWithSpare();
  bool take(tcp::socket sock);
  bool makeRoom() REQUIRES(m);
  void refuse(tcp::socket sock);
  void reap();
  void connDone(const std::shared_ptr<Conn>& c);
};

// A deadline watched by a timer that is not cancelled as deadlines come and go:
// a later one is taken up when the timer fires, only an earlier one re-arms it.
// Cancelling the timer at every read and write would wake another I/O thread
// each time, only to run the cancelled wait. Strand only.
struct Deadline {
  explicit Deadline(const net::any_io_executor& ex) : t(ex) {}
  net::steady_timer t;
  Clock::time_point due = Clock::time_point::max();  // max: none
  Clock::time_point armed;                           // of the wait pending
  bool pending = false;
  uint64_t gen = 0;  // which wait is the pending one
};

struct Conn : std::enable_shared_from_this<Conn>, Request, ResponseWriter {
  using ReadFn = std::function<void(error_code, size_t)>;

  Server::Impl& srv;
  tcp::socket sock;  // its executor is the connection's strand
  Deadline rdeadline;  // the outstanding read's
  Deadline plook;  // the write pace's next look
  net::steady_timer wtimer;  // looks again whether answers were taken
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;

  // ---- strand only ----
  bool reading = false;  // a read is outstanding
  ReadFn onRead;         // what the outstanding read's end runs
  bool firstRequest = true;
  bool headBegun = false;  // bytes of the current request have come
  Clock::time_point headDeadline;
  bool handlerRunning = false;  // from dispatch until the answer is handed back (parked too)
  bool closed = false;
  bool done = false;  // srv.connDone has been called
  bool handedOff = false;  // an HTTP/2 session has the connection
  std::deque<std::string> outq;
  size_t outOff = 0;  // of outq.front()
  bool writing = false;
  // Looks at what the client takes of what was written while the socket holds any,
  // whether writes wait or the answer is all in the system's buffers.
  WritePace wpace;
  bool pacing = false;  // a look is due
  // A wait for the client to take its answers (awaitTaken): what follows once it has
  // left at most takenAllowance bytes, and which wait is the current one.
  bool takenWaiting = false;
  std::function<void()> onTaken;
  size_t takenAllowance = 0;
  uint64_t takenGen = 0;
  std::function<void()> drained;  // runs once nothing is queued (or the socket broke)
  size_t lingerLeft = 0;

  // ---- shared ----
  base::Mutex m;
  std::condition_variable cv;     // bytes written, or the socket broke
  uint64_t queuedTotal GUARDED_BY(m) = 0;      // answer bytes ever queued
  uint64_t sentTotal GUARDED_BY(m) = 0;        // of them, written or dropped
  std::function<void()> roomFn GUARDED_BY(m);  // run once at most roomBelow bytes are queued
  size_t roomBelow GUARDED_BY(m) = 0;
  bool finSeen GUARDED_BY(m) = false;       // the client has shut its sending side
  std::function<void()> onFin GUARDED_BY(m);  // a detached answer's, run then
  std::function<void()> h2stop GUARDED_BY(m);  // sends the HTTP/2 session's GOAWAY
  base::CancelFunc cancel GUARDED_BY(m);       // ends the request's context
  bool idle GUARDED_BY(m) = true;              // waiting for a request none of which is here
  std::atomic<bool> broken = false;  // the socket failed or closed
  // When the connection began waiting on its client (0: it is not): for a request,
  // a body, or to take an answer. The longest waiter is closed first at the cap.
  std::atomic<int64_t> waitingSince = 0;
  // The stamp before the handler took the request. A request the client sent ahead
  // of its answers keeps it: the client has done nothing since.
  std::atomic<int64_t> stampBefore = 0;
  std::atomic<bool> sentAhead = false;  // the handler's request has more sent behind it
  std::atomic<bool> answered = false;   // has had an answer: closed before those that have not
  // When the client last took answer bytes it had left waiting (WritePace::lastTook;
  // 0: none wait), for the cap.
  std::atomic<int64_t> tookAt = 0;
  // The client has shut its sending side: no request follows, but it may still read.
  std::atomic<bool> readEnded = false;
  bool evicted = false;  // under srv.m

  // ---- the current request: the strand's until dispatch, then its handler's ----
  std::string ahead;  // body read before the handler
  size_t aheadOff = 0;
  uint64_t aheadCharged = 0;
  Pace bodyPace;
  bool bodyDone = false;
  bool tooLarge = false;
  uint64_t bodyRead = 0;
  uint64_t limit = 0;
  bool quick = false;  // the route may run its handler on an I/O thread
  // The request's framing is broken (a bad chunk, a huge trailer): the answer is
  // this status, whatever the handler said, and the connection closes; with why
  // as its words when set.
  int refusal = 0;
  std::string_view refusalWhy;
  // The parser's view of each chunk's size line (it keeps a reference), and the bytes
  // it is parsing now, which the line's extensions point into.
  std::function<void(uint64_t, beast::string_view, error_code&)> onChunkLine;
  std::string_view parsing;
  // Bytes of an unfinished size line or trailer looked through for a bare LF already,
  // while the parser takes none: a line that comes a byte at a time is read once.
  size_t bareLFChecked = 0;
  bool linger = false;
  bool active = false;
  // A detached answer (see LateWriter): the handler has handed it over; parked
  // once the handler has returned while the answer is still open. Under lateM.
  base::Mutex lateM;
  bool detachedNow GUARDED_BY(lateM) = false;
  bool parked GUARDED_BY(lateM) = false;
  bool lateEnded GUARDED_BY(lateM) = false;
  bool lateCut GUARDED_BY(lateM) = false;  // it ended short
  uint64_t lateGen GUARDED_BY(lateM) = 0;  // which detached answer is open: an old writer touches no newer one

  // response state
  Headers respHeader;
  int status = 0;
  bool headSent = false;
  bool chunked = false;
  bool noBody = false;
  bool keepAlive = true;
  std::string out;

  Conn(Server::Impl& s, tcp::socket so)
      : srv(s),
        sock(std::move(so)),
        rdeadline(sock.get_executor()),
        plook(sock.get_executor()),
        wtimer(sock.get_executor()),
        wpace(s.opts.writeTimeout, s.opts.writeMinRate),
        waitingSince(nowNs()),
        bodyPace(s.opts.bodyIdleTimeout, s.opts.bodyMinRate) {
    onChunkLine = [this](uint64_t size, beast::string_view extensions, error_code& ec) {
      if (int st = chunkLineBounds(size, extensions); st != 0) {
        ec = st == 431 ? bhttp::error::header_limit : bhttp::error::bad_chunk_extension;
      }
    };
  }

  void post(std::function<void(Conn&)> fn) {
    net::post(sock.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }
  // As post, from a handler about to return: on an I/O thread, the strand's work
  // runs next on the same thread, none other woken for it.
  void defer(std::function<void(Conn&)> fn) {
    net::defer(sock.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  void start();
  void nextRequest();
  size_t untaken();
  void wroteOut(size_t n);
  void lookPace();
  void awaitTaken(size_t allowance, std::function<void()> then);
  void lookTaken(uint64_t gen, std::chrono::milliseconds delay);
  void stopTaken();
  void beginHead();
  void parseHead();
  void onHead();
  int checkFraming();
  enum class Upgrade { None, Ok, Bad };
  Upgrade upgradeRequest(h2::Upgraded& up);
  void serveH2(std::optional<h2::Upgraded> up);
  void readAhead();
  int parseBody(char* dst, size_t n, size_t& filled);
  int unfinishedChunkLine();
  int chunkLineBounds(uint64_t size, std::string_view extensions);
  void dispatch();
  void startWatch();
  void runHandler();
  void endRequest(bool abandoned);
  void afterAnswer(bool keep);
  void afterLate();
  void refuse(int st, std::string_view why = {});
  void finish();
  void lingerClose();
  void lingerStep(Clock::time_point until);
  void closeNow();
  void closeSocketNow();
  void abortSocketNow();
  void closeOrReset();
  bool dropIfStopping();
  bool serverStopping();
  void readClosed();
  void fail();
  void markBroken() EXCLUDES(m, lateM);
  void endCtx() EXCLUDES(m);
  void endParked() EXCLUDES(lateM);

  void readFor(Clock::time_point deadline, ReadFn fn);
  void armRead(Clock::time_point deadline);
  void watch(Deadline& d, Clock::time_point due, void (Conn::*onDue)());
  void readTimedOut();
  std::pair<error_code, size_t> awaitRead(Clock::time_point deadline);

  // last: the handler is about to return (see defer).
  void enqueue(std::string data, bool last = false) EXCLUDES(m);
  void enqueueHere(std::string data) EXCLUDES(m);
  void writeMore();
  void whenDrained(std::function<void()> fn);
  void dropQueued() EXCLUDES(m);
  void waitSent(uint64_t target) EXCLUDES(m);
  size_t queuedNow() EXCLUDES(m);
  // Runs the whenBelow callback, which may call in again, after m is let go.
  void roomMaybe() EXCLUDES(m);
  std::string head(std::optional<size_t> length);
  void finishResponse();
  void appendOut(std::string& wire);

  base::Status lateWrite(uint64_t gen, std::string_view data) EXCLUDES(lateM);
  void lateWhenBelow(size_t below, std::function<void()> fn) EXCLUDES(m);
  void lateWhenReadEnded(std::function<void()> fn) EXCLUDES(m);
  // cut: the answer ends short, the connection closing without its end.
  void lateFinish(uint64_t gen, bool cut = false) EXCLUDES(lateM);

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
  std::shared_ptr<LateWriter> detach() override EXCLUDES(lateM);
};

// The connection's answer after its handler has returned.
struct ConnLate final : LateWriter {
  ConnLate(std::shared_ptr<Conn> conn, uint64_t g);
  ~ConnLate() override;
  base::Status write(std::string_view data) override { return c->lateWrite(gen, data); }
  bool backlogged() const override { return c->queuedNow() > kHighWater; }
  void whenRoom(std::function<void()> fn) override { c->lateWhenBelow(kHighWater, std::move(fn)); }
  size_t queued() const override { return c->queuedNow(); }
  void whenBelow(size_t below, std::function<void()> fn) override { c->lateWhenBelow(below, std::move(fn)); }
  void whenReadEnded(std::function<void()> fn) override { c->lateWhenReadEnded(std::move(fn)); }
  void finish(Headers) override { c->lateFinish(gen); }
  void cut() override { c->lateFinish(gen, true); }
  std::shared_ptr<Conn> c;
  uint64_t gen;
};

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && refuseWithSpare()) return accept();
      // Out of descriptors and the like: try again shortly rather than spin.
      auto t = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) {
        base::MutexLock g(m);
        if (!stopping) accept();
      });
      return;
    }
    reap();
    if (!take(std::move(sock))) return;
    // Takes what else waits in the backlog now: one accept per turn of a busy
    // scheduler would leave a new client queued behind every waiting handler.
    for (int more = 0; more < kAcceptBurst; ++more) {
      tcp::socket next(net::make_strand(ioc));
      acceptor.accept(next, ec);
      if (ec) break;
      if (!take(std::move(next))) return;
    }
    accept();
  });
}

// Out of descriptors: the spare one goes to the client waiting first in the backlog,
// which is answered 503 and closed; then it is kept in reserve again. False when
// there was none to take.
bool Server::Impl::refuseWithSpare() {
  if (!spare.valid()) return false;
  spare.reset();
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    const std::string text = plainAnswer(503);
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);  // fits a socket's buffer
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  spare = base::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fd >= 0;
}

// Keeps a new connection, or answers it 503 at the cap; false once stopping.
bool Server::Impl::take(tcp::socket sock) {
  base::MutexLock g(m);
  if (stopping) {
    error_code ignored;
    sock.close(ignored);
    return false;
  }
  if (!makeRoom()) {
    refuse(std::move(sock));
    return true;
  }
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(*this, std::move(sock));
  conns.push_back(c);
  c->start();
  return true;
}

// Under m. At the cap, closes first a connection whose client has left answer bytes
// untaken and taken none of them within the write pace's grace, running answer or
// not, the longest stalled first; then the one that has waited longest on its
// client, one that has had answers before one that has not: a newcomer's first
// request is not dropped for a client that sends ahead and never reads. A client
// whose handler runs on a request it sent ahead counts as waiting. Clients taking
// the answers they have left waiting, running or not, go last, the one that took
// some longest ago first: an answer's wait counts as taking from its beginning, so an
// honest reader whose answer has just begun is not taken for a stalled one, and a
// running answer whose bytes wait for its client waits on that client as much as
// one handed back does. False when every connection is busy in a handler, or on an
// answer its client has taken all of (a stream waiting for events).
bool Server::Impl::makeRoom() {
  if (conns.size() + sourcesOpen.load() - evicting < cap) return true;
  std::shared_ptr<Conn> oldest;
  std::tuple<int, int64_t> best;  // (stalled, waiting answered, not yet, taking; since): the least goes
  int64_t now = nowNs();
  int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.writeTimeout).count();
  for (auto& c : conns) {
    if (c->evicted) continue;
    int64_t w = c->waitingSince.load();
    if (w == 0 && c->sentAhead.load()) w = c->stampBefore.load();
    int64_t took = c->tookAt.load();
    bool stalled = took != 0 && now - took >= grace;
    if (w == 0 && took == 0) continue;
    bool taking = took != 0 && !stalled;
    int kind = stalled ? 0 : taking ? 3 : c->answered.load() ? 1 : 2;
    std::tuple<int, int64_t> key{kind, took != 0 ? took : w};
    if (!oldest || key < best) {
      oldest = c;
      best = key;
    }
  }
  if (!oldest) return false;
  oldest->evicted = true;
  evicting++;
  oldest->post([](Conn& c) { c.closeOrReset(); });
  return true;
}

// Answers 503 to a connection beyond the cap, without reading it.
void Server::Impl::refuse(tcp::socket sock) {
  auto s = std::make_shared<tcp::socket>(std::move(sock));
  auto text = std::make_shared<std::string>(plainAnswer(503));
  // The answer fits a socket's buffer: the write ends at once, whoever the client is.
  error_code ec;
  s->non_blocking(true, ec);
  s->write_some(net::buffer(*text), ec);
  s->shutdown(tcp::socket::shutdown_both, ec);
  s->close(ec);
}

void Server::Impl::reap() {
  std::vector<std::shared_ptr<Conn>> done;
  {
    base::MutexLock g(m);
    done.swap(finished);
  }
  done.clear();
}

void Server::Impl::connDone(const std::shared_ptr<Conn>& c) {
  base::MutexLock g(m);
  if (std::find(conns.begin(), conns.end(), c) == conns.end()) return;
  if (c->evicted) evicting--;
  conns.remove(c);
  finished.push_back(c);
  cv.notify_all();
}

// ---- reading requests (strand) ----

// Under srv.m (from accept).
void Conn::start() {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remoteAddr = endpointText(ep);
  post([](Conn& c) { c.nextRequest(); });
}

void Conn::nextRequest() {
  if (serverStopping()) keepAlive = false;
  if (broken || !keepAlive || readEnded) return finish();
  {
    base::MutexLock g(m);
    idle = true;
  }
  int64_t zero = 0;
  waitingSince.compare_exchange_strong(zero, nowNs());
  parser.emplace();
  parser->body_limit(boost::none);
  parser->header_limit(kHeaderLimit);
  parser->on_chunk_header(onChunkLine);
  headBegun = false;
  // An answer still untaken holds the connection to the write pace, not the idle
  // timeout, while the next head is awaited: a client that asks once and never reads
  // would otherwise keep it in the system's buffers for minutes. The head is read
  // meanwhile, so a client that reads its answer whole never waits for this; the idle
  // timeout counts from when the answer is taken.
  if (untaken() > kUntakenMax) {
    awaitTaken(kUntakenMax, [this] {
      if (reading && !headBegun) armRead(Clock::now() + srv.opts.idleTimeout);
    });
  }
  parseHead();
}

// Answer bytes the client has not let in yet (untakenBytes).
size_t Conn::untaken() { return closed ? 0 : untakenBytes(sock.native_handle()); }

// Strand: n bytes went to the socket; the write pace looks at what the client takes
// of them, a second apart at most, until the socket holds none.
void Conn::wroteOut(size_t n) {
  auto now = Clock::now();
  wpace.wrote(n, now);
  if (pacing || n == 0) return;
  pacing = true;
  watch(plook, now + kLookEvery, &Conn::lookPace);
}

// Strand: a look of the write pace. A client it lets go is reset: the bytes waiting
// for it go at once, not after minutes of retries.
void Conn::lookPace() {
  if (closed || handedOff) {
    pacing = false;
    return;
  }
  if (readEnded && clientReset(sock.native_handle())) {
    pacing = false;
    return fail();
  }
  auto now = Clock::now();
  auto v = wpace.look(now, waitingBytes(sock.native_handle()));
  auto last = wpace.lastTook();
  tookAt = last ? std::chrono::duration_cast<std::chrono::nanoseconds>(last->time_since_epoch()).count() : 0;
  if (v == WritePace::Verdict::Reset) {
    pacing = false;
    abortSocketNow();
    return fail();
  }
  if (v == WritePace::Verdict::Keep) {
    pacing = false;
    return;
  }
  watch(plook, now + std::min<Clock::duration>(kLookEvery, wpace.due(now)), &Conn::lookPace);
}

// Strand: then() once the client has left at most allowance bytes of its answers
// untaken, looking again after a delay growing from 20 ms to a second; meanwhile the
// write pace holds it. Asked again while a wait is on, the wait goes on towards the
// new allowance and then().
void Conn::awaitTaken(size_t allowance, std::function<void()> then) {
  takenAllowance = allowance;
  onTaken = std::move(then);
  if (takenWaiting) return;
  takenWaiting = true;
  lookTaken(++takenGen, std::chrono::milliseconds(20));
}

void Conn::lookTaken(uint64_t gen, std::chrono::milliseconds delay) {
  wtimer.expires_after(delay);
  wtimer.async_wait([self = shared_from_this(), gen, delay](error_code ec) {
    if (gen != self->takenGen) return;  // stopped, or a later wait's
    if (self->closed) {
      self->takenWaiting = false;
      return self->closeNow();
    }
    if (ec) return;
    if (self->untaken() <= self->takenAllowance) {
      self->takenWaiting = false;
      auto then = std::exchange(self->onTaken, nullptr);
      return then();
    }
    self->lookTaken(gen, std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1)));
  });
}

// Strand: ends a wait for the answers to be taken, if one is on: they have been.
void Conn::stopTaken() {
  if (!takenWaiting) return;
  takenWaiting = false;
  takenGen++;
  onTaken = nullptr;
  wtimer.cancel();
}

void Conn::beginHead() {
  if (headBegun) return;
  headBegun = true;
  headDeadline = Clock::now() + srv.opts.headerTimeout;
  base::MutexLock g(m);
  idle = false;
}

void Conn::parseHead() {
  auto wait = [this] {
    // While an answer waits untaken, the write pace bounds the wait (awaitTaken).
    auto deadline = headBegun     ? headDeadline
                    : takenWaiting ? Clock::time_point::max()
                                   : Clock::now() + srv.opts.idleTimeout;
    readFor(deadline, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == net::error::eof) {
        self->readClosed();
        return self->finish();
      }
      if (ec) return self->fail();
      self->parseHead();
    });
  };
  if (firstRequest) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    size_t n = std::min(have.size(), h2::kPreface.size());
    if (have.substr(0, n) == h2::kPreface.substr(0, n)) {
      if (n == h2::kPreface.size()) {
        firstRequest = false;
        return serveH2(std::nullopt);
      }
      // Perhaps the preface: as many bytes as it takes to tell.
      if (n > 0) beginHead();
      return wait();
    }
    firstRequest = false;
  }
  if (buf.size() > 0) {
    beginHead();
    error_code ec;
    size_t used = 0;
    try {
      used = parser->put(buf.data(), ec);
    } catch (const std::exception&) {
      return refuse(431);
    }
    buf.consume(used);
    if (!ec && parser->is_header_done()) return onHead();
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec && ec != bhttp::error::need_more) return refuse(400);
  }
  wait();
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

// An HTTP/1.1 request without a body that asks for "Upgrade: h2c" with its
// settings (RFC 7540 section 3.2); a request with a body stays HTTP/1.1. Settings
// that are not one valid base64url SETTINGS payload are refused.
Conn::Upgrade Conn::upgradeRequest(h2::Upgraded& up) {
  if (proto != "HTTP/1.1" || !parser->is_done()) return Upgrade::None;
  const Headers& h = Request::header;
  if (!hasToken(h.get("Upgrade"), "h2c") || !hasToken(h.get("Connection"), "HTTP2-Settings")) return Upgrade::None;
  auto values = h.values("HTTP2-Settings");
  if (values.size() != 1) return Upgrade::Bad;
  // base64url without its padding; a client that pads anyway is understood.
  std::string_view text = values[0];
  while (text.ends_with('=')) text.remove_suffix(1);
  auto settings = base::base64UrlDecode(text);
  if (!settings || !validSettings(*settings)) return Upgrade::Bad;
  up = h2::Upgraded{method, target, {}, std::move(*settings)};
  for (const auto& [k, v] : h) {
    if (equalFold(k, "Connection") || equalFold(k, "Upgrade") || equalFold(k, "HTTP2-Settings")) continue;
    up.header.add(k, v);
  }
  return Upgrade::Ok;
}

void Conn::onHead() {
  // A client that sends requests without reading the answers (pipelining into a full
  // window) is answered no further until it has taken them. Asked once the next head
  // has come, not as soon as the last answer is written: a client that reads each
  // answer whole before it asks again has by then let every byte in, so it never
  // waits for the timer, whatever the size of its answers.
  if (untaken() > kUntakenMax) return awaitTaken(kUntakenMax, [this] { onHead(); });
  stopTaken();  // the wait while this head was awaited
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
  if (int st = checkFraming(); st != 0) return refuse(st);
  // RFC 9112 section 3.2: a request names its host once (HTTP/1.0 may leave it out).
  if (size_t hosts = Request::header.values("Host").size(); hosts > 1) {
    return refuse(400, kTwoHosts);
  } else if (hosts == 0 && proto == "HTTP/1.1") {
    return refuse(400, kNoHost);
  }
  h2::Upgraded up;
  switch (upgradeRequest(up)) {
    case Upgrade::Bad:
      return refuse(400);
    case Upgrade::Ok:
      enqueueHere("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
      return whenDrained([self = shared_from_this(), up = std::move(up)]() mutable {
        if (self->broken) return self->finish();
        self->serveH2(std::move(up));
      });
    case Upgrade::None:
      break;
  }
  bodyRead = 0;
  tooLarge = false;
  refusal = 0;
  refusalWhy = {};
  bareLFChecked = 0;
  linger = false;
  ahead.clear();
  aheadOff = 0;
  bodyPace.reset();
  bodyDone = parser->is_done();
  limit = srv.opts.routeBodyLimit ? srv.opts.routeBodyLimit(method, path) : srv.opts.bodyLimit;
  quick = srv.opts.routeInline && srv.opts.routeInline(path);
  // A body larger than the route takes is refused by the handler's first read, unread.
  if (contentLength && *contentLength > limit) return dispatch();
  if (!bodyDone && equalFold(Request::header.get("Expect"), "100-continue")) {
    enqueueHere("HTTP/1.1 100 Continue\r\n\r\n");
  }
  readAhead();
}

// Runs the parser over what is buffered, putting up to n body bytes at dst: 0, or
// the status that refuses a malformed body. Strand before dispatch, handler after.
int Conn::parseBody(char* dst, size_t n, size_t& filled) {
  auto& body = parser->get().body();
  body.data = dst;
  body.size = n;
  body.more = true;
  error_code ec;
  try {
    while (buf.size() > 0 && body.size > 0 && !parser->is_done()) {
      parsing = std::string_view(static_cast<const char*>(buf.data().data()), buf.size());
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (used > 0) bareLFChecked = 0;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
  } catch (const std::exception&) {
    ec = bhttp::error::header_limit;  // a trailer field too large to keep
  }
  filled = n - parser->get().body().size;
  if ((ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) && refusalWhy.empty()) {
    // The parser has stopped at the end of a chunk's data or at a size line, which a
    // bare LF ends for the client and not for the parser.
    std::string_view b(static_cast<const char*>(buf.data().data()), buf.size());
    if (b.starts_with("\r\n")) b.remove_prefix(2);
    if (hasBareLF(b.substr(0, b.find("\r\n")))) refusalWhy = kBareLF;
  }
  if (ec) return ec == bhttp::error::header_limit ? 431 : 400;
  if (parser->is_done()) {
    bodyDone = true;
  } else if (filled == 0 && parser->chunked()) {
    if (int st = unfinishedChunkLine(); st != 0) return st;
  }
  bodyRead += filled;
  if (bodyRead > limit) tooLarge = true;
  return 0;
}

// The parser has stopped at a chunk's size line, or at the trailer after the last
// one, and keeps what has come of it in buf until its end: 400 at a bare LF in the
// line or the trailer, 400 once the line is longer than kChunkLineMax, 431 once the
// trailer is larger than kTrailerMax.
int Conn::unfinishedChunkLine() {
  std::string_view all(static_cast<const char*>(buf.data().data()), buf.size());
  std::string_view b = all;
  if (b.starts_with("\r\n")) b.remove_prefix(2);  // the end of the chunk before
  size_t eol = b.substr(0, kChunkLineMax + 2).find("\r\n");
  // The line so far, or the whole line and the trailer after it.
  std::string_view framing =
      all.substr(0, all.size() - b.size() + (eol == std::string_view::npos ? kChunkLineMax + 2 : eol + 2 + kTrailerMax + 2));
  if (hasBareLF(framing, bareLFChecked)) {
    refusalWhy = kBareLF;
    return 400;
  }
  bareLFChecked = framing.size();
  if (eol == std::string_view::npos) {
    // A CR last may be the start of the line's end.
    if (b.size() - (b.ends_with('\r') ? 1 : 0) <= kChunkLineMax) return 0;
    refusalWhy = kLongChunkLine;
    return 400;
  }
  // A whole line the parser has not taken: the last chunk's, whose trailer follows.
  if (b.size() - (eol + 2) <= kTrailerMax) return 0;
  refusalWhy = kLongTrailer;
  return 431;
}

// A chunk's size line the parser has read whole, and for the last chunk the trailer,
// which the parser has whole too: 0, or the status that refuses them. The line begins
// where the bytes being parsed do (past the end of the chunk before), and ends where
// its extensions do.
int Conn::chunkLineBounds(uint64_t size, std::string_view extensions) {
  const char* end = extensions.data() + extensions.size();
  if (end < parsing.data() || end > parsing.data() + parsing.size()) return 400;  // not ours: never so
  std::string_view line(parsing.data(), static_cast<size_t>(end - parsing.data()));
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  if (line.size() > kChunkLineMax) {
    refusalWhy = kLongChunkLine;
    return 400;
  }
  if (size != 0) return 0;
  // The line's end, the fields, and the empty line ending them.
  std::string_view rest = parsing.substr(line.size() + (line.data() - parsing.data()));
  size_t blank = rest.find("\r\n\r\n");
  if (blank == std::string_view::npos) return 0;
  if (hasBareLF(rest.substr(0, std::min(blank + 4, kTrailerMax + 4)))) {
    refusalWhy = kBareLF;
    return 400;
  }
  if (blank + 2 <= kTrailerMax) return 0;
  refusalWhy = kLongTrailer;
  return 431;
}

// Reads the body before the handler runs, up to the route's limit (one byte past
// it, to know), the read-ahead and the server's budget.
void Conn::readAhead() {
  uint64_t want = std::min(limit == UINT64_MAX ? limit : limit + 1, srv.opts.readAhead);
  bool overBudget = false;
  char tmp[kReadChunk];
  while (buf.size() > 0 && !bodyDone && !tooLarge && ahead.size() < want && !overBudget) {
    size_t filled = 0;
    if (int st = parseBody(tmp, std::min<uint64_t>(sizeof tmp, want - ahead.size()), filled); st != 0) {
      return refuse(st, refusalWhy);
    }
    if (filled == 0) break;  // framing only: the rest of a chunk's head is still to come
    ahead.append(tmp, filled);
    aheadCharged += filled;
    overBudget = !srv.ahead->charge(filled);
  }
  if (bodyDone || tooLarge || ahead.size() >= want || overBudget) return dispatch();
  auto start = Clock::now();
  readFor(bodyPace.deadline(start), [self = shared_from_this(), start](error_code ec, size_t n) {
    if (ec == net::error::eof) {
      self->readClosed();  // the request cannot come whole
      return self->finish();
    }
    if (ec || !self->bodyPace.moved(start, Clock::now(), n)) return self->fail();
    self->readAhead();
  });
}

// Hands the request to its handler on the pool.
void Conn::dispatch() {
  srv.ahead->give(aheadCharged);
  aheadCharged = 0;
  stampBefore = waitingSince.exchange(0);
  sentAhead = bodyDone && buf.size() > 0;
  wpace.begin();
  handlerRunning = true;
  auto [ctx, cancelFn] = base::Context::withCancel(srv.root);
  ctx_ = ctx;
  {
    base::MutexLock g(m);
    idle = false;
    cancel = cancelFn;
  }
  respHeader = Headers();
  trailer_ = Headers();
  status = 0;
  headSent = false;
  chunked = false;
  noBody = method == "HEAD";
  out.clear();
  active = true;
  if (bodyDone) startWatch();
  {
    base::MutexLock g(srv.m);
    srv.tasks++;
  }
  // A quick handler with its body in waits on nobody: it may run right here.
  srv.runner->run(bodyDone && quick, [self = shared_from_this()]() mutable {
    Server::Impl& s = self->srv;
    self->runHandler();
    self.reset();
    base::MutexLock g(s.m);
    s.tasks--;
    s.cv.notify_all();
  });
}

// A read kept open once the body is in: it fails when the client goes away, which
// ends the request's context at once. Pipelined bytes it brings wait in buf.
void Conn::startWatch() {
  if (reading || broken || readEnded || buf.size() > 0) return;
  readFor(Clock::time_point::max(), [self = shared_from_this()](error_code ec, size_t) {
    if (!ec) return;
    if (ec == net::error::eof) return self->readClosed();
    self->markBroken();
    self->endCtx();
  });
}

// ---- the handler (pool) ----

void Conn::runHandler() {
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
    base::MutexLock g(lateM);
    if (detachedNow && !lateEnded) {
      parked = true;
      return;
    }
    detachedNow = false;
    lateEnded = false;
    abandoned = std::exchange(lateCut, false) || abandoned;
  }
  endRequest(abandoned);
}

// The end of a request once its handler is done with it; the rest is the strand's.
void Conn::endRequest(bool abandoned) {
  if (!bodyDone) {
    // An unread body would be taken for the next request; and closing on it unread
    // would reset the answer away while the client still sends, so linger first.
    keepAlive = false;
    linger = true;
  }
  if (refusal != 0) {
    keepAlive = false;
    linger = true;
    if (!headSent) {
      respHeader = Headers();
      status = 0;
      out.clear();
      error(*this, refusalWhy.empty() ? fmt::format("{} {}", refusal, statusText(refusal)) : std::string(refusalWhy),
            refusal);
    } else {
      abandoned = true;
    }
  }
  if (!broken && !abandoned) finishResponse();
  endCtx();
  ctx_ = base::Context::background();
  active = false;
  ahead.clear();
  ahead.shrink_to_fit();
  bool keep = keepAlive && !broken && !abandoned;
  defer([keep](Conn& c) { c.afterAnswer(keep); });
}

// Strand: the answer is queued; once the client has taken it, the next request.
void Conn::afterAnswer(bool keep) {
  handlerRunning = false;
  keepAlive = keep;
  answered = true;
  // Pipelined: still waiting since the client last did something.
  int64_t before = stampBefore;
  waitingSince = keep && buf.size() > 0 && before != 0 ? before : nowNs();
  sentAhead = false;
  if (dropIfStopping()) return;
  whenDrained([self = shared_from_this()] { self->nextRequest(); });
}

// On the strand, once a detached answer has ended.
void Conn::afterLate() {
  bool cut = false;
  {
    base::MutexLock g(lateM);
    parked = false;
    detachedNow = false;
    lateEnded = false;
    cut = std::exchange(lateCut, false);
  }
  endRequest(cut);
}

// A refused head or body: the status, then a close.
void Conn::refuse(int st, std::string_view why) {
  keepAlive = false;
  linger = true;
  waitingSince = nowNs();
  enqueueHere(plainAnswer(st, why));
  whenDrained([self = shared_from_this()] { self->finish(); });
}

// Closes the connection once nothing runs for it (lingering first after a refusal,
// unless the client has sent all it will). An answer its client has not taken yet is
// waited for within the write pace, also when the client has shut its sending side:
// closed on it gracefully, the system would keep its bytes for a client that may
// never take them, and a reset would cut one that does. A stopping server waits on
// no client: it closes at once, and resets a connection holding such bytes.
void Conn::finish() {
  if (linger && !broken && !closed && !readEnded) return lingerClose();
  if (serverStopping()) {
    closeOrReset();
    return closeNow();
  }
  if (untaken() > 0) {
    {
      base::MutexLock g(m);
      idle = true;  // no request here: a stopping server closes it as it is
    }
    return awaitTaken(0, [this] { closeNow(); });
  }
  closeNow();
}

void Conn::lingerClose() {
  linger = false;
  error_code e;
  sock.shutdown(tcp::socket::shutdown_send, e);
  lingerLeft = kLingerBytes;
  lingerStep(Clock::now() + kLingerTime);
}

void Conn::lingerStep(Clock::time_point until) {
  if (!reading) buf.clear();
  readFor(until, [self = shared_from_this(), until](error_code ec, size_t n) {
    if (ec == net::error::eof) {
      self->readEnded = true;
      return self->finish();  // the refusal may still be untaken
    }
    if (ec || n >= self->lingerLeft) return self->closeNow();
    self->lingerLeft -= n;
    self->lingerStep(until);
  });
}

void Conn::closeNow() {
  closeSocketNow();
  if (handlerRunning || done) return;
  done = true;
  srv.connDone(shared_from_this());
}

// Strand: a client that takes none of its answer is reset, not closed: the
// answer's bytes waiting in the system's buffers go at once, not after minutes
// of retries.
void Conn::abortSocketNow() {
  error_code e;
  if (!closed) sock.set_option(net::socket_base::linger(true, 0), e);
  closeSocketNow();
}

// Strand: a connection closed for waiting on its client. Answer bytes the client has
// not let in are never to be taken: a reset frees them at once, where a graceful close
// would leave them to the system for minutes.
void Conn::closeOrReset() {
  if (untaken() > 0) return abortSocketNow();
  closeSocketNow();
}

// Strand: a stopping server waits on no client: a connection whose client has left
// answer bytes untaken is reset at once, what is queued for it dropped. True when it was.
bool Conn::dropIfStopping() {
  if (closed || handedOff || !serverStopping() || untaken() == 0) return false;
  abortSocketNow();
  fail();
  return true;
}

bool Conn::serverStopping() {
  base::MutexLock g(srv.m);
  return srv.stopping;
}

// The client has shut its sending side (an end of file): it sends nothing more, and
// may still read. That is no cancel: the request's context goes on, its answer goes
// out within the write pace, and the connection ends after it (finish). A client
// that goes away is seen when a write to it fails, or when the look after a write
// finds that the write was answered with a reset (lookPace).
void Conn::readClosed() {
  readEnded = true;
  std::function<void()> fn;
  {
    base::MutexLock g(m);
    finSeen = true;
    fn = std::move(onFin);
  }
  if (fn) fn();
}

void Conn::lateWhenReadEnded(std::function<void()> fn) {
  {
    base::MutexLock g(m);
    if (!finSeen) {
      onFin = std::move(fn);
      return;
    }
  }
  fn();
}

void Conn::closeSocketNow() {
  if (!closed) {
    closed = true;
    error_code e;
    rdeadline.t.cancel();
    plook.t.cancel();
    wtimer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, e);
    sock.close(e);
  }
  markBroken();
}

// A read or write failed or missed its deadline.
void Conn::fail() {
  markBroken();
  endCtx();
  closeNow();
  if (!writing) dropQueued();
}

void Conn::markBroken() {
  broken = true;
  {
    base::MutexLock g(m);
    cv.notify_all();
  }
  roomMaybe();
  endParked();
}

void Conn::endCtx() {
  base::CancelFunc c;
  {
    base::MutexLock g(m);
    c = cancel;
  }
  c();
}

// The client has gone: a parked answer is over (its writer's later calls fail).
void Conn::endParked() {
  uint64_t gen = 0;
  {
    base::MutexLock g(lateM);
    if (!parked || lateEnded) return;
    gen = lateGen;
  }
  lateFinish(gen);
}

// Strand: one read into buf; fn runs with its end. A read already outstanding
// (the watch) goes on with this deadline and fn instead. Missing the deadline closes the socket.
void Conn::readFor(Clock::time_point deadline, ReadFn fn) {
  onRead = std::move(fn);
  if (closed) {
    auto f = std::move(onRead);
    onRead = nullptr;
    return f(net::error::bad_descriptor, 0);
  }
  if (reading) return armRead(deadline);
  reading = true;
  armRead(deadline);
  sock.async_read_some(buf.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t n) {
    self->reading = false;
    self->rdeadline.due = Clock::time_point::max();
    self->buf.commit(n);
    auto f = std::move(self->onRead);
    self->onRead = nullptr;
    if (f) f(ec, n);
  });
}

void Conn::armRead(Clock::time_point deadline) { watch(rdeadline, deadline, &Conn::readTimedOut); }

void Conn::readTimedOut() {
  if (reading) closeOrReset();  // the read ends with an error, and its fn with it
}

// Strand: onDue runs once due has passed, unless d.due has been changed since.
void Conn::watch(Deadline& d, Clock::time_point due, void (Conn::*onDue)()) {
  d.due = due;
  if (due == Clock::time_point::max() || closed) return;
  if (d.pending && d.armed <= due) return;  // the pending wait looks again then
  d.pending = true;
  d.armed = due;
  uint64_t gen = ++d.gen;
  d.t.expires_at(due);
  d.t.async_wait([self = shared_from_this(), &d, gen, onDue](error_code ec) {
    if (gen != d.gen) return;  // a wait armed later took over
    d.pending = false;
    if (ec || self->closed || d.due == Clock::time_point::max()) return;
    if (Clock::now() < d.due) return self->watch(d, d.due, onDue);
    d.due = Clock::time_point::max();
    ((*self).*onDue)();
  });
}

// Handler: one read on the strand, waited for.
std::pair<error_code, size_t> Conn::awaitRead(Clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
  post([w, deadline](Conn& c) { c.readFor(deadline, [w](error_code ec, size_t n) { w->finish(ec, n); }); });
  w->wait();
  return {w->ec, w->n};
}

base::Result<size_t> Conn::read(char* b, size_t n) {
  if (tooLarge) return base::fail("http: request body too large");
  if (n == 0) return size_t{0};
  if (contentLength && *contentLength > limit) {
    tooLarge = true;
    keepAlive = false;
    return base::fail("http: request body too large");
  }
  if (aheadOff < ahead.size()) {
    size_t k = std::min(n, ahead.size() - aheadOff);
    std::memcpy(b, ahead.data() + aheadOff, k);
    aheadOff += k;
    return k;
  }
  if (bodyDone) return size_t{0};
  if (refusal != 0) return base::fail("http: malformed request body");
  for (;;) {
    if (broken) return base::fail("http: connection closed");
    size_t filled = 0;
    if (int st = parseBody(b, n, filled); st != 0) {
      refusal = st;
      keepAlive = false;
      return base::failf("http: malformed request body");
    }
    if (tooLarge) {
      keepAlive = false;
      return base::fail("http: request body too large");
    }
    if (bodyDone) post([](Conn& c) { c.startWatch(); });
    if (filled > 0 || bodyDone) return filled;
    auto start = Clock::now();
    auto [ec, got] = awaitRead(bodyPace.deadline(start));
    if (ec == net::error::eof) {
      // The body cannot come whole; the handler's answer still goes out.
      readClosed();
      return base::failf("http: reading the body: {}", ec.message());
    }
    if (ec || !bodyPace.moved(start, Clock::now(), got)) {
      post([](Conn& c) { c.fail(); });
      markBroken();
      endCtx();
      if (ec && ec != net::error::operation_aborted && ec != net::error::bad_descriptor) {
        return base::failf("http: reading the body: {}", ec.message());
      }
      return base::fail("http: reading the body: too slow");
    }
  }
}

// ---- writing answers ----

// From a handler's thread: the bytes go out in order after what came before.
void Conn::enqueue(std::string data, bool last) {
  if (data.empty()) return;
  {
    base::MutexLock g(m);
    queuedTotal += data.size();
  }
  srv.unsent->add(data.size());
  auto fn = [d = std::move(data)](Conn& c) mutable {
    c.outq.push_back(std::move(d));
    if (!c.writing) c.writeMore();
  };
  if (last) return defer(std::move(fn));
  post(std::move(fn));
}

// The same on the strand, queued at once (a whenDrained after it waits for it).
void Conn::enqueueHere(std::string data) {
  if (data.empty()) return;
  {
    base::MutexLock g(m);
    queuedTotal += data.size();
  }
  srv.unsent->add(data.size());
  outq.push_back(std::move(data));
  if (!writing) writeMore();
}

// Strand: what is queued and never to be written counts as gone.
void Conn::dropQueued() {
  uint64_t dropped = 0;
  for (auto& s : outq) dropped += s.size();
  dropped -= std::min<uint64_t>(dropped, outOff);
  outq.clear();
  outOff = 0;
  {
    base::MutexLock g(m);
    sentTotal += dropped;
    cv.notify_all();
  }
  srv.unsent->take(dropped);
  roomMaybe();
}

// Strand: writes what is queued, as much as the socket takes, within the write pace.
void Conn::writeMore() {
  if (broken) {
    writing = false;
    dropQueued();
    if (auto f = std::exchange(drained, nullptr)) f();
    return;
  }
  if (outq.empty()) {
    writing = false;
    if (auto f = std::exchange(drained, nullptr)) f();
    return;
  }
  writing = true;
  std::vector<net::const_buffer> bufs;
  size_t bytes = 0;
  for (size_t i = 0; i < outq.size() && i < 64 && bytes < (1u << 20); ++i) {
    std::string_view s = outq[i];
    if (i == 0) s.remove_prefix(outOff);
    bufs.emplace_back(net::buffer(s.data(), s.size()));
    bytes += s.size();
  }
  sock.async_write_some(bufs, continuation([self = shared_from_this()](error_code ec, size_t n) {
    self->wroteOut(n);
    size_t left = n;
    while (left > 0 && !self->outq.empty()) {
      size_t rest = self->outq.front().size() - self->outOff;
      if (left >= rest) {
        left -= rest;
        self->outq.pop_front();
        self->outOff = 0;
      } else {
        self->outOff += left;
        left = 0;
      }
    }
    {
      base::MutexLock g(self->m);
      self->sentTotal += n;
      self->cv.notify_all();
    }
    self->srv.unsent->take(n);
    self->roomMaybe();
    if (ec) {
      self->writing = false;
      self->fail();
    }
    self->writeMore();
  }));
}

// Strand: fn once every queued byte is written (or can never be).
void Conn::whenDrained(std::function<void()> fn) {
  if (!writing && outq.empty()) return fn();
  drained = std::move(fn);
}

// Handler: waits until at most target bytes ever queued are still unwritten.
void Conn::waitSent(uint64_t target) {
  base::UniqueLock l(m);
  cv.wait(l.native(), [&]() REQUIRES(m) { return sentTotal >= target || broken; });
}

size_t Conn::queuedNow() {
  base::MutexLock g(m);
  return broken ? 0 : static_cast<size_t>(queuedTotal - sentTotal);
}

// Runs the waiting whenBelow callback once the queue is short enough or the socket broke.
void Conn::roomMaybe() {
  std::function<void()> fn;
  {
    base::MutexLock g(m);
    if (!roomFn || (queuedTotal - sentTotal > roomBelow && !broken)) return;
    fn = std::exchange(roomFn, nullptr);
  }
  fn();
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
  if (!keepAlive || serverStopping() || readEnded) {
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
  if (out.capacity() > kKeepOut) std::string().swap(out);
}

// Hands the bytes to the socket at once. What this flush adds never makes it
// wait; it waits while more than kHighWater of what came before is unwritten.
base::Status Conn::flush() {
  if (broken) return base::fail("http: connection closed");
  std::string wire;
  if (!headSent) {
    wire = head(std::nullopt);
    headSent = true;
  }
  appendOut(wire);
  uint64_t before;
  {
    base::MutexLock g(m);
    before = queuedTotal;
  }
  enqueue(std::move(wire));
  if (before > kHighWater) waitSent(before - kHighWater);
  if (broken) return base::fail("http: connection closed");
  return base::ok();
}

void Conn::finishResponse() {
  std::string wire;
  if (!headSent) {
    wire = head(out.size());
    headSent = true;
    if (!noBody) wire += out;
    if (out.capacity() > kKeepOut) std::string().swap(out);
  } else {
    appendOut(wire);
    if (chunked && !noBody) wire += "0\r\n\r\n";  // a HEAD answer has no body, not even its end
  }
  out.clear();
  enqueue(std::move(wire), true);
}

// ---- detached answers ----

ConnLate::ConnLate(std::shared_ptr<Conn> conn, uint64_t g) : c(std::move(conn)), gen(g) { c->srv.late.add(); }

ConnLate::~ConnLate() {
  c->lateFinish(gen);
  LateWriters& all = c->srv.late;
  c.reset();  // before the server may go
  all.done();
}

std::shared_ptr<LateWriter> Conn::detach() {
  {
    base::MutexLock g(lateM);
    if (detachedNow) return nullptr;
  }
  (void)flush();  // a failed flush ends the stream for the late writer too
  base::MutexLock g(lateM);
  detachedNow = true;
  lateEnded = false;
  return std::make_shared<ConnLate>(shared_from_this(), ++lateGen);
}

base::Status Conn::lateWrite(uint64_t gen, std::string_view data) {
  base::MutexLock g(lateM);
  if (gen != lateGen || !detachedNow || lateEnded) return base::fail("http: the answer has ended");
  if (broken) return base::fail("http: connection closed");
  if (noBody || data.empty()) return base::ok();
  out.append(data);
  std::string wire;
  appendOut(wire);
  enqueue(std::move(wire));
  return base::ok();
}

void Conn::lateWhenBelow(size_t below, std::function<void()> fn) {
  {
    base::MutexLock g(m);
    if (queuedTotal - sentTotal > below && !broken) {
      roomFn = std::move(fn);
      roomBelow = below;
      return;
    }
  }
  fn();
}

void Conn::lateFinish(uint64_t gen, bool cut) {
  bool wasParked = false;
  {
    base::MutexLock g(lateM);
    if (gen != lateGen || !detachedNow || lateEnded) return;
    lateEnded = true;
    lateCut = cut;
    wasParked = parked;
  }
  {
    base::MutexLock g(m);
    onFin = nullptr;  // it belongs to this answer
  }
  if (wasParked) post([](Conn& c) { c.afterLate(); });
}

// ---- HTTP/2 ----

// Strand: hands the connection to an HTTP/2 session; it finishes the connection when it ends.
void Conn::serveH2(std::optional<h2::Upgraded> up) {
  h2::Setup setup;
  setup.socket = &sock;
  setup.initial.assign(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  setup.upgraded = std::move(up);
  setup.handler = &srv.handler;
  setup.opts = &srv.opts;
  setup.root = srv.root;
  setup.remoteAddr = remoteAddr;
  setup.late = &srv.late;
  setup.runner = srv.runner.get();
  setup.ahead = srv.ahead.get();
  setup.unsent = srv.unsent.get();
  setup.waitingSince = &waitingSince;
  setup.tookAt = &tookAt;
  {
    base::MutexLock g(m);
    idle = false;
  }
  handedOff = true;
  handlerRunning = true;  // the session holds the connection until it ends
  h2::serve(
      std::move(setup),
      [this](std::function<void()> stop) {
        base::MutexLock g(m);
        h2stop = std::move(stop);
        base::MutexLock sg(srv.m);
        if (srv.stopping) h2stop();
      },
      [self = shared_from_this()] {
        {
          base::MutexLock g(self->m);
          self->h2stop = nullptr;
        }
        self->post([](Conn& c) {
          c.handlerRunning = false;
          c.closeNow();
        });
      });
}

// ---- answers that stream from a source ----

namespace {

// Reads the next chunk only once the client has taken the last. Wakes (room, the
// context's end) may come from any thread, also while a step runs: one step at a
// time, and a wake during one makes it go round again.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  BodyPump(base::Context ctx, std::shared_ptr<LateWriter> w, std::function<base::Result<size_t>(char*, size_t)> read,
           std::optional<uint64_t> length)
      : ctx_(std::move(ctx)), w_(std::move(w)), read_(std::move(read)), length_(length) {
    sourcesOpen++;
  }
  ~BodyPump() { release(); }

  void start() {
    std::weak_ptr<BodyPump> weak = shared_from_this();
    hook_ = ctx_.onDone([weak] { wake(weak); });
    step();
  }

 private:
  static void wake(const std::weak_ptr<BodyPump>& weak) {
    if (auto p = weak.lock()) runOnRequestThreads([p] { p->step(); });
  }

  void step() {
    {
      base::MutexLock l(m_);
      if (running_) {
        again_ = true;
        return;
      }
      running_ = true;
    }
    for (;;) {
      pump();
      base::MutexLock l(m_);
      if (!again_) {
        running_ = false;
        return;
      }
      again_ = false;
    }
  }

  // One step's work: on until the client lags, the source ends or the answer does.
  // Only the source's own end ends the answer whole; any other is a cut.
  void pump() {
    if (!w_) return;
    for (;;) {
      if (ctx_.done()) return end(false);
      if (w_->queued() >= kChunk) {
        buf_ = std::string();  // a waiting answer holds only what is queued
        // The callback keeps the pump alive meanwhile; the writer runs it, at the
        // latest, when its client goes.
        w_->whenBelow(kChunk - 1, [self = shared_from_this()] { runOnRequestThreads([self] { self->step(); }); });
        return;
      }
      if (buf_.empty()) buf_.resize(kChunk);
      auto n = read_(buf_.data(), buf_.size());
      if (!n || *n == 0) return end(n.has_value() && (!length_ || sent_ == *length_));
      sent_ += *n;
      if ((length_ && sent_ > *length_) || !w_->write(std::string_view(buf_.data(), *n))) return end(false);
    }
  }
  void end(bool whole) {
    whole ? w_->finish() : w_->cut();
    w_.reset();
    release();
    buf_ = std::string();
  }
  // The source goes (a file, say), and with it its place under the cap.
  void release() {
    if (!std::exchange(holds_, false)) return;
    read_ = nullptr;
    sourcesOpen--;
  }

  base::Mutex m_;
  bool running_ GUARDED_BY(m_) = false;
  bool again_ GUARDED_BY(m_) = false;
  base::Context ctx_;
  std::shared_ptr<LateWriter> w_;  // the step's
  std::function<base::Result<size_t>(char*, size_t)> read_;
  bool holds_ = true;  // the source is open
  std::optional<uint64_t> length_;  // the answer's Content-Length, when it has one
  uint64_t sent_ = 0;
  std::string buf_;
  base::DoneHook hook_;
};

}  // namespace

void sendBody(const base::Context& ctx, ResponseWriter& w, std::function<base::Result<size_t>(char*, size_t)> read) {
  std::optional<uint64_t> length;
  if (auto cl = w.header().get("Content-Length"); !cl.empty()) {
    if (auto v = base::parseUint(cl)) length = *v;
  }
  auto late = w.detach();
  if (!late) {
    // In place: a handler that throws leaves its answer unfinished, not whole.
    std::string buf(BodyPump::kChunk, '\0');
    for (;;) {
      if (ctx.done()) throw std::runtime_error("http: the answer was cut");
      auto n = read(buf.data(), buf.size());
      if (!n) throw std::runtime_error(n.error().text());
      if (*n == 0 || !w.write(std::string_view(buf.data(), *n))) return;
    }
  }
  std::make_shared<BodyPump>(ctx, std::move(late), std::move(read), length)->start();
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { shutdown(); }

int defaultIoThreads() { return std::clamp(base::usableCores(), 1, 4) + 1; }

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view addr, Handler h, ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(h);
  impl->opts = opts;
  impl->cap = connectionCap(opts.maxConnections);
  impl->ahead = std::make_unique<Budget>(opts.readAheadBudget);
  impl->unsent = std::make_unique<Unsent>(opts.unsentBudget);
  // Quick handlers may run on the I/O threads, all but one: one always stays
  // free for socket work, and with one I/O thread every handler runs on the pool.
  impl->runner = std::make_unique<Runner>(
      impl->pools->requests, std::max(1, opts.ioThreads) - 1,
      [io = &impl->ioc](std::function<void()> f) { net::defer(io->get_executor(), std::move(f)); },
      [io = &impl->ioc](std::chrono::milliseconds d, std::function<void()> f) {
        auto t = std::make_shared<net::steady_timer>(*io, d);
        t->async_wait([t, f = std::move(f)](error_code) { f(); });
      });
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
  // Draining the backlog after each accept must not block.
  if (!ec) impl->acceptor.non_blocking(true, ec);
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
  opts.routeInline = [&mux](std::string_view p) { return mux.inlineOk(p); };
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
    base::MutexLock g(s.m);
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
    base::MutexLock g(s.m);
    open.assign(s.conns.begin(), s.conns.end());
  }
  // Connections waiting for a request close now; those whose clients have left answer
  // bytes untaken are reset now, whatever they wait for (dropIfStopping).
  for (auto& c : open) {
    c->post([](Conn& conn) {
      if (conn.dropIfStopping()) return;
      bool idle;
      {
        base::MutexLock g(conn.m);
        idle = conn.idle;
      }
      if (idle) conn.closeSocketNow();
    });
    base::MutexLock g(c->m);
    if (c->h2stop) c->h2stop();
  }
  {
    base::UniqueLock l(s.m);
    s.cv.wait_for(l.native(), s.opts.shutdownTimeout, [&]() REQUIRES(s.m) { return s.conns.empty(); });
    open.assign(s.conns.begin(), s.conns.end());
  }
  // What is still open after the grace period is closed under its handler (reset
  // when its client has left answer bytes untaken).
  for (auto& c : open) c->post([](Conn& conn) { conn.closeOrReset(); });
  {
    base::UniqueLock l(s.m);
    s.cv.wait(l.native(), [&]() REQUIRES(s.m) { return s.conns.empty(); });
  }
  {
    // Handlers still on the pool hold their connections: they go first.
    base::UniqueLock l(s.m);
    s.cv.wait(l.native(), [&]() REQUIRES(s.m) { return s.tasks == 0; });
  }
  // So do the writers of detached answers, which their owners drop once ended.
  (void)s.late.waitGone(s.opts.shutdownTimeout);
  s.reap();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.join();
  s.ioThreads.clear();
  s.pools.release();
}

void runOnRequestThreads(std::function<void()> f) {
  base::UniqueLock l(poolsMu());
  if (livePools) return livePools->requests.run(std::move(f));
  l.unlock();
  f();
}

void runOnLateThreads(std::function<void()> f) {
  base::UniqueLock l(poolsMu());
  if (livePools) return livePools->late.run(std::move(f));
  l.unlock();
  f();
}

int requestThreadsBusy() {
  base::MutexLock l(poolsMu());
  return livePools ? livePools->requests.busy() : 0;
}

}  // namespace tarvo::http
