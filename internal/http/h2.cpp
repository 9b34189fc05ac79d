// HTTP/2 over plain TCP with nghttp2. The session lives on the connection's
// strand: socket reads feed it, and it writes whenever it has frames. Each
// stream's handler runs on a task of its own and talks to the session only by
// posting to the strand; bodies pass through small buffers under a lock.
//
// Flow control: a stream's window is opened again only as its handler reads, so
// a stream never holds more than one window of unread body. Handlers run on a
// pool of threads shared by all connections (they may block); a handler that
// detaches its answer returns its thread at once. A connection has at most 100
// streams open and at most twice that many handlers (or detached answers) still finishing.

#include "internal/http/h2.h"
#include "internal/http/pool.h"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace tarvo::http::h2 {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr uint32_t kMaxStreams = 100;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr size_t kHighWater = 1 << 20;  // answer bytes a handler may have queued
constexpr size_t kMaxHeaderBytes = 64 * 1024 - 1024;
// Request bytes still taken (and dropped) after the answer is complete, so that
// a client still sending gets to read the answer; beyond, the stream is reset.
constexpr size_t kDiscardMax = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  explicit Session(Setup s) : setup(std::move(s)), strand(setup.stream->get_executor()) {}
  ~Session() {
    if (ng) nghttp2_session_del(ng);
  }

  Setup setup;
  net::any_io_executor strand;
  nghttp2_session* ng = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams;  // strand only
  bool writing = false;                                // strand only
  bool dead = false;                                   // strand only
  bool goingAway = false;                              // strand only: a GOAWAY is out
  bool fatal = false;                                  // strand only: the client broke the protocol
  std::chrono::steady_clock::time_point lastActive;    // strand only
  std::optional<net::steady_timer> idle;
  std::string wbuf;
  std::array<uint8_t, 16384> rbuf{};

  std::mutex m;
  bool finished = false;  // under m
  int running = 0;        // handlers still running, under m
  std::function<void()> onEnd;  // under m: taken by whoever sees the end first

  // Under m: the callback to run once the socket is done and no handler runs.
  std::function<void()> takeEnd() {
    if (!finished || running > 0) return nullptr;
    return std::move(onEnd);
  }

  base::Status init();
  void readMore();
  void send();
  void die();
  void fail();
  void stop();
  void startStream(const std::shared_ptr<Stream>& st);
  void kick(const std::shared_ptr<Stream>& st);
  void consume(int32_t id, size_t n);
  void reset(int32_t id, uint32_t code);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user);
  void watchIdle();
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);
};

