// HTTP/2 over plain TCP with nghttp2. The session lives on the connection's
// strand: socket reads feed it, and it writes whenever it has frames. A stream's
// handler runs on the request pool once the stream's headers and body (up to the
// read-ahead) are in; it talks to the session only by posting to the strand, and
// bodies pass through small buffers under a lock.
//
// Flow control: while a body is read ahead its window opens as bytes come; once
// the handler runs, only as the handler reads, so a running stream holds at most
// one window of unread body. An answer waiting for the client's window holds no
// thread (unless its handler keeps writing) and only what was queued for it.
//
// A connection has at most 100 streams open, runs at most
// ServerOptions::streamHandlers handlers at once (its other ready streams wait
// their turn without a thread), and has at most twice 100 handlers or detached
// answers still finishing. Its ready streams wait too while the answers its
// client has not taken pass ServerOptions::unsentPerConnection, or, once the
// server's all together pass unsentBudget, while it holds any or runs a handler.
//
// One timer per connection checks the deadlines: a header block must be whole
// within the head timeout (else the connection closes), a body must keep the body
// pace and an answer the write pace (else the stream is reset), the client must
// take the frames written to the socket at the write pace (else the connection is
// reset), and a connection without streams is sent away after the idle timeout.
// PING, SETTINGS and WINDOW_UPDATE frames keep nothing alive. Answers all handed to
// the system but not taken by the client hold a connection without streams to the
// write pace instead; a connection ended for waiting on its client while it has left
// answer bytes untaken is reset, so that the system does not keep them for it. A
// client that shuts its sending side still gets what it was answered.

#include "internal/base/text.h"
#include "internal/http/h2.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "internal/base/mutex.h"
#include "internal/http/pace.h"
#include "internal/http/pool.h"

namespace tarvo::http::h2 {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMaxStreams = 100;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnWindow = 16 << 20;
constexpr size_t kHighWater = 1 << 20;  // answer bytes a handler may have queued before its flush waits
constexpr size_t kMaxHeaderBytes = 64 * 1024 - 1024;
// Request bytes still taken (and dropped) after the answer is complete, so that
// a client still sending gets to read the answer; beyond, the stream is reset.
constexpr size_t kDiscardMax = 256 * 1024;
// Resets from the client beyond this burst and rate end the connection with
// ENHANCE_YOUR_CALM: opening streams only to reset them costs the server work.
constexpr double kResetBurst = 200;
constexpr double kResetRate = 50;  // a second
// Ids of streams lately closed, whose late frames (trailers crossing a reset) are no error.
constexpr size_t kRecentClosed = 256;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool connectionSpecific(std::string_view name) {
  return equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding") || equalFold(name, "Keep-Alive") ||
         equalFold(name, "Upgrade") || equalFold(name, "Proxy-Connection") || equalFold(name, "TE");
}

struct Nv {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp2_nv> nv;
  void add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
  const nghttp2_nv* build() {
    nv.clear();
    for (auto& [k, v] : fields) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv.data();
  }
};

}  // namespace

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Setup s)
      : setup(std::move(s)),
        strand(setup.socket->get_executor()),
        tick(strand),
        wpace(setup.opts->writeTimeout, setup.opts->writeMinRate) {}
  ~Session() {
    if (ng) nghttp2_session_del(ng);
  }

  Setup setup;
  net::any_io_executor strand;
  nghttp2_session* ng = nullptr;
  net::steady_timer tick;

  // ---- strand only ----
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> queued;  // ready, waiting for a handler slot
  int handlers = 0;                            // handlers running now
  int busy = 0;                                // streams whose work is on the server's side
  uint64_t aheadHeld = 0;                      // body bytes read ahead on this connection
  int32_t maxSeen = 0;                         // the highest stream id the client began
  std::deque<int32_t> recent;                  // ids lately closed
  double resetTokens = kResetBurst;
  Clock::time_point resetAt;
  bool writing = false;
  bool sendQueued = false;  // a send is due once the strand's queued work has run
  bool dead = false;
  bool goingAway = false;  // a GOAWAY is out
  bool fatal = false;      // the client broke the protocol
  bool clientAway = false;  // the client sent GOAWAY
  bool readEnded = false;   // or shut its sending side
  bool draining = false;    // and is done: the end follows once it has taken its answers
  Clock::time_point lastActive;  // when a stream last opened or closed
  // The connection's write pace: what the client takes of the frames written, looked
  // at each tick while the socket may hold any, whatever its streams do. Its answer
  // is the latest one begun on the connection (a stream's head handed over): no
  // credit taken for one answer is spent on another.
  WritePace wpace;
  bool mayBeUntaken = false;  // frames were written since the socket last held none
  bool heldUntaken = false;   // with no stream open, answers waited untaken at the last tick
  std::string wbuf;
  size_t wOff = 0;
  std::array<uint8_t, 16384> rbuf{};

  // Answer bytes handlers have handed over and nghttp2 has not taken (it takes
  // them as the client's window and the socket allow).
  std::atomic<uint64_t> unsent = 0;
  // This connection's reservations in the server's budget: its own handlers never
  // hold back its others (it has its streamHandlers), only other connections'.
  std::atomic<uint64_t> reservedHere = 0;

  base::Mutex m;
  bool finished GUARDED_BY(m) = false;
  int running GUARDED_BY(m) = 0;  // handlers and detached answers not yet ended
  // Under m: taken by whoever sees the end first. Not GUARDED_BY: serve sets it
  // before the session is shared.
  std::function<void()> onEnd;

  // Under m: the callback to run once the socket is done and no handler runs.
  std::function<void()> takeEnd() REQUIRES(m) {
    if (!finished || running > 0) return nullptr;
    return std::move(onEnd);
  }

  base::Status init();
  void readMore();
  void send();
  void sendSoon();
  void writeSome();
  void die() EXCLUDES(m);
  void abort();
  void closeOrReset();
  void readClosed();
  bool lookPace(Clock::time_point now);
  void fail();
  void stop();
  void startTick();
  void check();
  void prepare(const std::shared_ptr<Stream>& st);
  void ready(const std::shared_ptr<Stream>& st);
  bool mayStart() const;
  void admit();
  void startHandler(const std::shared_ptr<Stream>& st);
  void handlerReturned();
  void workDone();
  void setBusy(int delta);
  void releaseAhead(Stream& st);
  void kick(const std::shared_ptr<Stream>& st);
  void consume(int32_t id, size_t n);
  void reset(int32_t id, uint32_t code);
  bool recentlyClosed(int32_t id) const;
  // Answer bytes handed over, and taken (or dropped with their stream): any thread.
  void held(uint64_t n) {
    unsent.fetch_add(n, std::memory_order_relaxed);
    if (setup.unsent) setup.unsent->add(n);
  }
  void taken(uint64_t n) {
    unsent.fetch_sub(n, std::memory_order_relaxed);
    if (setup.unsent) setup.unsent->take(n);
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);
};

