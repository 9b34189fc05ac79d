// Hostile and careless printers against the running link: each message goes
// through the simulator's real broker, and the link must live on with its
// state bounded and true.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "internal/bambu/client.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = printersim;
using testkit::eventually;

constexpr const char* kSerial = "01P00A391800456";
constexpr const char* kCode = "5d0e7c21";

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_NEED_BROKER();
    broker = std::make_unique<sim::Broker>(dir.path(), kSerial, kCode);
    ASSERT_TRUE(broker->ok()) << broker->log();
    printer = std::make_unique<sim::Printer>(*broker, kSerial);
    ASSERT_TRUE(printer->ok());
    client = std::make_unique<Client>();
    client->host = "127.0.0.1";
    client->port = broker->tlsPort();
    client->serial = kSerial;
    client->accessCode = kCode;
    client->model = "P1S";
    client->logger = base::Logger(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        base::Level::Debug);
    client->start();
    ASSERT_TRUE(eventually([&] { return client->online() && client->status().gcodeState == "IDLE"; }));
  }
  void TearDown() override {
    if (client) client->stop();
  }

  bool logged(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Pushes a small report after whatever was sent and waits for it: the
  // broker keeps one client's messages in order, so all before it were read.
  void settle() {
    std::string w = fmt::format("-{}dBm", 10 + ++marks);
    printer->push(json{{"print", {{"wifi_signal", w}}}});
    ASSERT_TRUE(eventually([&] { return client->status().wifiDBM == -(10 + marks); })) << "the link stopped reading";
  }

  testkit::TempDir dir;
  std::unique_ptr<sim::Broker> broker;
  std::unique_ptr<sim::Printer> printer;
  std::unique_ptr<Client> client;
  std::mutex mu;
  std::vector<std::string> lines;
  int marks = 0;
};

TEST_F(Hostile, DeepValuesInFlexibleKeysAreRefusedWhole) {
  for (const char* key : {"sequence_id", "err_code", "nozzle_diameter"}) {
    // About 200 KB: 70,000 levels, enough to end the process through a recursive dump.
    std::string deep = fmt::format(R"({{"print":{{"command":"gcode_line","result":"ok","{}":{}{}{}}}}})", key,
                                   std::string(70000, '['), 1, std::string(70000, ']'));
    printer->pushRaw(deep);
    settle();
  }
  EXPECT_TRUE(logged("msg=\"unreadable report\" serial=01P00A391800456 error=\"bambu: report nests deeper than 100 levels\""));
  EXPECT_EQ(client->status().nozzleDiameter, "0.4");
  EXPECT_TRUE(client->online());
}

TEST_F(Hostile, EverNewAMSUnitsDoNotGrowTheState) {
  // Eight reports of about 1 MB, each naming thousands of units never seen before.
  for (int round = 0; round < 8; round++) {
    std::string units;
    for (int u = 0; u < 9000; u++) {
      units += fmt::format(R"({}{{"id":"{}","tray":[{{"id":"0","tray_type":"PLA"}},{{"id":"1"}},{{"id":"7"}}]}})",
                           u ? "," : "", round * 9000 + u);
    }
    printer->pushRaw(fmt::format(R"({{"print":{{"ams":{{"ams":[{}]}}}}}})", units));
  }
  settle();
  Status st = client->status();
  // The simulator's unit 0 (four slots) and the external holder, and nothing else: units 1 to 3
  // came only in round 0 with slots 0 and 1.
  EXPECT_EQ(st.trays.size(), 4u + 3 * 2 + 1);
  for (const Tray& t : st.trays) EXPECT_TRUE((t.index >= 0 && t.index < 16) || t.index == 254) << t.index;
  EXPECT_TRUE(logged("msg=\"report names AMS units or slots a printer cannot have\" serial=01P00A391800456 ignored="));
  EXPECT_TRUE(client->online());
}

// The printer answers a request by echoing its parameters; the echo must not
// undo what the printer has reported since.
TEST_F(Hostile, EchoedParametersDoNotChangeTheState) {
  printer->setAnswer(sim::Answer::Never);
  auto echo = [&](const std::string& command, size_t before, const json& report) {
    auto req = printer->waitRequest(command, before);
    ASSERT_TRUE(req.has_value()) << command;
    json body = (*req)["print"];
    printer->push(json{{"print", report}});
    body["result"] = "success";
    printer->push(json{{"print", body}});
  };
  auto ctx = [] { return base::Context::withTimeout(base::Context::background(), 10s); };

  printer->fail(0x0300400C);
  ASSERT_TRUE(eventually([&] { return client->status().printError == 0x0300400C; }));
  {
    auto [c, cancel] = ctx();
    size_t before = printer->requestCount();
    auto answer = std::async(std::launch::async, [&, c = c] { return client->clearError(c); });
    echo("clean_print_error", before, json{{"print_error", 0}});
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->command, "clean_print_error");
    cancel();
  }
  EXPECT_EQ(client->status().printError, 0);

  {
    auto [c, cancel] = ctx();
    PrintOptions o;
    o.fileName = "cube.3mf";
    o.subtaskName = "cube";
    size_t before = printer->requestCount();
    auto answer = std::async(std::launch::async, [&, c = c] { return client->startPrint(c, o); });
    echo("project_file", before, json{{"gcode_state", "PREPARE"}, {"task_id", "51207"}, {"subtask_id", "51208"}});
    auto r = answer.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->ok());
    cancel();
  }
  Status st = client->status();
  EXPECT_EQ(st.taskID, "51207");
  EXPECT_EQ(st.subtaskID, "51208");
  EXPECT_EQ(st.gcodeState, "PREPARE");
}

}  // namespace
}  // namespace tarvo::bambu
