/*
 * Keeps an MQTT session with one printer over TLS and turns its reports into a status and into
 * answers to commands. One thread dials, runs the libmosquitto loop and redials after a loss;
 * another asks for a full report when one is due or the printer is quiet. Reports reach receive()
 * on the loop's thread, which updates the state and wakes command() through cv_. mu_ guards the
 * client and Conn::mu the connection's flags; the two are not held together. tryPrinter() uses the
 * same connection code without threads.
 */
#include "internal/bambu/client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "internal/bambu/tls.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace tarvo::bambu {

using nlohmann::json;
using namespace std::chrono_literals;

// A sentinel, so callers can tell silence from a failed send; refused() depends on that
// difference.
const base::Error ErrNoAnswer = base::Error::sentinel("bambu: the printer did not answer");

namespace {

// How long after its last report a printer still counts as online. kQuietAsk is 60 s shorter,
// which is the time a quiet printer has to answer.
constexpr auto kOnlineWindow = 180s;
constexpr auto kConfirmEvery = 300s;
// A printer may stay silent while idle; asking again well inside the online
// window keeps a quiet but living printer online.
constexpr auto kQuietAsk = 120s;
// Covers dial, TLS and the broker's reply together. It is longer than kDialLimit, so a slow dial
// still leaves at least 5 s for the rest.
constexpr auto kConnectOutcome = 15s;
constexpr auto kSendLimit = 10s;

// Several clients may start at once, and the library's set-up must run once, before its other
// calls.
void libInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A number that tells this program's connections apart in the broker's client ids.
uint32_t idSuffix() {
  // Four random bytes make a 32-bit number, reduced to 0 to 99999. A broker drops the older of two
  // connections with the same client id, so the ids should differ.
  const std::string b = base::randomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v % 100000;
}

// The MQTT 3.1.1 return codes that mean the access code was refused.
bool refusedCode(int rc) { return rc == 4 || rc == 5; }

}  // namespace

// One MQTT client object and what its callbacks saw.
struct Client::Conn {
  // Null for tryPrinter(), which only needs gotReport.
  Client* owner = nullptr;
  mosquitto* m = nullptr;
  SSL_CTX* ssl = nullptr;
  PeerCheck check;
  std::string reportTopic, requestTopic;

  std::mutex mu;
  std::condition_variable cv;
  bool connectDone = false;
  int connackRc = -1;
  bool open = false;
  // Filled by onPublish and emptied by publish(). Keeping ids here means a write that finishes
  // before publish() starts to wait is not missed.
  std::set<int> sent;  // message ids written out
  std::atomic<bool> gotReport{false};

  // The client goes first, because it was given the TLS context to use.
  ~Conn() {
    if (m) mosquitto_destroy(m);
    if (ssl) SSL_CTX_free(ssl);
  }

  // The callbacks run inside mosquitto_loop(), on the thread that calls it. They record the result
  // under mu and wake whoever waits on cv.
  static void onConnect(mosquitto*, void* obj, int rc) {
    auto* c = static_cast<Conn*>(obj);
    std::lock_guard<std::mutex> g(c->mu);
    c->connectDone = true;
    c->connackRc = rc;
    c->open = rc == 0;
    c->cv.notify_all();
  }
  static void onDisconnect(mosquitto*, void* obj, int) {
    auto* c = static_cast<Conn*>(obj);
    std::lock_guard<std::mutex> g(c->mu);
    c->open = false;
    c->cv.notify_all();
  }
  // Messages go out with QoS 0, so this tells of a write to the socket, not of receipt by the
  // printer.
  static void onPublish(mosquitto*, void* obj, int mid) {
    auto* c = static_cast<Conn*>(obj);
    std::lock_guard<std::mutex> g(c->mu);
    c->sent.insert(mid);
    c->cv.notify_all();
  }
  static void onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* c = static_cast<Conn*>(obj);
    if (!msg->topic || c->reportTopic != msg->topic) return;
    c->gotReport.store(true);
    // The payload belongs to libmosquitto and lasts only for this callback, so receive() must
    // finish with it before returning. mu is not held here, as receive() takes the client's own
    // lock.
    if (c->owner) c->owner->receive(std::string_view(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)));
  }

  bool isOpen() {
    std::lock_guard<std::mutex> g(mu);
    return open;
  }
};