class Stream final : public Request, public ResponseWriter, public std::enable_shared_from_this<Stream> {
 public:
  // Head: the header block is coming. Ahead: the body is read before the handler.
  // Queued: ready, waiting for a handler slot. Running: the handler has it (and
  // after it a detached answer, until its end).
  enum class Phase { Head, Ahead, Queued, Running };

  Stream(std::shared_ptr<Session> s, int32_t i)
      : sess(std::move(s)),
        id(i),
        wpace(sess->setup.opts->writeTimeout, sess->setup.opts->writeMinRate),
        bodyPace(sess->setup.opts->bodyIdleTimeout, sess->setup.opts->bodyMinRate) {
    proto = "HTTP/2.0";
  }
  void setCtx(base::Context c) { ctx_ = std::move(c); }

  std::shared_ptr<Session> sess;
  int32_t id;

  // ---- strand only ----
  Phase phase = Phase::Head;
  Clock::time_point headDeadline;
  Clock::time_point aheadSince;  // the read-ahead's wait began
  uint64_t aheadLimit = 0;
  uint64_t charged = 0;    // bytes read ahead, counted against the budgets
  size_t headerBytes = 0;
  bool submitted = false;  // the answer's head went to the session
  bool closed = false;     // the session is done with the stream
  bool answered = false;   // the answer's last frame went out
  bool resetSent = false;
  size_t discarded = 0;    // request bytes dropped unread
  bool wwaiting = false;   // answer bytes wait for the client
  Clock::time_point wstart;
  Pace wpace;

  // ---- body in (under m) ----
  base::Mutex m;
  std::condition_variable cv;
  std::string in GUARDED_BY(m);
  size_t inOff GUARDED_BY(m) = 0;
  // Not GUARDED_BY: set on the strand without m before the handler starts.
  bool inEnd = false;
  bool gone GUARDED_BY(m) = false;  // reset, or the connection ended
  // Counts Unsent::reserve() in the server's budget until the handler hands over its
  // first bytes: connections that each start their handlers at once, for clients that
  // take nothing, would otherwise make all those answers before any is counted.
  bool reserved GUARDED_BY(m) = false;
  uint64_t limit = 0;
  bool quick = false;  // the route may run its handler on an I/O thread
  uint64_t bodyRead = 0;    // the handler's
  size_t preConsumed GUARDED_BY(m) = 0;   // of in, bytes whose window was opened while reading ahead
  Pace bodyPace GUARDED_BY(m);
  std::atomic<bool> tooLarge = false;
  base::CancelFunc cancel;  // set before the handler runs

  // ---- answer (handler side) ----
  Headers respHeader;
  int status = 0;
  bool headSent = false;
  bool noBody = false;
  std::string out;
  // ---- answer handed over (under m) ----
  Nv head GUARDED_BY(m);
  std::string pend GUARDED_BY(m);
  size_t pendOff GUARDED_BY(m) = 0;
  uint64_t queuedTotal GUARDED_BY(m) = 0;  // answer bytes ever handed over
  uint64_t sentTotal GUARDED_BY(m) = 0;    // of them, taken by the session
  bool ended GUARDED_BY(m) = false;
  Nv trailers GUARDED_BY(m);
  // A detached answer (under m): parked once the handler has returned while it is open.
  bool detachedNow GUARDED_BY(m) = false;
  bool parked GUARDED_BY(m) = false;
  bool lateEnded GUARDED_BY(m) = false;
  // The answer ends short (cut, or a handler that threw after its head): the stream
  // is reset, never ended as if whole.
  bool cutShort GUARDED_BY(m) = false;
  std::function<void()> roomFn GUARDED_BY(m);
  size_t roomBelow GUARDED_BY(m) = 0;

