// The stand-in's HTTP side. Its own small HTTP/1.1 server on plain sockets, since
// its faults (a body cut short, a connection closed half way, answers of 512 MiB
// made as they go) are exactly what the project's own server takes care never to do.

#include "tools/onshapestub/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace tarvo::onshapestub {

using nlohmann::json;

namespace {

// Links inside the answers (thumbnails, documents, "next") are built on this origin and not on
// url(), so a client that wants to follow one here has to put the stub's own address in its place.
constexpr std::string_view kOrigin = "https://cad.onshape.com";

// A picture: the PNG signature and the text it stands for.
std::string png(std::string_view what) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(what); }

// Header names and the Connection value are compared this way, since HTTP lets a client write them
// in any letter case.
bool equalFold(std::string_view a, std::string_view b) { return base::toLower(a) == base::toLower(b); }

// Keeps empty pieces: "a//b" gives "a", "", "b", and an empty string gives one empty piece. The
// result therefore has at least one element, which is why callers index [0] without a size check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Keeps the order and the repeats of the query, so that "partId=A&partId=B" gives two entries. A
// piece without '=' becomes a key with an empty value, and text that percentDecode cannot turn
// into a value is kept as it came.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  if (q.empty()) return out;
  for (const auto& piece : split(q, '&')) {
    auto eq = piece.find('=');
    std::string k = piece.substr(0, eq), v = eq == std::string::npos ? "" : piece.substr(eq + 1);
    auto dk = base::percentDecode(k, true), dv = base::percentDecode(v, true);
    out.emplace_back(dk ? *dk : k, dv ? *dv : v);
  }
  return out;
}