namespace {

// Makes a libmosquitto client with the printer's settings: user "bblp", the
// access code as password, our own TLS context with the serial check.
base::Result<std::shared_ptr<Client::Conn>> makeConn(Client* owner, const std::string& clientID,
                                                     const std::string& serial, const std::string& accessCode) {
  libInit();
  auto c = std::make_shared<Client::Conn>();
  c->owner = owner;
  c->check.serial = serial;
  c->reportTopic = "device/" + serial + "/report";
  c->requestTopic = "device/" + serial + "/request";
  // The raw pointer is what the callbacks get back, so the Conn must stay at one address for as
  // long as the client lives; the shared pointer sees to that.
  c->m = mosquitto_new(clientID.c_str(), true, c.get());
  if (!c->m) return base::fail("bambu: cannot make an MQTT client");
  c->ssl = newPrinterContext(&c->check);
  if (!c->ssl) return base::fail("bambu: cannot make a TLS context");
  // Needed because publish() is called from other threads while keepConnected() runs the loop by
  // hand.
  mosquitto_threaded_set(c->m, true);
  mosquitto_int_option(c->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_void_option(c->m, MOSQ_OPT_SSL_CTX, c->ssl);
  // Our context as it is: libmosquitto's defaults would add its own chain
  // and host name checks, which a printer's certificate never passes.
  mosquitto_int_option(c->m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  if (mosquitto_username_pw_set(c->m, "bblp", accessCode.c_str()) != MOSQ_ERR_SUCCESS)
    return base::fail("bambu: cannot set the MQTT log-in");
  mosquitto_connect_callback_set(c->m, &Client::Conn::onConnect);
  mosquitto_disconnect_callback_set(c->m, &Client::Conn::onDisconnect);
  mosquitto_publish_callback_set(c->m, &Client::Conn::onPublish);
  mosquitto_message_callback_set(c->m, &Client::Conn::onMessage);
  return c;
}

// Why a connection attempt failed, in words (no secret is in them).
std::string failureText(const Client::Conn& c, int loopRc, int sysErr = 0) {
  if (sysErr == ETIMEDOUT && loopRc == MOSQ_ERR_UNKNOWN) return "dial tcp: i/o timeout";
  if (sysErr == ENOTCONN) return "the TCP connection failed";
  if (sysErr) return std::strerror(sysErr);
  if (c.check.sawCertificate && c.check.foundName != c.check.serial) {
    return fmt::format("the printer's certificate is for {}", c.check.foundName);
  }
  if (c.connectDone && c.connackRc != 0) return mosquitto_connack_string(c.connackRc);
  if (loopRc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(loopRc);
}

// done means the broker answered, and connack holds its code. Without done, loopRc and sysErr tell
// why; MOSQ_ERR_UNKNOWN with sysErr 0 means that the limit passed or a stop came.
struct Attempt {
  bool done = false;  // an outcome came (success or refusal)
  int connack = -1;
  int loopRc = MOSQ_ERR_SUCCESS;
  int sysErr = 0;  // the TCP dial's own failure
};

constexpr auto kDialLimit = 10s;

// Connects and runs the network loop until an outcome, a failure, the limit or stop.
Attempt connectOnce(Client::Conn& c, const std::string& host, int port, std::chrono::milliseconds limit,
                    const std::function<bool()>& stopped) {
  {
    // The same Conn serves every redial, so what the last attempt left behind must go; an old
    // connectDone would pass for this attempt's outcome.
    std::lock_guard<std::mutex> g(c.mu);
    c.connectDone = false;
    c.connackRc = -1;
    c.open = false;
    c.sent.clear();
  }
  c.check.sawCertificate = false;
  c.check.foundName.clear();
  Attempt a;
  a.loopRc = mosquitto_connect_async(c.m, host.c_str(), port, 30);
  if (a.loopRc != MOSQ_ERR_SUCCESS) return a;
  auto start = std::chrono::steady_clock::now();
  auto until = start + limit;
  bool tcpUp = false;
  while (!stopped() && std::chrono::steady_clock::now() < until) {
    // libmosquitto keeps a failed or hanging TCP dial to itself: watch it here.
    if (!tcpUp) {
      int fd = mosquitto_socket(c.m);
      // A zero timeout only peeks. The waiting is done by mosquitto_loop() below, up to 100 ms a
      // round.
      pollfd p{fd, POLLOUT, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Reading SO_ERROR clears it, so an error the library has read already shows as 0. A
        // socket that reports an error or hang-up and has no peer has failed all the same.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        bool failed = err != 0 || ((p.revents & (POLLERR | POLLHUP)) &&
                                   ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0);
        if (failed) {
          // The library may have taken the socket's error already.
          a.loopRc = MOSQ_ERR_ERRNO;
          a.sysErr = err != 0 ? err : ENOTCONN;
          return a;
        }
        tcpUp = true;
      } else if (std::chrono::steady_clock::now() - start >= kDialLimit) {
        a.loopRc = MOSQ_ERR_UNKNOWN;
        a.sysErr = ETIMEDOUT;
        return a;
      }
    }
    int rc = mosquitto_loop(c.m, 100, 1);
    {
      // Looked at before rc, because a refusal can arrive in the same round as the connection's
      // end, and the refusal says more.
      std::lock_guard<std::mutex> g(c.mu);
      if (c.connectDone) {
        a.done = true;
        a.connack = c.connackRc;
        return a;
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      a.loopRc = rc;
      if (rc == MOSQ_ERR_ERRNO) a.sysErr = errno;
      return a;
    }
  }
  a.loopRc = MOSQ_ERR_UNKNOWN;
  return a;
}

// Asks for a clean disconnect and runs the loop so that it is really sent, until the connection
// ends or d has passed.
void drain(mosquitto* m, std::chrono::milliseconds d) {
  mosquitto_disconnect(m);
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

int publishRaw(Client::Conn& c, const json& request, int* mid) {
  std::string body = request.dump();
  return mosquitto_publish(c.m, mid, c.requestTopic.c_str(), static_cast<int>(body.size()), body.data(), 0, false);
}

}  // namespace

Client::Client() = default;

// The threads use this object, so they must have ended before its members go.
Client::~Client() { stop(); }

Time Client::now() const { return clk().now(); }

// Each call gives a number one higher, from any thread; a counter at 0 gives "1001".
std::string Client::nextSequence() { return std::to_string(sequence_.fetch_add(1) + 1 + 1000); }

void Client::changed() const {
  if (onChange) onChange();
}

// Calling it again while started does nothing. If the MQTT client cannot be made, conn_ stays
// empty and a later call may try again.
void Client::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_) return;
  }
  // The MQTT client is made outside our lock: libmosquitto holds its own
  // locks while it calls back into receive(), which takes ours.
  std::string tail = serial.size() < 7 ? serial : serial.substr(serial.size() - 6);
  auto c = makeConn(this, fmt::format("tarvo-{}-{}", tail, idSuffix()), serial, accessCode);
  if (!c) {
    logger.error("printer link cannot start", "serial", serial, "error", c.error());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_) return;  // started meanwhile by another caller
    conn_ = *c;
    running_ = true;
  }
  connector_ = std::jthread([this](std::stop_token st) { keepConnected(st); });
  confirmer_ = std::jthread([this](std::stop_token st) { keepConfirmed(st); });
}