  base::Result<size_t> read(char* b, size_t n) override {
    if (tooLarge) return base::fail("http: request body too large");
    if (n == 0) return size_t{0};
    if (contentLength && *contentLength > limit) {
      tooLarge = true;
      return base::fail("http: request body too large");
    }
    size_t k = 0, toConsume = 0;
    {
      base::UniqueLock l(m);
      while (in.size() == inOff) {
        if (inEnd) return size_t{0};
        if (gone) return base::fail("http: stream reset");
        auto start = Clock::now();
        bool got = cv.wait_until(l.native(), bodyPace.deadline(start),
                                  [&]() REQUIRES(m) { return in.size() > inOff || inEnd || gone; });
        if (!got || !bodyPace.moved(start, Clock::now(), in.size() - inOff)) {
          l.unlock();
          net::post(sess->strand, [s = sess, id = id] { s->reset(id, NGHTTP2_CANCEL); });
          return base::fail("http: reading the body: too slow");
        }
      }
      k = std::min(n, in.size() - inOff);
      std::memcpy(b, in.data() + inOff, k);
      inOff += k;
      if (inOff == in.size()) {
        in.clear();
        inOff = 0;
      }
      size_t pre = std::min(k, preConsumed);
      preConsumed -= pre;
      toConsume = k - pre;
    }
    bodyRead += k;
    if (toConsume > 0) net::post(sess->strand, [s = sess, id = id, toConsume] { s->consume(id, toConsume); });
    if (bodyRead > limit) {
      tooLarge = true;
      return base::fail("http: request body too large");
    }
    return k;
  }

  Headers& header() override { return respHeader; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool headerWritten() const override { return headSent; }

  base::Status write(std::string_view data) override {
    if (isGone()) return base::fail("http: stream closed");
    if (noBody) return base::ok();
    out.append(data);
    if (out.size() >= 64 * 1024) return flush();
    return base::ok();
  }

  // Hands what was written to the session. What this flush adds never makes it
  // wait; it waits while more than kHighWater of what came before is untaken.
  base::Status flush() override EXCLUDES(m) {
    uint64_t before = 0;
    {
      base::UniqueLock l(m);
      if (gone) return base::fail("http: stream closed");
      if (!headSent) takeHead(std::nullopt);
      before = queuedTotal;
      handOver();
    }
    net::post(sess->strand, [s = sess, self = shared_from_this()] { s->kick(self); });
    base::UniqueLock l(m);
    if (before > kHighWater) cv.wait(l.native(), [&]() REQUIRES(m) { return sentTotal + kHighWater >= before || gone; });
    if (gone) return base::fail("http: stream closed");
    return base::ok();
  }

  // After the handler: the rest of the answer and its trailers. False when the
  // stream is gone (nothing to send).
  bool finish() EXCLUDES(m) {
    {
      base::MutexLock l(m);
      if (gone) return false;
      if (!headSent) takeHead(out.size());
      handOver();
      for (const auto& [k, v] : ResponseWriter::trailer()) {
        if (!connectionSpecific(k)) trailers.add(base::toLower(k), v);
      }
      ended = true;
    }
    return true;
  }

  bool isGone() EXCLUDES(m) {
    base::MutexLock l(m);
    return gone;
  }

  std::shared_ptr<LateWriter> detach() override EXCLUDES(m);

  base::Status lateWrite(std::string_view data) EXCLUDES(m) {
    {
      base::MutexLock l(m);
      if (lateEnded) return base::fail("http: the answer has ended");
      if (gone) return base::fail("http: stream closed");
      if (noBody || data.empty()) return base::ok();
      pend.append(data);
      queuedTotal += data.size();
      sess->held(data.size());
    }
    net::post(sess->strand, [s = sess, self = shared_from_this()] { s->kick(self); });
    return base::ok();
  }
  size_t queued() EXCLUDES(m) {
    base::MutexLock l(m);
    return gone ? 0 : pend.size() - pendOff;
  }
  void lateWhenBelow(size_t below, std::function<void()> fn) EXCLUDES(m) {
    {
      base::MutexLock l(m);
      if (pend.size() - pendOff > below && !gone) {
        roomFn = std::move(fn);
        roomBelow = below;
        return;
      }
    }
    fn();
  }
  // The client has gone: a parked answer is over (its writer's later calls fail).
  void endParked() EXCLUDES(m) {
    {
      base::MutexLock l(m);
      if (!parked || lateEnded) return;
    }
    lateFinish({});
  }
  // Under m: the whenBelow callback to run (after unlocking), if it is due.
  std::function<void()> takeRoom() REQUIRES(m) {
    if (!roomFn || (pend.size() - pendOff > roomBelow && !gone)) return nullptr;
    return std::exchange(roomFn, nullptr);
  }
  // Marks the stream gone, wakes whoever waits, ends its context.
  void goneNow() EXCLUDES(m) {
    std::function<void()> room;
    {
      base::MutexLock l(m);
      gone = true;
      cv.notify_all();
      // What the client never took goes now, not with the last reference.
      unreserve();
      sess->taken(pend.size() - pendOff);
      std::string().swap(pend);
      pendOff = 0;
      room = takeRoom();
    }
    if (room) room();
    cancel();
    endParked();
  }
  void lateFinish(Headers trailer, bool cut = false) EXCLUDES(m);
  // After the handler (returned: its thread is free), or after a detached answer:
  // the end of the stream's work.
  void done(bool returned);

 private:
  // Under m: what the handler wrote goes to the session's side. Moved, not
  // copied, when nothing waits before it: a large answer is held once.
  void handOver() REQUIRES(m) {
    unreserve();
    queuedTotal += out.size();
    sess->held(out.size());
    if (pend.empty()) {
      pend.swap(out);
    } else {
      pend += out;
    }
    out.clear();
  }

  // Under m: the handler's place in the server's budget, once it hands over its
  // first bytes, returns or loses its stream.
  void unreserve() REQUIRES(m) {
    if (!reserved) return;
    reserved = false;
    if (!sess->setup.unsent) return;
    sess->setup.unsent->take(sess->setup.unsent->reserve());
    sess->reservedHere.fetch_sub(sess->setup.unsent->reserve(), std::memory_order_relaxed);
  }

 public:
  void reserve() REQUIRES(m) {
    if (reserved || !sess->setup.unsent) return;
    reserved = true;
    sess->reservedHere.fetch_add(sess->setup.unsent->reserve(), std::memory_order_relaxed);
    sess->setup.unsent->add(sess->setup.unsent->reserve());
  }
  void handlerBack() EXCLUDES(m) {
    base::MutexLock l(m);
    unreserve();
  }

 private:
  // Under m: the answer's head, from what the handler set.
  void takeHead(std::optional<size_t> length) REQUIRES(m) {
    headSent = true;
    if (status == 0) status = 200;
    head.add(":status", std::to_string(status));
    for (const auto& [k, v] : respHeader) {
      if (connectionSpecific(k)) continue;
      if (equalFold(k, "Content-Length") && length) continue;
      head.add(base::toLower(k), v);
    }
    bool bodyless = status == 204 || status == 304 || method == "HEAD";
    if (length && !bodyless && ResponseWriter::trailer().empty()) head.add("content-length", std::to_string(*length));
    if (bodyless) noBody = true;
  }
};

base::Status Session::init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Session::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Session::onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_settings(opt, 32);
  // nghttp2's own limit stays behind ours, which answers with ENHANCE_YOUR_CALM.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 100);
  int rv = nghttp2_session_server_new2(&ng, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::failf("http2: {}", nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  if (setup.upgraded) {
    const auto& u = *setup.upgraded;
    auto st = std::make_shared<Stream>(shared_from_this(), 1);
    rv = nghttp2_session_upgrade2(ng, reinterpret_cast<const uint8_t*>(u.settings.data()), u.settings.size(),
                                  u.method == "HEAD", nullptr);
    if (rv != 0) return base::failf("http2: upgrade: {}", nghttp2_strerror(rv));
    st->method = u.method;
    st->target = u.target;
    st->Request::header = u.header;
    st->inEnd = true;
    streams[1] = st;
    maxSeen = 1;
    prepare(st);
    ready(st);
  }
  rv = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv != 0) return base::failf("http2: {}", nghttp2_strerror(rv));
  // The connection's own window, so that many streams are not held up by it.
  nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return base::ok();
}

void Session::readMore() {
  if (dead || fatal) return;
  auto self = shared_from_this();
  setup.socket->async_read_some(net::buffer(rbuf), [self](error_code ec, size_t n) {
    if (self->dead) return;
    if (ec == net::error::eof) return self->readClosed();
    if (ec) return self->die();
    ssize_t rv = nghttp2_session_mem_recv(self->ng, self->rbuf.data(), n);
    if (rv < 0) return self->fail();
    self->send();
    self->readMore();
  });
}

void Session::startTick() {
  const ServerOptions& o = *setup.opts;
  auto every = std::min({o.headerTimeout, o.bodyIdleTimeout, o.writeTimeout, o.idleTimeout}) / 4;
  every = std::clamp<std::chrono::milliseconds>(every, std::chrono::milliseconds(10), std::chrono::seconds(1));
  tick.expires_after(every);
  tick.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->dead) return;
    self->check();
    if (!self->dead) self->startTick();
  });
}