// The first value wins when a key is repeated. A missing key and an empty value both give "", and
// callers treat the two alike.
std::string first(const std::vector<std::pair<std::string, std::string>>& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

json onshapeError(int status, std::string_view message) {
  return json{{"status", status}, {"message", message}, {"code", 0}, {"moreInfoUrl", ""}};
}

// base is a path under thumbnails: with "d/D/w/W" the smallest href ends in
// "/api/thumbnails/d/D/w/W/s/70x40". Requests for these paths end in the thumbnails route of
// api().
json thumbnailOf(const std::string& base) {
  json sizes = json::array();
  for (const char* s : {"70x40", "300x170", "600x340"}) {
    sizes.push_back({{"size", s}, {"href", fmt::format("{}/api/thumbnails/{}/s/{}", kOrigin, base, s)},
                     {"mediaType", "image/png"}, {"uniqueId", ""}, {"renderMode", "SHADED"}, {"sheetName", ""},
                     {"viewOrientation", "ISOMETRIC"}});
  }
  return json{{"sizes", sizes}, {"href", fmt::format("{}/api/thumbnails/{}", kOrigin, base)}, {"id", ""},
              {"secondarySizes", json::array()}};
}

// The summary used by search, by a single document and by the folder listing, so a change here
// shows in the three. It reads plain fields only, which lets the listing pass filler documents
// that are not part of world_.
json documentJson(const Document& d) {
  return json{{"id", d.id},
              {"name", d.name},
              {"modifiedAt", d.modifiedAt},
              {"createdAt", "2026-01-01T00:00:00Z"},
              {"owner", {{"id", idOf("owner")}, {"name", d.owner}, {"type", 0}}},
              {"defaultWorkspace", {{"id", d.workspaceId}, {"name", d.workspaceName}}},
              {"thumbnail", thumbnailOf("d/" + d.id + "/w/" + d.workspaceId)},
              {"href", fmt::format("{}/api/v9/documents/{}", kOrigin, d.id)},
              {"jsonType", "document-summary"}};
}

// fmt's "{}" writes the shortest text that reads back as the same double (0.1 stays "0.1") and
// ignores the locale. The value must be finite, because JSON has no form for nan or inf.
void appendNumber(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace

// Missing fields take defaults that mean something later: an empty path matches any target under
// /api/, and times 0 keeps the fault until reset().
Fault faultFrom(const json& j) {
  Fault f;
  f.mode = j.value("mode", "");
  f.path = j.value("path", "");
  f.status = j.value("status", 0);
  f.ms = j.value("ms", 0);
  f.size = j.value("size", int64_t{0});
  f.body = j.value("body", "");
  f.type = j.value("type", "");
  f.times = j.value("times", 0);
  return f;
}

// ---- the socket server ----

struct Stub::Conn {
  int fd = -1;
  // Bytes received but not yet used. It outlives a single request: whatever a client sends past
  // the end of one request stays here as the start of the next.
  std::string in;
  // Ends the loop in serve() after the current request. It is set by the client's "Connection:
  // close", by a failed send, and by faults that leave the answer incomplete, after which the
  // stream can no longer be read as HTTP.
  bool close = false;

  // A send may take only part of the data, so this goes on until the rest is gone. MSG_NOSIGNAL
  // makes a client that hung up show as a false return instead of a SIGPIPE that would end the
  // process.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Content-Length is taken from the body, which is what lets the connection stay open for another
  // request. Statuses other than 200 and 302 share one reason phrase, so 404 goes out as "404
  // Refused". An empty type leaves the Content-Type header out.
  void reply(int status, std::string_view type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                   status == 200 ? "OK" : status == 302 ? "Found" : "Refused", body.size());
    if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
    for (const auto& [k, v] : extra) head += fmt::format("{}: {}\r\n", k, v);
    head += "\r\n";
    if (!send(head) || !send(body)) close = true;
  }
  // The parameter spells out nlohmann::json because inside Conn the bare name json means this
  // method.
  void json(int status, const nlohmann::json& j) { reply(status, "application/json;charset=UTF-8", j.dump()); }
};

struct Stub::Listener {
  int fd = -1;
  int port = 0;
  // Guards open and threads, which the accepting thread, the connection threads and ~Stub share.
  // Where mu_ is needed as well, this one is taken first.
  std::mutex m;
  std::vector<int> open;  // connection descriptors still open
  std::vector<std::jthread> threads;
  std::jthread accepting;
};

namespace {

// With port 0 the kernel picks a free port, so the real number is read back with getsockname and
// handed out in bound. The socket listens on loopback, out of reach of other machines. A failed
// bind or listen throws.
int listenOn(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    throw std::runtime_error(fmt::format("onshapestub: cannot listen on port {}: {}", port, std::strerror(errno)));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Stub::Stub(std::string secret, int port) : secret_(std::move(secret)) {
  // Starts one listener and its accepting thread. The thread keeps a raw pointer, which stays good
  // when the unique_ptr is moved into main_ or recorder_, since the Listener itself does not move.
  auto start = [this](int p, bool recorder) {
    auto l = std::make_unique<Listener>();
    l->fd = listenOn(p, l->port);
    Listener* raw = l.get();
    l->accepting = std::jthread([this, raw, recorder] {
      while (true) {
        int c = ::accept4(raw->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // An interrupted call or a client that left before it was accepted is no reason to stop.
          // Other errors end the thread, among them the one that follows when ~Stub shuts the
          // listening socket down.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until the connection is in both open and threads, so a connection thread that
        // finishes at once has to wait before it can take its descriptor out again.
        std::lock_guard g(raw->m);
        {
          std::lock_guard s(mu_);
          // A connection accepted while the stub is stopping is closed here and not given a thread
          // that would then have to be ended.
          if (stopping_) {
            ::close(c);
            return;
          }
        }
        raw->open.push_back(c);
        raw->threads.emplace_back([this, raw, c, recorder] {
          Conn conn;
          conn.fd = c;
          serve(conn, recorder);
          std::lock_guard g2(raw->m);
          // The descriptor leaves the list before it is closed, both under the lock. Otherwise
          // ~Stub could shut down a number that the system had already given to something else.
          std::erase(raw->open, c);
          ::close(c);
        });
      }
    });
    return l;
  };
  // The recorder takes whatever port is free, even when the main one is fixed. It is the target of
  // the "redirect" fault.
  main_ = start(port, false);
  recorder_ = start(0, true);
}

// The order matters. stopping_ is set and the waiters woken first, so "slow" faults and held
// /status requests return. The accepting thread is joined next, after which no connection can be
// added, and then the open ones are shut down, which frees threads blocked in recv or send.
Stub::~Stub() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto* l : {main_.get(), recorder_.get()}) {
    ::shutdown(l->fd, SHUT_RDWR);
    l->accepting.join();
    std::vector<std::jthread> threads;
    {
      std::lock_guard g(l->m);
      for (int c : l->open) ::shutdown(c, SHUT_RDWR);
      // The threads are moved out so that they are joined after the lock is released. Each one
      // takes l->m on its way out, and joining while holding it would deadlock.
      threads = std::move(l->threads);
    }
    threads.clear();  // joins
    ::close(l->fd);
  }
}

// Uses the port that was really bound, so it is right for a stub made with port 0 too.
std::string Stub::url() const { return fmt::format("http://127.0.0.1:{}", main_->port); }
std::string Stub::recorderUrl() const { return fmt::format("http://127.0.0.1:{}", recorder_->port); }

// Runs on the connection's own thread and handles its requests one after another. Returning, here
// or at the end of the loop, makes the caller close the socket, so a request that cannot be read
// is dropped without an answer.
void Stub::serve(Conn& c, bool recorder) {
  while (!c.close) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      // Limits how much is gathered while no blank line has come. The check runs before each read,
      // so the buffer can pass 64 KiB by up to one read of 16 KiB.
      if (c.in.size() > (64 << 10)) return;
      char buf[16384];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      c.in.append(buf, static_cast<size_t>(n));
    }
    std::string head = c.in.substr(0, end);
    // The four bytes of the blank line go too, which leaves the start of the body at the front of
    // the buffer.
    c.in.erase(0, end + 4);
    auto lines = split(head, '\n');
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    auto first = split(lines[0], ' ');
    // A request line needs a method, a target and a version.
    if (first.size() < 3) return;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string k = lines[i].substr(0, colon);
      std::string v(base::trim(std::string_view(lines[i]).substr(colon + 1)));
      if (equalFold(k, "Content-Length")) length = static_cast<size_t>(std::stoull(v));
      if (equalFold(k, "Connection") && equalFold(v, "close")) c.close = true;
      // Names are kept as the client wrote them, so the recorder shows them unchanged; lookups
      // fold the case themselves.
      headers.emplace_back(k, v);
    }
    // A declared body above 16 MiB ends the connection before any more of it is read.
    if (length > (16 << 20)) return;
    while (c.in.size() < length) {
      char buf[16384];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      c.in.append(buf, static_cast<size_t>(n));
    }
    // Takes exactly the declared length. Anything beyond it belongs to the next request and stays
    // in the buffer.
    std::string body = c.in.substr(0, length);
    c.in.erase(0, length);
    // The recorder answers any request with 200 and notes what came, with no check of secret or
    // path. When a header is repeated, the last value is the one kept.
    if (recorder) {
      json h = json::object();
      for (const auto& [k, v] : headers) h[k] = v;
      {
        std::lock_guard g(mu_);
        recorded_.push_back({{"method", first[0]}, {"path", first[1]}, {"headers", h}});
      }
      c.reply(200, "text/plain", "recorded\n");
      continue;
    }
    answer(c, first[0], first[1], headers, body);
  }
}