class Stream final : public Request, public ResponseWriter, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, int32_t i) : sess(std::move(s)), id(i) { proto = "HTTP/2.0"; }
  void setCtx(base::Context c) { ctx_ = std::move(c); }

  std::shared_ptr<Session> sess;
  int32_t id;
  size_t headerBytes = 0;  // strand only
  bool started = false;    // strand only: the handler runs
  bool submitted = false;  // strand only: the answer's head went to the session
  bool closed = false;     // strand only: the session is done with the stream
  bool answered = false;   // strand only: the answer's last frame went out
  bool resetSent = false;  // strand only
  size_t discarded = 0;    // strand only: request bytes dropped unread

  // body in
  std::mutex m;
  std::condition_variable cv;
  std::string in;
  size_t inOff = 0;
  bool inEnd = false;
  bool gone = false;  // reset by the client, or the connection ended
  uint64_t limit = 0;
  uint64_t bodyRead = 0;
  std::atomic<bool> tooLarge = false;
  base::CancelFunc cancel;

  // answer (handler side)
  Headers respHeader;
  int status = 0;
  bool headSent = false;
  bool noBody = false;
  std::string out;
  // answer handed over (under m)
  Nv head;
  std::string pend;
  size_t pendOff = 0;
  bool ended = false;
  Nv trailers;
  // A detached answer (under m): parked once the handler has returned while it is open.
  bool detachedNow = false;
  bool parked = false;
  bool lateEnded = false;
  std::function<void()> roomFn;

  base::Result<size_t> read(char* b, size_t n) override {
    if (tooLarge) return base::fail("http: request body too large");
    if (n == 0) return size_t{0};
    if (contentLength && *contentLength > limit) {
      tooLarge = true;
      return base::fail("http: request body too large");
    }
    size_t k = 0;
    {
      std::unique_lock l(m);
      bool ready = cv.wait_for(l, sess->setup.opts->bodyIdleTimeout,
                               [&] { return in.size() > inOff || inEnd || gone; });
      if (in.size() > inOff) {
        k = std::min(n, in.size() - inOff);
        std::memcpy(b, in.data() + inOff, k);
        inOff += k;
        if (inOff == in.size()) {
          in.clear();
          inOff = 0;
        }
      } else if (inEnd) {
        return size_t{0};
      } else if (gone) {
        return base::fail("http: stream reset");
      } else if (!ready) {
        l.unlock();
        net::post(sess->strand, [s = sess, id = id] { s->reset(id, NGHTTP2_CANCEL); });
        return base::fail("http: reading the body: no bytes for too long");
      }
    }
    bodyRead += k;
    net::post(sess->strand, [s = sess, id = id, k] { s->consume(id, k); });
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

  base::Status flush() override {
    {
      std::unique_lock l(m);
      if (gone) return base::fail("http: stream closed");
      if (!headSent) takeHead(std::nullopt);
      pend += out;
      out.clear();
    }
    net::post(sess->strand, [s = sess, self = shared_from_this()] { s->kick(self); });
    std::unique_lock l(m);
    cv.wait(l, [&] { return pend.size() - pendOff <= kHighWater || gone; });
    if (gone) return base::fail("http: stream closed");
    return base::ok();
  }

  // After the handler: the rest of the answer and its trailers.
  void finish() {
    {
      std::lock_guard l(m);
      if (gone) return;
      if (!headSent) takeHead(out.size());
      pend += out;
      out.clear();
      for (const auto& [k, v] : ResponseWriter::trailer()) {
        if (!connectionSpecific(k)) trailers.add(lower(k), v);
      }
      ended = true;
    }
    net::post(sess->strand, [s = sess, self = shared_from_this()] { s->kick(self); });
  }

  bool isGone() {
    std::lock_guard l(m);
    return gone;
  }

  std::shared_ptr<LateWriter> detach() override;

  base::Status lateWrite(std::string_view data) {
    {
      std::lock_guard l(m);
      if (lateEnded) return base::fail("http: the answer has ended");
      if (gone) return base::fail("http: stream closed");
      if (noBody || data.empty()) return base::ok();
      pend.append(data);
    }
    net::post(sess->strand, [s = sess, self = shared_from_this()] { s->kick(self); });
    return base::ok();
  }
  bool lateBacklogged() {
    std::lock_guard l(m);
    return pend.size() - pendOff > kHighWater && !gone;
  }
  void lateWhenRoom(std::function<void()> fn) {
    {
      std::lock_guard l(m);
      if (pend.size() - pendOff > kHighWater && !gone) {
        roomFn = std::move(fn);
        return;
      }
    }
    fn();
  }
  // The client has gone: a parked answer is over (its writer's later calls fail).
  void endParked() {
    {
      std::lock_guard l(m);
      if (!parked || lateEnded) return;
    }
    lateFinish({});
  }
  // Under m: the whenRoom callback to run (after unlocking), if it is due.
  std::function<void()> takeRoom() {
    if (!roomFn || (pend.size() - pendOff > kHighWater && !gone)) return nullptr;
    return std::exchange(roomFn, nullptr);
  }
  void lateFinish(Headers trailer);
  // After the handler, or after a detached answer: the end of the stream's work.
  void done();

 private:
  // Under m: the answer's head, from what the handler set.
  void takeHead(std::optional<size_t> length) {
    headSent = true;
    if (status == 0) status = 200;
    head.add(":status", std::to_string(status));
    for (const auto& [k, v] : respHeader) {
      if (connectionSpecific(k)) continue;
      if (equalFold(k, "Content-Length") && length) continue;
      head.add(lower(k), v);
    }
    bool bodyless = status == 204 || status == 304 || method == "HEAD";
    if (length && !bodyless && ResponseWriter::trailer().empty()) head.add("content-length", std::to_string(*length));
    if (bodyless) noBody = true;
  }
};