// The deadlines of the connection and its streams.
void Session::check() {
  auto now = Clock::now();
  if (readEnded && clientReset(setup.socket->native_handle())) return die();
  if (!lookPace(now)) return;
  if (writing) {
    // The socket, not the client's windows, holds the streams' answers back, which
    // costs their paces nothing.
    for (auto& [id, st] : streams) {
      if (st->wwaiting) st->wstart = now;
    }
  }
  if (fatal) return;
  for (auto& [id, st] : streams) {
    if (st->phase == Stream::Phase::Head && now >= st->headDeadline) return closeOrReset();
    bool slow = st->wwaiting && now >= st->wpace.deadline(st->wstart);
    if (st->phase == Stream::Phase::Ahead) {
      base::MutexLock l(st->m);
      slow = slow || now >= st->bodyPace.deadline(st->aheadSince);
    }
    if (slow && !st->resetSent) {
      st->resetSent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  // With no stream open, answers left untaken hold the connection to the write pace,
  // not the idle timeout, which counts from when they are taken.
  bool holds = streams.empty() && !writing && mayBeUntaken &&
               untakenBytes(setup.socket->native_handle()) > (draining ? 0 : kUntakenMax);
  if (std::exchange(heldUntaken, holds) && !holds) lastActive = std::max(lastActive, now);
  if (streams.empty() && !writing && !holds) {
    if (draining) return die();
    if (now >= lastActive + setup.opts->idleTimeout) {
      // A client that has left bytes untaken all this while takes no GOAWAY either.
      if (untakenBytes(setup.socket->native_handle()) > 0) return abort();
      return stop();
    }
  }
  // The server's budget moves with other connections' clients too.
  admit();
  send();
}

void Session::send() {
  if (writing || dead) return;
  std::string data;
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng, &p);
    if (n < 0) return die();
    if (n == 0) break;
    data.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    if (data.size() >= 256 * 1024) break;
  }
  // Answers taken just now, or streams closed, may leave room for those waiting.
  if (!queued.empty()) admit();
  if (data.empty()) {
    if (fatal) return closeOrReset();
    if (readEnded && !streams.empty()) return;  // their answers still go out
    bool wantsMore = !readEnded && (nghttp2_session_want_read(ng) || nghttp2_session_want_write(ng));
    // The idle timeout's GOAWAY, or the server's.
    if (goingAway && (streams.empty() || !wantsMore)) return closeOrReset();
    if (wantsMore) return;
    // nghttp2 has sent its GOAWAY for a protocol error.
    if (!clientAway && !readEnded) return closeOrReset();
    // The client is done with the connection: it ends once the client has taken its
    // answers, within the write pace (the check), as it would go on reading them
    // after a graceful close.
    if (untakenBytes(setup.socket->native_handle()) == 0) return die();
    draining = true;
    return;
  }
  mayBeUntaken = true;
  writing = true;
  wbuf = std::move(data);
  wOff = 0;
  writeSome();
}