// ---- what the app answers ----

void Stub::answer(Conn& c, const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  // Control requests branch off before the secret check and the log, so a test can steer the stub
  // without a secret and without its own calls showing up in log() or asked().
  if (path.starts_with("/control/")) return control(c, method, path, body);

  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return std::nullopt;
  };
  auto secret = header("X-Tarvo-Secret");
  bool keyed = secret && base::constantTimeEqual(*secret, secret_);
  {
    // Logged before the checks below, so refused requests appear as well. "path" holds the whole
    // target with its query, and "secret" tells whether the right one came, not its text.
    std::lock_guard g(mu_);
    log_.push_back({{"method", method},
                    {"path", target},
                    {"accept", header("Accept").value_or("")},
                    {"secret", keyed},
                    {"background", header("X-Tarvo-Background").value_or("")}});
  }
  if (!keyed) return c.json(401, json{{"message", "the app's connection needs its secret"}});
  if (method != "GET") return c.json(405, onshapeError(405, "only GET is answered here"));

  // Counts /api/ requests being answered, from here until answer() returns, delays by faults
  // included. With two open a third makes open_ and mostOpen_ 3; when one ends, open_ falls to 2
  // and mostOpen_ stays. The destructor locks mu_, so no lock on mu_ taken in this function may
  // outlive this object.
  struct Open {
    Stub& s;
    bool api;
    Open(Stub& st, bool a) : s(st), api(a) {
      if (!api) return;
      std::lock_guard g(s.mu_);
      s.mostOpen_ = std::max(s.mostOpen_, ++s.open_);
    }
    ~Open() {
      if (!api) return;
      std::lock_guard g(s.mu_);
      --s.open_;
    }
  } open(*this, path.starts_with("/api/"));
  // Faults come after the secret and method checks but before the sign-in check, so they act while
  // signed out too. A mode that matches none of the cases below uses up one of its times and is
  // then answered normally.
  auto f = faultFor(target);
  if (f) {
    const std::string& m = f->mode;
    if (m == "forbidden") return c.json(403, onshapeError(403, "Forbidden"));
    if (m == "status") return c.json(f->status, onshapeError(f->status, "refused by the stand-in"));
    if (m == "html") {
      return c.reply(200, "text/html; charset=utf-8",
                     "<!doctype html><html><head><title>Sign in</title></head><body>Sign in to Onshape</body></html>");
    }
    if (m == "body") return c.reply(200, f->type, f->body);
    // Points at the same target on the recorder, so recorded() afterwards shows whether the client
    // followed the redirect and which headers it took along.
    if (m == "redirect") return c.reply(302, "text/plain", "", {{"Location", recorderUrl() + target}});
    if (m == "cut") {
      // The length announced is that of the whole text, 2811 bytes, while 1405 are sent. Closing
      // then leaves the client waiting for bytes that never come, as with a connection lost half
      // way.
      std::string whole = json{{"items", std::vector<std::string>(100, "a part of a longer answer")}}.dump();
      std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                  whole.size());
      c.send(h);
      c.send(std::string_view(whole).substr(0, whole.size() / 2));
      c.close = true;
      return;
    }
    if (m == "size") {
      std::string h = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                  f->type.empty() ? "application/octet-stream" : f->type, f->size);
      if (!c.send(h)) return;
      // One block of 1 MiB is sent again and again, so the memory used does not grow with the
      // size. For 2.5 MiB the loop sends 1, 1 and 0.5 MiB. A client that gives up early makes send
      // fail and ends the loop.
      std::string chunk(1 << 20, ' ');
      for (int64_t left = f->size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (!c.send(std::string_view(chunk).substr(0, n))) {
          c.close = true;
          return;
        }
        left -= static_cast<int64_t>(n);
      }
      return;
    }
    if (m == "slow") {
      std::unique_lock l(mu_);
      // The wait releases mu_, so other requests go on meanwhile. When the time runs out the
      // request falls through to its normal answer; when the stub is stopping it is dropped
      // instead.
      if (cv_.wait_for(l, std::chrono::milliseconds(f->ms), [&] { return stopping_; })) {
        c.close = true;
        return;
      }
    }
  }
  if (path == "/status") {
    std::unique_lock l(mu_);
    auto wait = parseQuery(query);
    std::string w = first(wait, "wait");
    // A long poll: wait carries the state the client already knows. While signed in, wait=true is
    // held until login() changes that or holdMs_ passes, and wait=false is answered at once. Any
    // other value, or none, does not wait.
    if (w == "true" || w == "false") {
      bool given = w == "true";
      cv_.wait_for(l, std::chrono::milliseconds(holdMs_), [&] { return signedIn_ != given || stopping_; });
    }
    json j{{"signedIn", signedIn_}, {"name", name_}};
    // The answer is already built, so the lock is dropped before sending and a slow reader cannot
    // hold up other requests.
    l.unlock();
    return c.json(200, j);
  }
  if (!path.starts_with("/api/")) return c.json(404, onshapeError(404, "not found"));
  {
    std::lock_guard g(mu_);
    // Everything under /api/ needs a signed-in user, pictures included.
    if (!signedIn_) return c.json(401, onshapeError(401, "Unauthenticated"));
  }
  api(c, path, query);
}