base::Status Session::init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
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
  nghttp2_option_set_stream_reset_rate_limit(opt, 200, 50);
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
    startStream(st);
  }
  rv = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv != 0) return base::failf("http2: {}", nghttp2_strerror(rv));
  // The connection's own window, so that many streams are not held up by it.
  nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  return base::ok();
}

void Session::readMore() {
  if (dead || fatal) return;
  auto self = shared_from_this();
  setup.stream->socket().async_read_some(net::buffer(rbuf), [self](error_code ec, size_t n) {
    if (self->dead) return;
    if (ec) return self->die();
    self->lastActive = std::chrono::steady_clock::now();
    ssize_t rv = nghttp2_session_mem_recv(self->ng, self->rbuf.data(), n);
    if (rv < 0) return self->fail();
    self->send();
    self->readMore();
  });
}

// A connection without streams for the idle time is sent away.
void Session::watchIdle() {
  auto self = shared_from_this();
  auto due = lastActive + setup.opts->idleTimeout;
  idle->expires_at(due);
  idle->async_wait([self](error_code ec) {
    if (ec || self->dead || self->fatal) return;
    if (self->streams.empty() && std::chrono::steady_clock::now() >= self->lastActive + self->setup.opts->idleTimeout) {
      return self->stop();
    }
    if (self->lastActive + self->setup.opts->idleTimeout <= std::chrono::steady_clock::now()) {
      self->lastActive = std::chrono::steady_clock::now();
    }
    self->watchIdle();
  });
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
  if (data.empty()) {
    bool wantsMore = nghttp2_session_want_read(ng) || nghttp2_session_want_write(ng);
    if ((goingAway && streams.empty()) || !wantsMore || fatal) die();
    return;
  }
  writing = true;
  wbuf = std::move(data);
  auto self = shared_from_this();
  net::async_write(setup.stream->socket(), net::buffer(wbuf), [self](error_code ec, size_t) {
    self->writing = false;
    if (ec) return self->die();
    self->send();
  });
}