// Writes wbuf as the socket takes it; the check resets a client that takes too little.
void Session::writeSome() {
  setup.socket->async_write_some(net::buffer(wbuf.data() + wOff, wbuf.size() - wOff),
                                 continuation([self = shared_from_this()](error_code ec, size_t n) {
                                   if (self->dead) return;
                                   if (ec) return self->die();
                                   self->wpace.wrote(n, Clock::now());
                                   self->wOff += n;
                                   if (self->wOff < self->wbuf.size()) return self->writeSome();
                                   self->writing = false;
                                   self->send();
                                 }));
}

// A connection whose client takes no frames is reset, not closed: what waits in
// the system's buffers for it goes at once.
void Session::abort() {
  error_code ignored;
  if (!dead) setup.socket->set_option(net::socket_base::linger(true, 0), ignored);
  die();
}

// A connection ended for waiting on its client: answer bytes the client has not let
// in would be kept by the system for minutes after a graceful close; a reset frees
// them at once.
void Session::closeOrReset() {
  if (!dead && untakenBytes(setup.socket->native_handle()) > 0) return abort();
  die();
}

// The client has shut its sending side (an end of file): it sends nothing more, and
// may still read. Streams whose requests cannot come whole are reset; the others keep
// their answers and their contexts: a half-close is no cancel. Once no stream is
// open, the connection ends when the client has taken what it was sent (send).
// A PING learns at once whether the client still reads: one that has gone answers
// it with a reset, and the next look ends the connection (check).
void Session::readClosed() {
  readEnded = true;
  nghttp2_submit_ping(ng, NGHTTP2_FLAG_NONE, nullptr);
  for (auto& [id, st] : streams) {
    if ((st->phase == Stream::Phase::Head || st->phase == Stream::Phase::Ahead) && !st->resetSent) {
      st->resetSent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
  }
  send();
}

// Strand: a look of the write pace while frames may wait for the client, and when it
// last took some, for the cap. False once it is let go (reset).
bool Session::lookPace(Clock::time_point now) {
  if (!mayBeUntaken) return true;
  auto v = wpace.look(now, waitingBytes(setup.socket->native_handle()));
  if (setup.tookAt) {
    auto last = wpace.lastTook();
    *setup.tookAt = last ? std::chrono::duration_cast<std::chrono::nanoseconds>(last->time_since_epoch()).count() : 0;
  }
  if (v == WritePace::Verdict::Reset) {
    abort();
    return false;
  }
  if (v == WritePace::Verdict::Keep && !writing) mayBeUntaken = false;
  return true;
}

void Session::die() {
  if (dead) return;
  dead = true;
  tick.cancel();
  error_code ignored;
  setup.socket->shutdown(tcp::socket::shutdown_both, ignored);
  setup.socket->close(ignored);
  queued.clear();
  for (auto& [id, st] : streams) {
    releaseAhead(*st);
    st->goneNow();
  }
  streams.clear();
  std::function<void()> end;
  {
    base::MutexLock l(m);
    finished = true;
    end = takeEnd();
  }
  if (end) end();
}

// A bad preface, a flood, a protocol error: nghttp2 has queued its GOAWAY,
// which gets a moment to go out (a flooding client may not read it).
void Session::fail() {
  fatal = true;
  goingAway = true;
  auto t = std::make_shared<net::steady_timer>(strand, std::chrono::seconds(1));
  t->async_wait([self = shared_from_this(), t](error_code) { self->closeOrReset(); });
  send();
}

// Sends the GOAWAY of the idle timeout or of a stopping server. A stopping server
// waits on no client: one that has left answer bytes untaken is reset at once.
void Session::stop() {
  if (dead || goingAway) return;
  if (untakenBytes(setup.socket->native_handle()) > 0) return abort();
  goingAway = true;
  nghttp2_submit_goaway(ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  send();
}

void Session::consume(int32_t id, size_t n) {
  if (dead) return;
  nghttp2_session_consume(ng, id, n);
  send();
}

void Session::reset(int32_t id, uint32_t code) {
  if (dead) return;
  nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, code);
  send();
}

bool Session::recentlyClosed(int32_t id) const { return std::find(recent.begin(), recent.end(), id) != recent.end(); }

// The connection counts as waiting on its client while none of its streams has
// work on the server's side.
void Session::setBusy(int delta) {
  busy += delta;
  if (!setup.waitingSince) return;
  if (busy == 0) {
    int64_t zero = 0;
    setup.waitingSince->compare_exchange_strong(zero, nowNs());
  } else {
    *setup.waitingSince = 0;
  }
}

void Session::releaseAhead(Stream& st) {
  if (st.charged == 0) return;
  aheadHeld -= std::min(aheadHeld, st.charged);
  if (setup.ahead) setup.ahead->give(st.charged);
  st.charged = 0;
}

// The request's head is whole: what its handler will need.
void Session::prepare(const std::shared_ptr<Stream>& st) {
  if (auto q = st->target.find('?'); q != std::string::npos) {
    st->path = st->target.substr(0, q);
    st->query = st->target.substr(q + 1);
  } else {
    st->path = st->target;
  }
  st->remoteAddr = setup.remoteAddr;
  if (auto cl = st->Request::header.get("content-length"); !cl.empty()) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size()) st->contentLength = v;
  }
  st->limit = setup.opts->routeBodyLimit ? setup.opts->routeBodyLimit(st->method, st->path) : setup.opts->bodyLimit;
  st->quick = setup.opts->routeInline && setup.opts->routeInline(st->path);
  st->aheadLimit = std::min(st->limit == UINT64_MAX ? st->limit : st->limit + 1, setup.opts->readAhead);
  st->noBody = st->method == "HEAD";
  auto [ctx, cancel] = base::Context::withCancel(setup.root);
  st->setCtx(ctx);
  st->cancel = cancel;
}