// Returns once both threads and the reconnect callbacks have ended, so it must not be called from
// any of them: it would wait for itself. A second call finds nothing left to do.
void Client::stop() {
  std::shared_ptr<Conn> conn;
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
    conn_.reset();
    // Cleared under the same lock that takes the tasks: connected() checks it before adding one,
    // so none can slip in after the move.
    running_ = false;
    tasks = std::move(reconnectTasks_);
    reconnectTasks_.clear();
  }
  cv_.notify_all();
  connector_.request_stop();
  confirmer_.request_stop();
  if (connector_.joinable()) connector_.join();
  if (confirmer_.joinable()) confirmer_.join();
  // Destroying a jthread joins it, so this waits for callbacks still running.
  tasks.clear();
  (void)conn;  // destroyed here, after its loop has ended
}

// True when the time came or wake() held, false when the client is stopping. wake runs with mu_
// held, so it may read guarded fields but must not lock.
bool Client::sleepUntil(const std::stop_token& stop, base::SteadyTime due, const std::function<bool()>& wake) {
  auto stopping = [&] { return stop.stop_requested() || !running_; };
  std::unique_lock<std::mutex> lock(mu_);
  // stop() clears running_ and wakes cv_ before it asks the threads to stop.
  base::Context::withClock(base::Context::background(), clk()).waitUntil(lock, cv_, due, [&] {
    return stopping() || (wake && wake());
  });
  return !stopping();
}