// The oldest matching fault wins, and one request meets at most one. The path is searched for
// anywhere in the target, so part of a query can select a fault as well.
std::optional<Fault> Stub::faultFor(const std::string& target) {
  std::lock_guard g(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    bool hit = it->path.empty() ? target.starts_with("/api/") : target.find(it->path) != std::string::npos;
    if (!hit) continue;
    Fault f = *it;
    // With times 2 the first hit leaves 1 and the second leaves 0 and removes the entry; times 0
    // is never counted down. The copy above is needed because the erase destroys the entry.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The HTTP form of the public methods below, for tests that run the stub as a process. The two
// reads work with any method, the changes need POST. An empty body counts as an empty object, so
// the defaults apply: a bare login signs in with an empty name.
void Stub::control(Conn& c, const std::string& method, const std::string& path, const std::string& body) {
  json arg = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (path == "/control/log") return c.json(200, log());
  if (path == "/control/recorded") return c.json(200, recorded());
  if (method != "POST") return c.json(405, json{{"error", "POST"}});
  if (path == "/control/reset") {
    reset();
  } else if (path == "/control/fault") {
    fault(faultFrom(arg));
  } else if (path == "/control/login") {
    login(arg.value("signedIn", true), arg.value("name", ""));
  } else if (path == "/control/hold") {
    hold(arg.value("ms", 20000));
  } else if (path == "/control/bump") {
    bump(arg.value("document", ""));
  } else if (path == "/control/reshape") {
    reshape(arg.value("document", ""), arg.value("part", ""), arg.value("factor", 1.0));
  } else {
    return c.json(404, json{{"error", "no such control"}});
  }
  c.json(200, json{{"ok", true}});
}

json Stub::log() const {
  std::lock_guard g(mu_);
  return log_;
}

// Counts logged /api/ requests whose target, query included, contains the text. Requests refused
// for a wrong secret or a fault count too, as they are logged first.
int Stub::asked(const std::string& text) const {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& e : log_) {
    std::string p = e["path"];
    if (p.starts_with("/api/") && p.find(text) != std::string::npos) ++n;
  }
  return n;
}

// The highest number of /api/ requests open together since the start or the last reset().
int Stub::mostAtOnce() const {
  std::lock_guard g(mu_);
  return mostOpen_;
}

json Stub::recorded() const {
  std::lock_guard g(mu_);
  return recorded_;
}

// Leaves world_ alone, so changes made by bump() and reshape() outlast a reset.
void Stub::reset() {
  std::lock_guard g(mu_);
  log_ = json::array();
  recorded_ = json::array();
  faults_.clear();
  signedIn_ = true;
  name_ = "Kaisa Mäki";
  holdMs_ = 20000;
  // Starts from the requests still running, not from 0. open_ itself is not touched, because each
  // of those will still count it down when it ends.
  mostOpen_ = open_;
}

void Stub::fault(const Fault& f) {
  std::lock_guard g(mu_);
  faults_.push_back(f);
}

// The change is made under mu_ and then announced, which wakes the /status requests held for it.
void Stub::login(bool signedIn, std::string name) {
  {
    std::lock_guard g(mu_);
    signedIn_ = signedIn;
    name_ = std::move(name);
  }
  cv_.notify_all();
}

void Stub::hold(int ms) {
  std::lock_guard g(mu_);
  holdMs_ = ms;
}

// World has no lock in these calls other than mu_, which api() also holds while it looks documents
// up.
void Stub::bump(const std::string& documentId) {
  std::lock_guard g(mu_);
  world_.bump(documentId);
}

void Stub::reshape(const std::string& documentId, const std::string& partId, double factor) {
  std::lock_guard g(mu_);
  world_.reshape(documentId, partId, factor);
}

// ---- Onshape's REST interface ----

void Stub::api(Conn& c, const std::string& fullPath, const std::string& queryText) {
  auto q = parseQuery(queryText);
  // "/api/v9/..." or "/api/thumbnails/...": the version is not part of a route.
  std::string rest = fullPath.substr(5);
  // "v9/documents" becomes "documents". The digit is required so that a route whose name merely
  // starts with v would keep its first piece. A bare "v9" leaves an empty route, which gets 404.
  if (rest.size() > 1 && rest[0] == 'v' && std::isdigit(static_cast<unsigned char>(rest[1]))) {
    rest = rest.substr(rest.find('/') == std::string::npos ? rest.size() : rest.find('/') + 1);
  }
  auto s = split(rest, '/');
  auto notFound = [&] { c.json(404, onshapeError(404, "Not found")); };

  std::unique_lock l(mu_);
  // A document state: /d/DID/{w,v,m}/ID.
  auto state = [&](size_t at) -> std::optional<std::pair<Document*, int>> {
    if (s.size() < at + 4 || s[at] != "d" || s[at + 2].size() != 1) return std::nullopt;
    Document* d = world_.byId(s[at + 1]);
    if (!d) return std::nullopt;
    auto g = world_.genOf(*d, s[at + 2][0], s[at + 3]);
    if (!g) return std::nullopt;
    return std::pair{d, *g};
  };

  if (s[0] == "documents" && s.size() == 1) {
    std::string text = base::toLower(first(q, "q"));
    std::vector<const Document*> found;
    for (const auto& d : world_.documents()) {
      if (text.empty() || base::toLower(d.name).find(text) != std::string::npos) found.push_back(&d);
    }
    // Newest first. The times are compared as text, which puts timestamps of one ISO format in
    // time order, and the stable sort keeps the world's order among equals.
    std::stable_sort(found.begin(), found.end(),
                     [](const Document* a, const Document* b) { return a->modifiedAt > b->modifiedAt; });
    // A missing or unreadable limit reads as 0 and is raised to 1, so such a search returns one
    // document.
    int limit = std::max(1, std::atoi(first(q, "limit").c_str()));
    json items = json::array();
    for (size_t i = 0; i < found.size() && static_cast<int>(i) < limit; ++i) items.push_back(documentJson(*found[i]));
    return c.json(200, json{{"items", items}, {"href", fmt::format("{}/api/v9/documents", kOrigin)}});
  }
  if (s[0] == "documents" && s.size() == 2) {
    Document* d = world_.byId(s[1]);
    if (!d) return notFound();
    return c.json(200, documentJson(*d));
  }
  if (s[0] == "documents" && s.size() >= 4 && s[1] == "d") {
    Document* d = world_.byId(s[2]);
    if (!d) return notFound();
    auto workspace = [&] {
      return json{{"id", d->workspaceId},  {"name", d->workspaceName}, {"description", ""},
                  {"createdAt", "2026-01-01T00:00:00Z"}, {"modifiedAt", d->workspaceModifiedAt},
                  {"microversion", d->microversion(d->gen)}, {"isReadOnly", false}, {"type", "workspace"}};
    };
    auto version = [&](const Version& v) {
      return json{{"id", v.id},          {"name", v.name},
                  {"description", v.description}, {"createdAt", v.createdAt},
                  {"microversion", d->microversion(v.gen)}, {"documentId", d->id}, {"type", "version"}};
    };
    if (s[3] == "workspaces" && s.size() == 4) return c.json(200, json::array({workspace()}));
    if (s[3] == "workspaces" && s.size() == 5) {
      if (s[4] != d->workspaceId) return notFound();
      return c.json(200, workspace());
    }
    if (s[3] == "versions" && s.size() == 4) {
      json out = json::array();
      for (const auto& v : d->versions) out.push_back(version(v));
      return c.json(200, out);
    }
    if (s[3] == "versions" && s.size() == 5) {
      for (const auto& v : d->versions) {
        if (v.id == s[4]) return c.json(200, version(v));
      }
      return notFound();
    }
    if (s.size() == 6 && s[5] == "currentmicroversion") {
      auto st = state(1);
      if (!st) return notFound();
      return c.json(200, json{{"microversion", d->microversion(st->second)}});
    }
    if (s.size() == 6 && s[5] == "elements") {
      auto st = state(1);
      if (!st) return notFound();
      std::string only = first(q, "elementId");
      json out = json::array();
      for (const auto& e : d->elements) {
        if (!only.empty() && e.id != only) continue;
        // An element without changedAt counts as 1 at any generation. The number goes into the
        // microversionId below, so that id follows the element's own changes and not those of the
        // whole document.
        int changed = e.changedAt ? e.changedAt(st->second) : 1;
        out.push_back({{"id", e.id},
                       {"name", e.name},
                       {"elementType", e.type},
                       {"type", e.type == "PARTSTUDIO" ? "Part Studio" : e.type == "ASSEMBLY" ? "Assembly" : "Other"},
                       {"microversionId", idOf(e.id + "/" + std::to_string(changed))},
                       {"dataType", "onshape/" + base::toLower(e.type)}});
      }
      return c.json(200, out);
    }
    return notFound();
  }

  // /parts/d/DID/X/ID/e/EID[/partid/PID/shadedviews]
  if ((s[0] == "parts" || s[0] == "partstudios" || s[0] == "elements" || s[0] == "assemblies") && s.size() >= 7 &&
      s[5] == "e") {
    auto st = state(1);
    if (!st) return notFound();
    Document* d = st->first;
    int gen = st->second;
    const Element* e = d->element(s[6]);
    if (!e) return notFound();
    std::string conf = first(q, "configuration");
    // "default" and no configuration mean the same, so both reach the world as an empty string.
    // The answers turn it back into "default".
    if (conf == "default") conf.clear();
    std::string base = fmt::format("d/{}/{}/{}/e/{}", d->id, s[3], s[4], e->id);

    if (s[0] == "elements" && s.size() == 8 && s[7] == "configuration") {
      json params = json::array();
      for (const auto& p : e->params) {
        json j{{"btType", p.btType}, {"parameterId", p.id}, {"parameterName", p.name}, {"nodeId", idOf(p.id)}};
        // Only the beginning is compared, as the type names end in a number. A boolean default
        // goes out as a JSON boolean; the other kinds send the default as text along with their
        // options.
        if (p.btType.starts_with("BTMConfigurationParameterBoolean")) {
          j["defaultValue"] = p.def == "true";
        } else {
          j["defaultValue"] = p.def;
          j["enumName"] = p.id + "_conf";
          json opts = json::array();
          for (const auto& [v, n] : p.options) {
            opts.push_back({{"btType", "BTMEnumOption-592"}, {"option", v}, {"optionName", n}, {"nodeId", idOf(v)}});
          }
          j["options"] = opts;
        }
        params.push_back(j);
      }
      return c.json(200, json{{"btType", "BTConfigurationResponse-2019"}, {"configurationParameters", params},
                              {"currentConfiguration", json::array()}});
    }
    if (s[0] == "assemblies" && s.size() == 7) {
      if (e->type != "ASSEMBLY" || !e->assembly) return notFound();
      // Built for the microversion of the requested state, so an older version or microversion can
      // give another assembly than the workspace.
      AssemblyModel m = e->assembly(d->microversion(gen));
      auto instances = [](const Definition& def) {
        json out = json::array();
        for (const auto& i : def.instances) {
          json j{{"id", i.id},
                 {"type", i.type},
                 {"name", i.name},
                 {"suppressed", i.suppressed},
                 {"documentId", i.documentId},
                 {"elementId", i.elementId},
                 {"configuration", i.configuration.empty() ? "default" : i.configuration},
                 {"fullConfiguration", i.configuration.empty() ? "default" : i.configuration},
                 {"documentMicroversion", i.documentMicroversion},
                 {"isStandardContent", i.standard}};
          // partId is left out for instances that are not parts, and documentVersion when there is
          // none, so a client sees a missing key and not an empty string.
          if (i.type == "Part") j["partId"] = i.partId;
          if (!i.documentVersion.empty()) j["documentVersion"] = i.documentVersion;
          out.push_back(j);
        }
        return out;
      };
      auto definition = [&](const Definition& def) {
        return json{{"documentId", def.documentId},
                    {"elementId", def.elementId},
                    {"configuration", def.configuration.empty() ? "default" : def.configuration},
                    {"fullConfiguration", def.configuration.empty() ? "default" : def.configuration},
                    {"documentMicroversion", def.documentMicroversion},
                    {"instances", instances(def)}};
      };
      json root = definition(m.root);
      json occ = json::array();
      for (const auto& o : m.occurrences) {
        occ.push_back({{"path", o.path},
                       {"transform", o.transform},
                       {"hidden", o.ownHidden},
                       {"suppressed", o.suppressed},
                       {"fixed", false}});
      }
      // Occurrences belong to the root alone; the sub-assemblies below carry instances without
      // them.
      root["occurrences"] = occ;
      json subs = json::array();
      for (const auto& sd : m.subs) subs.push_back(definition(sd));
      return c.json(200, json{{"rootAssembly", root}, {"subAssemblies", subs}, {"parts", json::array()},
                              {"partStudioFeatures", json::array()}});
    }
    if (e->type != "PARTSTUDIO") return notFound();
    // Other requests can go on while bodies are made, tessellated and sent, which can be the
    // longest work here.
    l.unlock();
    std::vector<Body> bodies = world_.bodies(*d, *e, gen, conf);

    if (s[0] == "parts" && s.size() == 7) {
      json out = json::array();
      for (const auto& b : bodies) {
        json j{{"partId", b.partId},       {"name", b.name},           {"bodyType", b.bodyType},
               {"isHidden", b.hidden},     {"elementId", e->id},       {"microversionId", idOf(e->id)},
               {"partIdentity", b.partId}, {"isMesh", false},          {"state", "IN_PROGRESS"},
               {"configurationId", conf.empty() ? "default" : conf}};
        json appearance{{"opacity", 255}, {"isGenerated", false}};
        // The color key is absent when the body has none, while opacity is sent either way.
        if (b.color) appearance["color"] = {{"red", (*b.color)[0]}, {"green", (*b.color)[1]}, {"blue", (*b.color)[2]}};
        j["appearance"] = appearance;
        // Only the first part carries a picture of its own; the others are drawn as shaded views.
        if (&b == &bodies.front()) j["thumbnailInfo"] = thumbnailOf(base + "/p/" + b.partId);
        out.push_back(j);
      }
      return c.json(200, out);
    }
    if (s[0] == "parts" && s.size() == 10 && s[7] == "partid" && s[9] == "shadedviews") {
      // The path was split without decoding, so a part id with escaped characters is decoded here.
      // The id and configuration go into the picture's text, which lets a test tell which view it
      // received.
      auto pid = base::percentDecode(s[8]);
      std::string what = fmt::format("shaded view of {} {}", pid ? *pid : s[8], conf);
      return c.json(200, json{{"images", json::array({base::base64Encode(png(what))})},
                              {"viewData", {{"viewMatrix", json::array()}}}});
    }
    if (s[0] == "partstudios" && s.size() == 8 && s[7] == "massproperties") {
      // Starts as an object so that a studio without any mass answers {} and not null. Bodies for
      // which massOf gives nothing are left out.
      json bodiesJson = json::object();
      for (const auto& b : bodies) {
        auto m = massOf(b);
        if (!m) continue;
        bodiesJson[b.partId] = {{"volume", {m->first, m->first, m->first}},
                                {"periphery", {m->second, m->second, m->second}},
                                {"mass", {0, 0, 0}},
                                {"hasMass", false},
                                {"massMissingCount", 1}};
      }
      return c.json(200, json{{"bodies", bodiesJson}, {"microversionId", d->microversion(gen)}});
    }
    if (s[0] == "partstudios" && s.size() == 8 && s[7] == "tessellatedfaces") {
      std::vector<std::string> want;
      // partId may be repeated to ask for several parts. Without any, the bodies are not filtered
      // by id.
      for (const auto& [k, v] : q) {
        if (k == "partId") want.push_back(v);
      }
      double chord = std::atof(first(q, "chordTolerance").c_str());
      double angle = std::atof(first(q, "angleTolerance").c_str());
      // atof gives 0 for a missing or unreadable number, so leaving a tolerance out is refused in
      // the same way as a negative one.
      if (chord <= 0 || angle <= 0) return c.json(400, onshapeError(400, "tolerances are needed"));
      // The answer is written straight as text, without a JSON tree for each vertex. In the fmt
      // strings "{{" stands for one brace, while the plain literals use a single one. Ids are
      // inserted without escaping, so they must contain no quote or backslash.
      std::string out = R"({"btType":"BTExportTessellatedFacesResponse-898","bodies":[)";
      bool firstBody = true;
      for (const auto& b : bodies) {
        if (!want.empty() && std::find(want.begin(), want.end(), b.partId) == want.end()) continue;
        if (b.bodyType != "solid" && b.bodyType != "sheet" && b.bodyType != "wire") continue;
        // A flag and not the index decides on the comma, since bodies skipped above would
        // otherwise leave a stray one in front.
        if (!firstBody) out += ',';
        firstBody = false;
        fmt::format_to(std::back_inserter(out), R"({{"btType":"BTExportTessellatedFacesBody-1321","id":"{}","bodyType":"{}","faces":[)",
                       b.partId, b.bodyType);
        // Indexed as face, triangle, corner, axis: m[fi][t][k][0] is the x of corner k. Face ids
        // are made from the position, F0, F1 and so on.
        Mesh m = meshOf(b, chord, angle);
        for (size_t fi = 0; fi < m.size(); ++fi) {
          if (fi) out += ',';
          fmt::format_to(std::back_inserter(out), R"({{"id":"F{}","facets":[)", fi);
          for (size_t t = 0; t < m[fi].size(); ++t) {
            if (t) out += ',';
            out += R"({"vertices":[)";
            for (size_t k = 0; k < 3; ++k) {
              if (k) out += ',';
              out += R"({"x":)";
              appendNumber(out, m[fi][t][k][0]);
              out += R"(,"y":)";
              appendNumber(out, m[fi][t][k][1]);
              out += R"(,"z":)";
              appendNumber(out, m[fi][t][k][2]);
              out += '}';
            }
            // Each "]}" closes one level: here the vertices and their facet, then the facets and
            // their face, the faces and their body, and last the bodies and the whole answer.
            out += "]}";
          }
          out += "]}";
        }
        out += "]}";
      }
      out += "]}";
      return c.reply(200, "application/json;charset=UTF-8", out);
    }
    return notFound();
  }

  if (s[0] == "thumbnails") {
    // The text in the picture is the path asked for, so pictures of different documents or sizes
    // differ.
    return c.reply(200, "image/png", png(fullPath));
  }
  if (s[0] == "globaltreenodes" || s[0] == "folders") {
    std::string parent;
    if (s[0] == "folders") {
      if (s.size() != 2) return notFound();
      for (const auto& f : world_.folders()) {
        if (f.id == s[1]) return c.json(200, json{{"id", f.id}, {"name", f.name}, {"parentId", f.parent}});
      }
      return notFound();
    }
    // "magic/1" lists the top level, whose folders and documents have an empty parent. "folder/ID"
    // lists one folder and gives 404 when the id is unknown.
    if (s.size() == 3 && s[1] == "magic" && s[2] == "1") {
      parent = "";
    } else if (s.size() == 3 && s[1] == "folder") {
      parent = s[2];
      bool known = false;
      for (const auto& f : world_.folders()) known = known || f.id == parent;
      if (!known) return notFound();
    } else {
      return notFound();
    }
    // The list is built in full for each page, in a fixed order: folders, documents, fillers, then
    // one library entry. Paging by offset depends on that order staying the same between requests.
    json items = json::array();
    for (const auto& f : world_.folders()) {
      if (f.parent == parent) {
        items.push_back({{"jsonType", "folder"}, {"id", f.id}, {"name", f.name}, {"modifiedAt", "2026-02-02T08:00:00Z"}});
      }
    }
    for (const auto& d : world_.documents()) {
      if (d.folder == parent) items.push_back(documentJson(d));
    }
    for (const auto& f : world_.folders()) {
      if (f.id != parent) continue;
      // Fillers make a folder long enough to need several pages. They are made up here from the
      // folder's name and a number, such as "Name 0007", and are not added to world_.
      for (int i = 0; i < f.fillers; ++i) {
        Document filler;
        filler.id = idOf(fmt::format("{}/filler/{}", f.name, i));
        filler.name = fmt::format("{} {:04d}", f.name, i);
        filler.workspaceId = idOf(filler.id + "/w");
        items.push_back(documentJson(filler));
      }
    }
    // An entry that is neither folder nor document, so a client has to cope with a jsonType of
    // another kind. It counts towards the paging.
    items.push_back({{"jsonType", "proxy-library"}, {"id", idOf("library/" + parent)}, {"name", "A library"}});
    int limit = std::max(1, std::atoi(first(q, "limit").c_str()));
    int offset = std::atoi(first(q, "offset").c_str());
    json page = json::array();
    for (int i = offset; i < static_cast<int>(items.size()) && i < offset + limit; ++i) page.push_back(items[i]);
    json out{{"items", page}};
    // With 45 items and a limit of 20, offsets 0 and 20 get a next link and offset 40 returns the
    // last 5 without one. With exactly 40 items the page at 20 has none, so no empty page follows.
    if (offset + limit < static_cast<int>(items.size())) {
      out["next"] = fmt::format("{}{}?limit={}&offset={}", kOrigin, fullPath, limit, offset + limit);
    }
    return c.json(200, out);
  }
  notFound();
}

}  // namespace tarvo::onshapestub