// The stream is ready for its handler: its body is in, or as much of it as is read ahead.
void Session::ready(const std::shared_ptr<Stream>& st) {
  if (st->phase == Stream::Phase::Queued || st->phase == Stream::Phase::Running) return;
  releaseAhead(*st);
  {
    base::MutexLock l(m);
    if (running + static_cast<int>(queued.size()) >= 2 * static_cast<int>(kMaxStreams)) {
      st->resetSent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
  }
  setBusy(+1);
  if (queued.empty() && mayStart()) return startHandler(st);
  st->phase = Stream::Phase::Queued;
  queued.push_back(st);
}

// Strand: whether another handler may start now. A client that takes no answers
// would otherwise have every stream's answer made and held for it.
bool Session::mayStart() const {
  if (handlers >= setup.opts->streamHandlers) return false;
  uint64_t mine = unsent.load(std::memory_order_relaxed);
  if (setup.unsent && setup.unsent->overWithout(reservedHere.load(std::memory_order_relaxed))) {
    return mine == 0 && handlers == 0;
  }
  return mine <= setup.opts->unsentPerConnection;
}

// Strand: the streams waiting their turn start, in order, while there is room.
void Session::admit() {
  while (!dead && !queued.empty() && mayStart()) {
    auto st = queued.front();
    queued.pop_front();
    if (st->closed) continue;
    startHandler(st);
  }
}

void Session::startHandler(const std::shared_ptr<Stream>& st) {
  st->phase = Stream::Phase::Running;
  handlers++;
  {
    base::MutexLock l(m);
    running++;
  }
  auto self = shared_from_this();
  bool whole;
  {
    base::MutexLock l(st->m);
    whole = st->inEnd;
    st->reserve();
  }
  // A quick handler with its body in waits on nobody: it may run right here.
  setup.runner->run(whole && st->quick, [self, st] {
    try {
      (*self->setup.handler)(*st, *st);
    } catch (const std::exception&) {
      if (!st->headerWritten()) {
        st->header() = Headers();
        error(*st, "Internal Server Error", 500);
      } else {
        base::MutexLock l(st->m);
        st->cutShort = true;
      }
    }
    st->handlerBack();
    {
      base::UniqueLock l(st->m);
      if (st->detachedNow && !st->lateEnded) {
        st->parked = true;  // the LateWriter ends the stream
        l.unlock();
        net::defer(self->strand, [self] { self->handlerReturned(); });
        return;
      }
    }
    st->done(true);
  });
}

// Strand: a handler's thread is back; the next stream waiting for one gets it.
void Session::handlerReturned() {
  handlers--;
  admit();
}

// Strand: a stream's work (its handler, then its detached answer) is over.
void Session::workDone() {
  if (!dead) setBusy(-1);
}

void Stream::done(bool returned) {
  bool cut = false;
  {
    base::MutexLock l(m);
    cut = cutShort;
  }
  bool send = !cut && finish();
  cancel();
  std::function<void()> end;
  {
    base::MutexLock l(sess->m);
    sess->running--;
    end = sess->takeEnd();
  }
  // One turn on the strand for all of it. A handler's own end follows it on its
  // thread (deferred); a detached answer may end on any thread, perhaps in a
  // handler on an I/O thread that goes on to wait for what this end brings about,
  // so it is posted where any I/O thread takes it.
  auto fin = [s = sess, self = shared_from_this(), send, cut, returned] {
    if (send) s->kick(self);
    if (cut && !self->closed && !self->resetSent) {
      self->resetSent = true;
      s->reset(self->id, NGHTTP2_INTERNAL_ERROR);
    }
    if (returned) s->handlerReturned();
    s->workDone();
  };
  if (returned) {
    net::defer(sess->strand, std::move(fin));
  } else {
    net::post(sess->strand, std::move(fin));
  }
  if (end) end();
}

namespace {

struct StreamLate final : LateWriter {
  explicit StreamLate(std::shared_ptr<Stream> s) : st(std::move(s)) {
    if (st->sess->setup.late) st->sess->setup.late->add();
  }
  ~StreamLate() override {
    st->lateFinish({});
    LateWriters* all = st->sess->setup.late;
    st.reset();  // and with it perhaps the session, before the server may go
    if (all) all->done();
  }
  base::Status write(std::string_view data) override { return st->lateWrite(data); }
  bool backlogged() const override { return st->queued() > kHighWater; }
  void whenRoom(std::function<void()> fn) override { st->lateWhenBelow(kHighWater, std::move(fn)); }
  size_t queued() const override { return st->queued(); }
  void whenBelow(size_t below, std::function<void()> fn) override { st->lateWhenBelow(below, std::move(fn)); }
  void whenReadEnded(std::function<void()>) override {}  // the session's PING at the FIN asks
  void finish(Headers trailer) override { st->lateFinish(std::move(trailer)); }
  void cut() override { st->lateFinish({}, true); }
  std::shared_ptr<Stream> st;
};

}  // namespace

std::shared_ptr<LateWriter> Stream::detach() {
  (void)flush();  // a failed flush ends the stream for the late writer too
  base::MutexLock l(m);
  if (detachedNow) return nullptr;
  detachedNow = true;
  return std::make_shared<StreamLate>(shared_from_this());
}

void Stream::lateFinish(Headers trailer, bool cut) {
  bool wasParked = false;
  {
    base::MutexLock l(m);
    if (!detachedNow || lateEnded) return;
    lateEnded = true;
    cutShort = cut;
    wasParked = parked;
    trailer_ = std::move(trailer);
  }
  if (wasParked) done(false);
}

// On the strand: hands what the handler queued to the session.
void Session::kick(const std::shared_ptr<Stream>& st) {
  if (dead || st->closed) return;
  if (!st->submitted) {
    st->submitted = true;
    wpace.begin();
    nghttp2_data_provider dp{};
    dp.source.ptr = st.get();
    dp.read_callback = &Session::readBody;
    base::MutexLock l(st->m);
    const nghttp2_nv* nv = st->head.build();
    nghttp2_submit_response(ng, st->id, nv, st->head.nv.size(), st->noBody ? nullptr : &dp);
  } else {
    nghttp2_session_resume_data(ng, st->id);
  }
  bool waiting = false;
  {
    base::MutexLock l(st->m);
    waiting = !st->noBody && st->pend.size() > st->pendOff;
  }
  if (waiting && !st->wwaiting) {
    st->wwaiting = true;
    st->wstart = Clock::now();
  }
  sendSoon();
}

// Strand: answers that end together go out in one write.
void Session::sendSoon() {
  if (sendQueued) return;
  sendQueued = true;
  net::defer(strand, [self = shared_from_this()] {
    self->sendQueued = false;
    self->send();
  });
}

ssize_t Session::readBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  base::UniqueLock l(st->m);
  size_t k = std::min(len, st->pend.size() - st->pendOff);
  std::memcpy(buf, st->pend.data() + st->pendOff, k);
  st->pendOff += k;
  st->sentTotal += k;
  if (k > 0) st->sess->taken(k);
  bool empty = st->pendOff == st->pend.size();
  if (empty) {
    st->pend.clear();
    st->pendOff = 0;
  }
  st->cv.notify_all();
  if (auto room = st->takeRoom()) {
    l.unlock();
    room();
    l.lock();
  }
  // The write pace: a wait for the client's window ends with these bytes.
  if (st->wwaiting) {
    auto now = Clock::now();
    (void)st->wpace.moved(st->wstart, now, k);  // a spent credit is the check's to act on
    st->wstart = now;
    if (st->pend.size() == st->pendOff) st->wwaiting = false;
  }
  if (k == 0 && !st->ended) return NGHTTP2_ERR_DEFERRED;
  if (st->ended && st->pend.empty()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st->trailers.fields.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv* nv = st->trailers.build();
      nghttp2_submit_trailer(ng, id, nv, st->trailers.nv.size());
    }
  }
  return static_cast<ssize_t>(k);
}