// Warns and notifies only when the value changes, so a wrong code retried every minute is logged
// once. onChange runs after the lock is released, as it may well call status() or refused().
void Client::setRefused(bool v) {
  bool changedNow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changedNow = refused_ != v;
    refused_ = v;
  }
  if (!changedNow) return;
  if (v) logger.warn("printer refuses the access code", "serial", serial, "host", host);
  changed();
}

// The connecting thread: dial, serve the loop until the connection drops, dial again. It holds its
// own reference to the Conn, so stop() may clear conn_ while the loop still runs.
void Client::keepConnected(std::stop_token stop) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
  }
  if (!conn) return;
  auto stopped = [&stop] { return stop.stop_requested(); };
  const std::chrono::seconds backoff[] = {15s, 30s, 60s};
  size_t failures = 0;
  while (!stop.stop_requested()) {
    Attempt a = connectOnce(*conn, host, port, kConnectOutcome, stopped);
    if (stop.stop_requested()) break;
    if (!(a.done && a.connack == 0 && conn->isOpen())) {
      // Describes the latest attempt only: a timeout after a refusal clears the flag.
      setRefused(a.done && refusedCode(a.connack));
      logger.debug("printer connection failed", "serial", serial, "error", failureText(*conn, a.loopRc, a.sysErr));
      // Failures in a row wait 15, 30, 60 and then always 60 s. A success resets the count, so a
      // lost connection is redialled at once the first time.
      auto wait = backoff[std::min(failures, std::size(backoff) - 1)];
      failures++;
      if (!sleepUntil(stop, clk().steadyAfter(wait))) break;
      continue;
    }
    setRefused(false);
    failures = 0;
    connected(conn);
    int rc = MOSQ_ERR_SUCCESS;
    while (!stop.stop_requested()) {
      // Returns after at most about 100 ms without traffic, which is how soon a stop is noticed.
      rc = mosquitto_loop(conn->m, 100, 1);
      if (rc != MOSQ_ERR_SUCCESS || !conn->isOpen()) break;
    }
    if (stop.stop_requested()) break;
    {
      std::lock_guard<std::mutex> g(conn->mu);
      conn->open = false;
    }
    cv_.notify_all();
    logger.warn("printer connection lost", "serial", serial, "error",
                rc == MOSQ_ERR_SUCCESS ? std::string("connection closed") : failureText(*conn, rc));
    changed();
  }
  // Runs on this thread, while the loop is still its own to drive; stop() waits for it in join().
  drain(conn->m, 250ms);
  std::lock_guard<std::mutex> g(conn->mu);
  conn->open = false;
}

// Subscribes before asking, so the answers have somewhere to arrive. A new connection has no
// subscriptions, so this is repeated after every redial.
void Client::connected(const std::shared_ptr<Conn>& conn) {
  logger.info("printer connected", "serial", serial, "host", host);
  mosquitto_subscribe(conn->m, nullptr, conn->reportTopic.c_str(), 0);
  int mid = 0;
  // Not through publish(), which waits for a write that this thread's own loop has to carry out.
  publishRaw(*conn, json{{"pushing", {{"sequence_id", nextSequence()}, {"command", "pushall"}}}}, &mid);
  publishRaw(*conn, json{{"info", {{"sequence_id", nextSequence()}, {"command", "get_version"}}}}, &mid);
  std::lock_guard<std::mutex> lock(mu_);
  connects_++;
  // Not for the first connection. The callback gets its own thread because a command sent from it
  // needs the loop here to go on running.
  if (connects_ > 1 && onReconnect && running_) {
    reconnectTasks_.emplace_back([fn = onReconnect] { fn(); });
  }
}

