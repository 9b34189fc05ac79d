// tarvo serve as a process under hostile clients: every one of them at once,
// while /healthz keeps answering and the process lives on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "internal/base/files.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "serve_process.h"

namespace {

using namespace std::chrono_literals;
using tarvo::testkit::ServeProcess;
using tarvo::testkit::Raw;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string post(std::string_view path, std::string_view type, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                     path, type, body.size(), body);
}

TEST(Hostile, EveryAttackAtOnceWhileHealthzAnswers) {
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0);

  // More stalled sockets than the server keeps: silent, half a head, a body never sent.
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 1030; ++i) {
    auto r = std::make_unique<Raw>(s.port());
    ASSERT_GE(r->fd, 0) << "connection " << i;
    if (i % 3 == 1) (void)r->send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2) {
      (void)r->send("POST /tarvo.v1.PairService/About HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{");
    }
    stalled.push_back(std::move(r));
  }

  std::string huge(70'000, 'v');
  const std::string about = "/tarvo.v1.PairService/About";
  struct Attack {
    std::string name;
    std::string request;
    std::string answerStart;   // what the answer begins with
    std::string answerHolds;   // and something it holds
  };
  std::vector<Attack> attacks{
      {"long header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", "HTTP/1.1 431", ""},
      {"long trailer",
       fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "2\r\n{{}}\r\n0\r\nX-T: {}\r\n\r\n",
                   about, huge),
       "HTTP/1.1 4", ""},
      {"deep JSON", post(about, "application/json", "{\"x\":" + nested(8'000'000) + "}"), "HTTP/1.1 400",
       "invalid_argument"},
      {"invalid UTF-8 to About", post(about, "application/json", "{\"x\":\"\xff\"}"), "HTTP/1.1 400",
       "invalid_argument"},
      {"invalid UTF-8 to Join",
       post("/tarvo.v1.PairService/Join", "application/json", "{\"code\":\"\xc3\x28\",\"name\":\"n\"}"),
       "HTTP/1.1 400", "invalid_argument"},
      {"gzip transfer coding",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400", ""},
      {"overflowing chunk size",
       fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "ffffffffffffffffffffff\r\n{{}}\r\n",
                   about),
       "HTTP/1.1 400", ""},
      {"pipelined", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200", "ok\nHTTP/1.1 200"},
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200", "Connection: close"},
  };
  std::vector<std::string> answers(attacks.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < attacks.size(); ++i) {
    senders.emplace_back([&, i] {
      Raw r(s.port());
      if (r.send(attacks[i].request)) answers[i] = r.readToClose(60s);
    });
  }
  // /healthz answers from its own connections all the while.
  std::atomic<bool> done = false;
  int healthy = 0, unhealthy = 0;
  std::thread prober([&] {
    while (!done) {
      tarvo::http::Client c;
      tarvo::http::ClientRequest req;
      req.url = fmt::format("http://127.0.0.1:{}/healthz", s.port());
      req.timeout = 5s;
      auto res = c.send(tarvo::base::Context::background(), req);
      (res && (*res)->status == 200 ? healthy : unhealthy)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : senders) t.join();
  done = true;
  prober.join();

  for (size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(attacks[i].name);
    EXPECT_TRUE(answers[i].starts_with(attacks[i].answerStart)) << answers[i].substr(0, 300);
    EXPECT_NE(answers[i].find(attacks[i].answerHolds), std::string::npos) << answers[i].substr(0, 300);
    EXPECT_FALSE(answers[i].ends_with("<still open>")) << answers[i].substr(0, 300);
  }
  EXPECT_GT(healthy, 0);
  EXPECT_EQ(unhealthy, 0);
  ASSERT_TRUE(s.alive()) << s.log();
  stalled.clear();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