// Before nghttp2 looks at a frame: a new stream's id must be above every id the
// client used before (RFC 9113 section 5.1.1); nghttp2 lets a lower one pass unanswered.
int Session::onBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
  auto* s = static_cast<Session*>(user);
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || (hd->stream_id & 1) == 0) return 0;
  if (hd->stream_id > s->maxSeen) {
    s->maxSeen = hd->stream_id;
    return 0;
  }
  if (hd->stream_id == s->maxSeen || s->streams.contains(hd->stream_id) || s->recentlyClosed(hd->stream_id)) return 0;
  nghttp2_session_terminate_session(ng, NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(s->shared_from_this(), f->hd.stream_id);
  st->headDeadline = Clock::now() + s->setup.opts->headerTimeout;
  s->streams[f->hd.stream_id] = st;
  s->lastActive = Clock::now();
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(f->hd.stream_id);
  if (it == s->streams.end() || it->second->phase != Stream::Phase::Head) return 0;  // trailers are not kept
  auto& st = *it->second;
  st.headerBytes += namelen + valuelen + 32;
  if (st.headerBytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    st.method = v;
  } else if (n == ":path") {
    st.target = v;
  } else if (n == ":authority") {
    st.Request::header.add("Host", v);
  } else if (!n.starts_with(":")) {
    st.Request::header.add(n, v);
  }
  return 0;
}