// Asks for a full report every 300 s, or after 120 s of silence. Both count from the last ask too,
// so a printer that stays silent is asked every 120 s, not continuously.
void Client::keepConfirmed(std::stop_token stop) {
  const base::Clock& c = clk();
  base::SteadyTime lastAsk = c.steadyNow();
  while (!stop.stop_requested()) {
    base::SteadyTime n = c.steadyNow();
    std::optional<base::SteadyTime> heard;
    {
      std::lock_guard<std::mutex> lock(mu_);
      heard = heardAt_;
    }
    bool due = n - lastAsk >= kConfirmEvery;
    bool quiet = heard && n - *heard >= kQuietAsk && n - lastAsk >= kQuietAsk;
    if (due || quiet) {
      // Set whether or not the send works, so a printer that is offline is not asked again at
      // once.
      lastAsk = n;
      (void)refresh();  // asked again when quiet
      continue;
    }
    // Silence counts only after a first report (else this would wake at once,
    // again and again, until the next full report is due), so the first report
    // wakes it. A later report moves the quiet time on: waking at the old one
    // only looks again.
    base::SteadyTime next = lastAsk + kConfirmEvery;
    // Asked at 0 s and last heard at 30 s: the next look is at min(300, 30 + 120) = 150 s. If that
    // ask goes unanswered, the printer turns offline at 210 s and is asked again at 270 s.
    if (heard) next = std::min(next, std::max(*heard, lastAsk) + kQuietAsk);
    bool first = !heard;
    if (!sleepUntil(stop, next, [&] { return first && heardAt_.has_value(); })) return;
  }
}

// Called on the loop's thread for each report. The lock covers the state, the times and the
// waiters, so a reader sees them from the same report; waking, logging and onChange come after it.
void Client::receive(std::string_view payload) {
  std::optional<base::Error> bad;
  size_t ignored = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastReport_ = now();
    auto r = state_.apply(payload, lastReport_);
    ignored = state_.ignored();
    // Set before the result is checked: even an unreadable report shows that the printer is alive.
    heardAt_ = clk().steadyNow();
    if (!r) {
      bad = r.error();
    } else if (*r) {
      const Response& ans = **r;
      // An answer without a sequence id settles every waiter with the same section and command.
      // Matched waiters leave the list here, and command() keeps its own pointer to read the
      // answer.
      std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
        bool match = w->section == ans.section && w->command == ans.command &&
                     (ans.sequenceID.empty() || ans.sequenceID == w->sequenceID);
        if (match && !w->answer) w->answer = ans;
        return match;
      });
    }
  }
  cv_.notify_all();
  if (bad) {
    logger.debug("unreadable report", "serial", serial, "error", *bad);
    return;
  }
  if (ignored > 0) logger.debug("report names AMS units or slots a printer cannot have", "serial", serial, "ignored", ignored);
  changed();
}

// Needs both an open connection and a report less than 180 s old, since a connection can look open
// long after the printer has gone.
bool Client::online() const {
  std::shared_ptr<Conn> conn;
  std::optional<base::SteadyTime> heard;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
    heard = heardAt_;
  }
  return conn && conn->isOpen() && heard && clk().steadyNow() - *heard < kOnlineWindow;
}

Status Client::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  Status s = state_.snapshot();
  s.reportedAt = lastReport_;
  return s;
}

bool Client::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// Returns once the message is written to the socket. Must not be called from the loop's thread,
// which does the writing, or from a callback under mu_.
base::Status Client::publish(const json& request) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
  }
  if (!conn || !conn->isOpen()) return base::failf("bambu: {} is not connected", serial);
  int mid = 0;
  int rc = publishRaw(*conn, request, &mid);
  if (rc != MOSQ_ERR_SUCCESS) return base::failf("bambu: send to {}: {}", serial, mosquitto_strerror(rc));
  // The write to the socket is bounded in real time, as the network loop is; the
  // wait for the printer's answer is the caller's (command()).
  std::unique_lock<std::mutex> g(conn->mu);
  // A lost connection ends the wait early, as the message can then no longer go out.
  if (!conn->cv.wait_for(g, kSendLimit, [&] { return conn->sent.contains(mid) || !conn->open; })) {
    return base::failf("bambu: sending to {} timed out", serial);
  }
  // Decides by the id and not by open: a message written just before the connection dropped still
  // counts as sent.
  if (!conn->sent.erase(mid)) return base::failf("bambu: {} is not connected", serial);
  return base::ok();
}

base::Status Client::refresh() {
  return publish(json{{"pushing", {{"sequence_id", nextSequence()}, {"command", "pushall"}}}});
}

