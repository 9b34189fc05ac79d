// Supervision with the real programs: tarvo serve told of the person's own app (the
// stand-in on loopback HTTPS), tarvo agent and a simulated printer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"
#include "tools/standins/standin.h"

namespace {

using namespace tarvo;
using nlohmann::json;
using testkit::eventually;
namespace fs = std::filesystem;

TEST(Supervision, CameraPicturesThroughTheWholeChain) {
  TARVO_NEED_SIMULATOR();
  testkit::TempDir dir;
  standins::Standin vesk("vesk");
  testkit::Simulator sim;
  ASSERT_TRUE(sim.start(dir.path(), {"-printers", "1", "-models", "P1S", "-code", "12345678"}, 1)) << sim.log();
  const auto& p = sim[0];

  int port = testkit::freePort();
  // The server reads the person's app from its environment; the child inherits it.
  ::setenv("TARVO_REACH_URL", vesk.url().c_str(), 1);
  ::setenv("TARVO_REACH_KEY", vesk.secret().c_str(), 1);
  ::setenv("TARVO_REACH_CA", vesk.caFile().c_str(), 1);
  printersim::Process serve({testkit::tarvoBin(), "serve", "-data", (dir / "data").string(), "-listen",
                             fmt::format("127.0.0.1:{}", port), "-blobs", (dir / "blobs").string()},
                            dir / "serve.log");
  ::unsetenv("TARVO_REACH_URL");
  ::unsetenv("TARVO_REACH_KEY");
  ::unsetenv("TARVO_REACH_CA");
  ASSERT_TRUE(printersim::waitListening(port, std::chrono::seconds(30))) << testkit::readFile(dir / "serve.log");
  auto mint = [&](const std::string& name, const std::string& role) {
    auto r = testkit::runProcess({testkit::tarvoBin(), "token", "mint", name, role, "-data", (dir / "data").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command's output ends its line, and a line break left in the token would end up inside
    // the Authorization header.
    std::string t = r.out;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  };
  std::string app = mint("ann", "app");
  testkit::writeFile(dir / "token", mint("printers", "agent") + "\n");
  printersim::Process agentProc =
      testkit::startAgent(dir.path(), fmt::format("http://127.0.0.1:{}", port), {{p, "First"}});

  // A call that gets no response gives status 0, and a body that is not JSON gives a discarded
  // value instead of throwing, so a caller can test the status and try again.
  auto rpc = [&](const std::string& path, const json& body) -> std::pair<int, json> {
    http::Client c;
    http::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.header.set("Authorization", "Bearer " + app);
    req.header.set("Content-Type", "application/json");
    req.body = body.dump();
    req.timeout = std::chrono::seconds(60);
    auto res = c.send(base::Context::background(), std::move(req));
    if (!res) return {0, json()};
    return {(*res)->status, json::parse((*res)->readAll().value_or(""), nullptr, false)};
  };
  // A picture asked through PrinterService is a frame of the simulator's camera, stored.
  json frame;
  // Any status but 200 counts as not ready yet, since the agent and printer may still be
  // connecting.
  ASSERT_TRUE(eventually(
      [&] {
        auto [status, body] = rpc("/tarvo.v1.PrinterService/GetCamera", {{"printerId", p.serial}});
        if (status != 200) return false;
        frame = body["frame"];
        return true;
      },
      std::chrono::seconds(90)))
      << testkit::readFile(dir / "agent.log") << testkit::readFile(dir / "serve.log");
  std::string sha = frame.value("sha256", "");
  // SHA-256 is 32 bytes, so 64 hex digits.
  EXPECT_EQ(sha.size(), 64u);
  // The time arrives as a string and is compared as one: "17" sorts after "0", while a missing
  // time falls back to "0" and fails.
  EXPECT_GT(frame.value("at", "0"), "0");
  EXPECT_TRUE(fs::exists(dir / "blobs") && !fs::is_empty(dir / "blobs"));

  // The inbox answers, and the app's address and key never reach the log.
  auto [listed, list] = rpc("/tarvo.v1.NotificationService/ListNotifications", json::object());
  EXPECT_EQ(listed, 200) << list.dump();
  std::string log = testkit::readFile(dir / "serve.log");
  // Finding this text also shows that the log was written, so the key's absence below is not just
  // an empty file.
  EXPECT_NE(log.find("asking=true"), std::string::npos) << log;
  EXPECT_EQ(log.find(vesk.secret()), std::string::npos);
  // The agent stops first, as it is the one connected to both the server and the printer.
  agentProc.stop();
  serve.stop();
  sim.stop();
}

}  // namespace