void Session::die() {
  if (dead) return;
  dead = true;
  if (idle) idle->cancel();
  error_code ignored;
  setup.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  setup.stream->socket().close(ignored);
  for (auto& [id, st] : streams) {
    std::function<void()> room;
    {
      std::lock_guard l(st->m);
      st->gone = true;
      st->cv.notify_all();
      room = st->takeRoom();
    }
    if (room) room();
    st->cancel();
    st->endParked();
  }
  streams.clear();
  std::function<void()> end;
  {
    std::lock_guard l(m);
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
  if (idle) {
    idle->cancel();
    idle->expires_after(std::chrono::seconds(1));
    idle->async_wait([self = shared_from_this()](error_code) { self->die(); });
  }
  send();
}

void Session::stop() {
  if (dead || goingAway) return;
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

void Session::startStream(const std::shared_ptr<Stream>& st) {
  {
    std::lock_guard l(m);
    if (running >= 2 * static_cast<int>(kMaxStreams)) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    running++;
  }
  st->started = true;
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
  st->noBody = st->method == "HEAD";
  auto [ctx, cancel] = base::Context::withCancel(setup.root);
  st->setCtx(ctx);
  st->cancel = cancel;
  auto self = shared_from_this();
  HandlerPool::get().run([self, st] {
    try {
      (*self->setup.handler)(*st, *st);
    } catch (const std::exception&) {
      if (!st->headerWritten()) {
        st->header() = Headers();
        error(*st, "Internal Server Error", 500);
      }
    }
    {
      std::lock_guard l(st->m);
      if (st->detachedNow && !st->lateEnded) {
        st->parked = true;  // the LateWriter ends the stream
        return;
      }
    }
    st->done();
  });
}

void Stream::done() {
  finish();
  cancel();
  std::function<void()> end;
  {
    std::lock_guard l(sess->m);
    sess->running--;
    end = sess->takeEnd();
  }
  if (end) end();
}

namespace {

struct StreamLate final : LateWriter {
  explicit StreamLate(std::shared_ptr<Stream> st) : st(std::move(st)) {}
  ~StreamLate() override { st->lateFinish({}); }
  base::Status write(std::string_view data) override { return st->lateWrite(data); }
  bool backlogged() const override { return st->lateBacklogged(); }
  void whenRoom(std::function<void()> fn) override { st->lateWhenRoom(std::move(fn)); }
  void finish(Headers trailer) override { st->lateFinish(std::move(trailer)); }
  std::shared_ptr<Stream> st;
};

}  // namespace

std::shared_ptr<LateWriter> Stream::detach() {
  (void)flush();
  std::lock_guard l(m);
  if (detachedNow) return nullptr;
  detachedNow = true;
  return std::make_shared<StreamLate>(shared_from_this());
}

void Stream::lateFinish(Headers trailer) {
  bool wasParked = false;
  {
    std::lock_guard l(m);
    if (!detachedNow || lateEnded) return;
    lateEnded = true;
    wasParked = parked;
    trailer_ = std::move(trailer);
  }
  if (wasParked) done();
}

// On the strand: hands what the handler queued to the session.
void Session::kick(const std::shared_ptr<Stream>& st) {
  if (dead || st->closed) return;
  if (!st->submitted) {
    st->submitted = true;
    nghttp2_data_provider dp{};
    dp.source.ptr = st.get();
    dp.read_callback = &Session::readBody;
    std::lock_guard l(st->m);
    const nghttp2_nv* nv = st->head.build();
    nghttp2_submit_response(ng, st->id, nv, st->head.nv.size(), st->noBody ? nullptr : &dp);
  } else {
    nghttp2_session_resume_data(ng, st->id);
  }
  send();
}

ssize_t Session::readBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  std::unique_lock l(st->m);
  size_t k = std::min(len, st->pend.size() - st->pendOff);
  std::memcpy(buf, st->pend.data() + st->pendOff, k);
  st->pendOff += k;
  if (st->pendOff == st->pend.size()) {
    st->pend.clear();
    st->pendOff = 0;
  }
  st->cv.notify_all();
  if (auto room = st->takeRoom()) {
    l.unlock();
    room();
    l.lock();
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

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  s->streams[f->hd.stream_id] = std::make_shared<Stream>(s->shared_from_this(), f->hd.stream_id);
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(f->hd.stream_id);
  if (it == s->streams.end() || it->second->started) return 0;  // trailers of a request are not kept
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

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(f->hd.stream_id);
  if (it == s->streams.end()) return 0;
  auto st = it->second;
  bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && !st->started) {
    if (end) st->inEnd = true;
    if (s->goingAway) {
      nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->startStream(st);
    return 0;
  }
  if (end && (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS)) {
    std::lock_guard l(st->m);
    st->inEnd = true;
    st->cv.notify_all();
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
  auto& st = *it->second;
  std::lock_guard l(st.m);
  if (st.ended || st.tooLarge) {
    // Nobody reads it any more: let the window move on, for a while.
    nghttp2_session_consume(ng, id, len);
    st.discarded += len;
    if (st.answered && st.discarded > kDiscardMax && !st.resetSent) {
      st.resetSent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  st.in.append(reinterpret_cast<const char*>(data), len);
  st.cv.notify_all();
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
  if (st.discarded > kDiscardMax && !st.resetSent) {
    st.resetSent = true;
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  auto it = s->streams.find(id);
  if (it == s->streams.end()) return 0;
  auto st = it->second;
  s->streams.erase(it);
  st->closed = true;
  std::function<void()> room;
  {
    std::lock_guard l(st->m);
    st->gone = true;
    st->cv.notify_all();
    room = st->takeRoom();
  }
  if (room) room();
  st->cancel();
  st->endParked();
  return 0;
}

void serve(Setup setup, std::function<void(std::function<void()> stop)> onStart, std::function<void()> onEnd) {
  auto s = std::make_shared<Session>(std::move(setup));
  s->onEnd = std::move(onEnd);
  std::weak_ptr<Session> weak = s;
  net::post(s->strand, [s] {
    if (auto st = s->init(); !st) return s->die();
    s->lastActive = std::chrono::steady_clock::now();
    s->idle.emplace(s->strand);
    if (!s->setup.initial.empty()) {
      ssize_t rv = nghttp2_session_mem_recv(s->ng, reinterpret_cast<const uint8_t*>(s->setup.initial.data()),
                                            s->setup.initial.size());
      if (rv < 0) return s->fail();
    }
    s->watchIdle();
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