// Sends one request and waits for its answer until the context ends; ending by cancellation also
// gives ErrNoAnswer. Section info with command get_version is sent as {"info": {"sequence_id":
// "1001", "command": "get_version"}}.
base::Result<Response> Client::command(const base::Context& ctx, std::string_view section, std::string_view cmd,
                                       const json& params) {
  std::string seq = nextSequence();
  json body = params.is_object() ? params : json::object();
  // Set after the copy, so these two replace fields of the same name in params.
  body["sequence_id"] = seq;
  body["command"] = cmd;
  auto w = std::make_shared<Waiter>();
  w->section = section;
  w->command = cmd;
  w->sequenceID = seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Registered before sending, because the answer can arrive before publish() returns.
    waiters_.push_back(w);
  }
  auto drop = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(waiters_, w);
  };
  json request = json::object();
  request[std::string(section)] = std::move(body);
  if (auto st = publish(request); !st) {
    drop();
    return std::unexpected(st.error());
  }
  std::unique_lock<std::mutex> lock(mu_);
  ctx.waitFor(lock, cv_, [&] { return w->answer.has_value(); });
  // Usually gone already when an answer came; after a timeout this is what removes it.
  std::erase(waiters_, w);
  // Looked at before giving up, so an answer that arrives just as the time runs out is still used.
  if (w->answer) return *w->answer;
  return std::unexpected(ErrNoAnswer);
}

// Whether the printer turned the command down for lack of permission. Silence counts as a refusal,
// but a failed send does not. The words match anywhere in the reason, in any case: "Unauthorized"
// contains "auth".
bool refused(const base::Result<Response>& r) {
  if (!r) return base::is(r.error(), ErrNoAnswer);
  const Response& a = *r;
  if (a.ok()) return false;
  if (a.errCode == "84033543") return true;
  const std::string reason = base::toLower(a.reason);
  for (const char* w : {"verify", "auth", "permission", "sign", "denied"}) {
    if (reason.find(w) != std::string::npos) return true;
  }
  return false;
}

// Succeeds only when a report arrives on the topic of this very serial. Being let in by the broker
// is not enough, as the address may belong to something else.
base::Status tryPrinter(const base::Context& ctx, const std::string& host, const std::string& serial,
                        const std::string& accessCode, const TryOptions& opts) {
  auto made = TARVO_TRY(makeConn(nullptr, fmt::format("tarvo-try-{}", idSuffix()), serial, accessCode));
  Client::Conn& c = *made;
  auto stopped = [&ctx] { return ctx.done(); };
  Attempt a = connectOnce(c, host, opts.port, opts.connectLimit, stopped);
  if (!a.done) {
    if (ctx.done()) return base::fail(ctx.cause());
    // The one pair of values that means the time ran out without a more exact cause; a dial that
    // timed out carries ETIMEDOUT and gets the longer text.
    if (a.loopRc == MOSQ_ERR_UNKNOWN && a.sysErr == 0) return base::failf("no answer from {}", host);
    return base::failf("no connection to {}: {}", host, failureText(c, a.loopRc, a.sysErr));
  }
  if (a.connack != 0) {
    drain(c.m, 250ms);
    if (refusedCode(a.connack)) return base::fail("the printer refused the access code");
    return base::failf("no connection to {}: {}", host, failureText(c, a.loopRc));
  }
  mosquitto_subscribe(c.m, nullptr, c.reportTopic.c_str(), 0);
  int mid = 0;
  publishRaw(c, json{{"pushing", {{"sequence_id", "1"}, {"command", "pushall"}}}}, &mid);
  // The wait for a report is on the caller's clock; the network loop below
  // wakes every 100 ms to look at it.
  const base::Clock& clock = ctx.clock();
  auto until = clock.steadyAfter(opts.reportLimit);
  // The result if the time passes, or the connection ends, without a report.
  base::Status out = base::failf("the printer at {} is not {}", host, serial);
  while (clock.steadyNow() < until) {
    if (c.gotReport.load()) {
      out = base::ok();
      break;
    }
    if (ctx.done()) {
      out = base::fail(ctx.cause());
      break;
    }
    // An error alone does not end the wait while the connection is still open. When it has closed,
    // a report delivered in that last round still counts.
    if (mosquitto_loop(c.m, 100, 1) != MOSQ_ERR_SUCCESS && !c.isOpen()) {
      if (c.gotReport.load()) out = base::ok();
      break;
    }
  }
  drain(c.m, 250ms);
  return out;
}

}  // namespace tarvo::bambu
