// A tarvo server in the test's process, started as serve and the demo start theirs:
// its store and bytes in folders of the test's, listening on loopback, with a token
// for the app and one for the agent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/executor.h"
#include "internal/blob/blob.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/server/start.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace tarvo::demo::testing {

class Served {
 public:
  // tune sees the store before the server is made on it (the demo sets its clock there).
  explicit Served(const std::function<void(store::Store&)>& tune = {}) {
    const auto data = dir.path() / "server";
    std::filesystem::create_directories(data);
    auto st = server::KeptStore::open(data, log);
    if (!st) ADD_FAILURE() << st.error().text();
    if (!st) return;
    st_.emplace(std::move(*st));
    if (tune) tune(**st_);
    server::Config cfg;
    server::basics(cfg, tasks_, *st_, std::make_shared<blob::Dir>(dir.path() / "blobs"), data, log);
    cfg.LoopbackOnly = true;
    auto s = server::Server::New(bg_, cfg);
    if (!s) ADD_FAILURE() << s.error().text();
    if (!s) return;
    srv_ = std::move(*s);
    http::ServerOptions opts;
    server::httpOptions(opts, *srv_);
    auto hs = http::Server::listen("127.0.0.1:0", srv_->Handler(), opts);
    if (!hs) ADD_FAILURE() << hs.error().text();
    if (!hs) return;
    http_ = std::move(*hs);
    app = (*st_)->MintToken(bg_, "ann", "app").value_or("");
    agent = (*st_)->MintToken(bg_, "printers", "agent").value_or("");
  }
  ~Served() {
    if (http_) http_->shutdown();
    srv_.reset();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  std::string url() const { return http_ ? "http://" + http_->address() : std::string(); }

  // The body a GET of path answers with token; empty on a failure, which fails the test.
  std::string get(const std::string& path, const std::string& token) {
    http::Client c;
    http::ClientRequest req;
    req.method = "GET";
    req.url = url() + path;
    req.header.set("Authorization", "Bearer " + token);
    auto res = c.send(bg_, std::move(req));
    if (!res) ADD_FAILURE() << res.error().text();
    if (!res) return {};
    EXPECT_EQ((*res)->status, 200) << path;
    auto body = (*res)->readAll();
    return body ? *body : std::string();
  }

  testkit::TempDir dir;
  base::Logger log{base::Logger::Sink([](std::string_view) {}), base::Level::Error};
  std::string app, agent;

 private:
  const base::Context bg_ = base::Context::background();
  // The server's tasks run here; they end after the server.
  base::ThreadExecutor tasks_;
  std::optional<server::KeptStore> st_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace tarvo::demo::testing