int Session::onFrameRecv(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  if (f->hd.type == NGHTTP2_RST_STREAM) {
    auto now = Clock::now();
    s->resetTokens = std::min(kResetBurst, s->resetTokens + std::chrono::duration<double>(now - s->resetAt).count() *
                                                                kResetRate);
    s->resetAt = now;
    if (s->resetTokens < 1) {
      nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->resetTokens -= 1;
    return 0;
  }
  if (f->hd.type == NGHTTP2_GOAWAY) s->clientAway = true;
  auto it = s->streams.find(f->hd.stream_id);
  if (it == s->streams.end()) return 0;
  auto st = it->second;
  bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && st->phase == Stream::Phase::Head) {
    if (s->goingAway) {
      st->resetSent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->prepare(st);
    if (end) {
      st->inEnd = true;
      s->ready(st);
    } else if (st->contentLength && *st->contentLength > st->limit) {
      s->ready(st);  // its handler refuses the body unread
    } else {
      st->phase = Stream::Phase::Ahead;
      st->aheadSince = Clock::now();
    }
    return 0;
  }
  if (end && (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS)) {
    {
      base::MutexLock l(st->m);
      st->inEnd = true;
      st->cv.notify_all();
    }
    if (st->phase == Stream::Phase::Ahead) s->ready(st);
  }
  return 0;
}

int Session::onDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(id);
  if (it == s->streams.end()) {
    nghttp2_session_consume(ng, id, len);
    return 0;
  }
  auto st = it->second;
  bool nowReady = false;
  {
    base::MutexLock l(st->m);
    if (st->ended || st->tooLarge) {
      // Nobody reads it any more: let the window move on, for a while.
      nghttp2_session_consume(ng, id, len);
      st->discarded += len;
      if (st->answered && st->discarded > kDiscardMax && !st->resetSent) {
        st->resetSent = true;
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->cv.notify_all();
    if (st->phase == Stream::Phase::Ahead) {
      // Read ahead within the connection's and the server's budgets, the window
      // opened as bytes come; past a budget the handler takes over.
      uint64_t connCap = 2 * s->setup.opts->readAhead;
      bool fits = s->aheadHeld + len <= connCap && (!s->setup.ahead || s->setup.ahead->fits(len));
      if (fits) {
        if (s->setup.ahead) (void)s->setup.ahead->charge(len);  // fits() was asked just above
        s->aheadHeld += len;
        st->charged += len;
        st->preConsumed += len;
        nghttp2_session_consume(ng, id, len);
      }
      auto now = Clock::now();
      bool moving = st->bodyPace.moved(st->aheadSince, now, len);
      st->aheadSince = now;
      if (!moving && !st->resetSent) {
        st->resetSent = true;
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
      }
      nowReady = !fits || st->in.size() - st->inOff >= st->aheadLimit;
    }
  }
  if (nowReady) s->ready(st);
  return 0;
}

// An answer complete before its request: the rest of the request is not
// wanted once more than kDiscardMax of it has come.
int Session::onFrameSend(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
  if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(f->hd.stream_id);
  if (it == s->streams.end()) return 0;
  auto& st = *it->second;
  st.answered = true;
  st.wwaiting = false;
  if (st.discarded > kDiscardMax && !st.resetSent) {
    st.resetSent = true;
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::onStreamClose(nghttp2_session* ng, int32_t id, uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(id);
  if (it == s->streams.end()) return 0;
  auto st = it->second;
  s->streams.erase(it);
  s->lastActive = Clock::now();
  s->recent.push_back(id);
  if (s->recent.size() > kRecentClosed) s->recent.pop_front();
  st->closed = true;
  s->releaseAhead(*st);
  // Unread body bytes go, and the connection's window with them.
  size_t unread = 0;
  {
    base::MutexLock l(st->m);
    unread = st->in.size() - st->inOff;
    unread -= std::min(unread, st->preConsumed);
    st->in.clear();
    st->inOff = 0;
    st->preConsumed = 0;
  }
  if (unread > 0) nghttp2_session_consume_connection(ng, unread);
  if (st->phase == Stream::Phase::Queued) {
    s->queued.erase(std::remove(s->queued.begin(), s->queued.end(), st), s->queued.end());
    s->setBusy(-1);
  }
  st->goneNow();
  return 0;
}

void serve(Setup setup, std::function<void(std::function<void()> stop)> onStart, std::function<void()> onEnd) {
  auto s = std::make_shared<Session>(std::move(setup));
  s->onEnd = std::move(onEnd);
  std::weak_ptr<Session> weak = s;
  net::post(s->strand, [s] {
    s->lastActive = Clock::now();
    s->resetAt = Clock::now();
    if (auto st = s->init(); !st) return s->die();
    if (!s->setup.initial.empty()) {
      ssize_t rv = nghttp2_session_mem_recv(s->ng, reinterpret_cast<const uint8_t*>(s->setup.initial.data()),
                                            s->setup.initial.size());
      if (rv < 0) return s->fail();
    }
    s->startTick();
    s->send();
    s->readMore();
  });
  if (onStart) {
    onStart([weak] {
      if (auto live = weak.lock()) net::post(live->strand, [live] { live->stop(); });
    });
  }
}

}  // namespace tarvo::http::h2
