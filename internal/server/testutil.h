// A server on a loopback port with a fresh store, for tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/executor.h"
#include "internal/blob/blob.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace tarvo::server::testing {

// A request that never got a response comes back from call() as this default, so status 0 means no
// answer at all, as against any HTTP error.
struct Answer {
  int status = 0;
  std::string body;
  http::Headers header;
};

// The server's main loop as a task of a test's FakeExecutor (the server's too), so
// that the test drives its timing. It ends, and is waited for, with this object.
class Looping {
 public:
  // The task keeps its own copy of the context but only a reference to the server, so the server
  // must outlive this object.
  Looping(Server& s, base::FakeExecutor& ex) : ex_(ex) {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel_ = cancel;
    EXPECT_TRUE(ex.spawn([&s, c = ctx] { s.Run(c); }));
  }
  ~Looping() {
    // The cancel has to come before the run: the loop returns on seeing its context ended, and
    // runUntilIdle() gives it the turn in which to do so.
    cancel_();
    EXPECT_TRUE(ex_.runUntilIdle());  // the loop has ended
  }
  Looping(const Looping&) = delete;
  Looping& operator=(const Looping&) = delete;

 private:
  base::FakeExecutor& ex_;
  base::CancelFunc cancel_;
};

// A host-update manager (running 1.0.0) whose installation a test holds in
// progress: begin() starts one that waits in its busy check until end() lets it
// fail. Nothing is downloaded; no file is touched.
class HeldUpdate {
 public:
  HeldUpdate() {
    hostupdate::Config c;
    c.Name = "bench";
    c.Version = "1.0.0";
    c.Executable = (dir_.path() / "tarvo").string();
    c.Enabled = true;
    c.FeedURL = "https://127.0.0.1:1/updates/host-updates.json";
    // This runs on the thread begin() starts. The wait gives up mu_ while it sleeps, so end() can
    // take it, and the check of released_ means an end() that comes before the wait is not missed.
    c.Busy = [this](const base::Context&) -> base::Status {
      std::unique_lock l(mu_);
      changed_.wait(l, [&] { return released_; });
      return base::fail("the test let it go");
    };
    manager = std::make_shared<hostupdate::Manager>(std::move(c));
  }
  ~HeldUpdate() {
    // get() in end() leaves the future invalid, so a test that already called end() is not waited
    // for twice. If one is still held, it must be released here, or destroying the future would
    // block for good.
    if (run_.valid()) end();
  }
  HeldUpdate(const HeldUpdate&) = delete;
  HeldUpdate& operator=(const HeldUpdate&) = delete;

  void begin() {
    {
      std::lock_guard l(mu_);
      // Reset so that begin() can hold a second installation after an end().
      released_ = false;
    }
    // The async policy forces a thread of its own; a deferred call would not start until get().
    run_ = std::async(std::launch::async, [this] {
      return manager->InstallTarget(base::Context::background(), "1.4.0",
                                    "https://127.0.0.1:1/updates/" + hostupdate::hostFile("1.4.0"),
                                    std::string(64, 'a'));
    });
    // Returns once the manager reports the installation, so a test may rely on it being in
    // progress.
    EXPECT_TRUE(testkit::eventually([&] { return manager->Installing(); }));
  }
  void end() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    changed_.notify_all();
    run_.get();
  }

  // Its busy check points back into this object, so a copy of the pointer must not start an
  // installation after this object is gone.
  std::shared_ptr<hostupdate::Manager> manager;

 private:
  testkit::TempDir dir_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  std::future<hostupdate::Attempt> run_;
};

class Running {
 public:
  explicit Running(std::shared_ptr<blob::Store> blobs = nullptr, std::function<void(Config&)> tune = {}) {
    std::filesystem::create_directories(dir / "data");
    auto st = store::Store::Open((dir / "data").string());
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    st_ = std::move(*st);
    std::filesystem::create_directories(dir / "uploads");
    Config cfg;
    cfg.Store = st_.get();
    cfg.Blobs = blobs ? blobs : std::make_shared<blob::Dir>(dir / "blobs");
    cfg.Temp = dir / "uploads";
    cfg.Data = dir / "data";
    cfg.Log = &log;
    cfg.Name = "bench";
    cfg.Version = "0.0.0-test";
    // Runs last, over the filled config, so a test can replace any default before the server is
    // made from it.
    if (tune) tune(cfg);
    auto s = Server::New(base::Context::background(), cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    srv = std::move(*s);
    http::ServerOptions opts;
    Server* raw = srv.get();
    // The hooks hold a plain pointer, which stays good because the destructor shuts the listener
    // down before it resets srv.
    opts.routeBodyLimit = [raw](std::string_view m, std::string_view p) { return raw->bodyLimit(m, p); };
    opts.routeInline = [raw](std::string_view p) { return raw->runsInline(p); };
    // Port 0 lets the system pick a free port, so tests can run side by side; url() reads back the
    // address chosen.
    auto hs = http::Server::listen("127.0.0.1:0", srv->Handler(), opts);
    EXPECT_TRUE(hs);
    http_ = std::move(*hs);
    app = *st_->MintToken(base::Context::background(), "ann", "app");
    agent = *st_->MintToken(base::Context::background(), "printers", "agent");
  }
  ~Running() {
    // The order matters: first the listener, whose handlers and hooks call the server, then the
    // server, which was given a plain pointer to the store, and the store last.
    http_->shutdown();
    srv.reset();
    (void)st_->Close();  // a test store: nothing to keep
  }

  std::string url() const { return "http://" + http_->address(); }

  Answer call(std::string method, const std::string& path, const std::string& token = "", std::string body = "",
              http::Headers extra = {}) {
    http::Client c;
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url() + path;
    req.header = std::move(extra);
    if (!token.empty()) req.header.set("Authorization", "Bearer " + token);
    // Procedure paths get a JSON type and an empty object as body by default. A test that passes
    // its own Content-Type gets neither, so its empty body is sent empty.
    if (path.starts_with("/tarvo.v1.") && !req.header.has("Content-Type")) {
      req.header.set("Content-Type", "application/json");
      if (body.empty()) body = "{}";
    }
    req.body = std::move(body);
    auto res = c.send(base::Context::background(), std::move(req));
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    if (!res) return {};
    Answer a{(*res)->status, *(*res)->readAll(), (*res)->header};
    return a;
  }

  store::Store& st() { return *st_; }

  // Declared first and so destroyed last, after the store and the server that work in it.
  testkit::TempDir dir;
  // Hold this when reading lines while the server is up.
  std::mutex linesMu;  // the server logs from its own threads
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view l) {
                     std::lock_guard<std::mutex> g(linesMu);
                     lines.emplace_back(l);
                   },
                   base::Level::Info};
  std::unique_ptr<Server> srv;
  std::string app, agent;

 private:
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace tarvo::server::testing
