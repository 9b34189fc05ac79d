// What the process tests of the Onshape road share: a fixture of tarvo serve with the
// app's Onshape agent in front of the Onshape stand-in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/tarvo/onshape_agent.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/testkit/testkit.h"
#include "tools/onshapestub/stub.h"
#include "tools/printersim/printersim.h"

namespace tarvo::testkit {

// tarvo serve, the app's Onshape agent in front of the stand-in (signed in), and two
// app tokens: desk (the agent's) and viewer (the test's calls).
class OnshapeServed : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  TempDir dir;
  onshapestub::Stub app{"app-secret"};
  std::unique_ptr<ServeProcess> serve;
  std::unique_ptr<OnshapeAgentProcess> agent;
  std::string desk, viewer;
  const onshapestub::Document& machine = app.world().doc("Machine");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServe());
    desk = serve->mint("desk", "app");
    viewer = serve->mint("viewer", "app");
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }
  void TearDown() override {
    agent.reset();
    if (serve) serve->stop();
  }

  void startServe() {
    serve = std::make_unique<ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
  }
  // The app's agent, connected and signed in as the status tells.
  void startAgent() {
    using namespace std::chrono_literals;
    agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log",
                                                  std::map<std::string, std::string>{
                                                      {"TARVO_SERVER", serve->url()},
                                                      {"TARVO_TOKEN", desk},
                                                      {"TARVO_ONSHAPE_URL", app.url()},
                                                      {"TARVO_ONSHAPE_SECRET", "app-secret"}});
    ASSERT_TRUE(eventually(
        [&] {
          auto [code, st] = onshapeCall("OnshapeStatus");
          return code == 200 && st.value("connected", false) && st.value("signedIn", false);
        },
        30s))
        << logs();
  }
  std::string logs() const {
    return "--- serve\n" + (serve ? serve->log() : "") + "\n--- agent\n" + (agent ? agent->log() : "");
  }
  // A procedure of the Onshape service, as the viewer.
  std::pair<int, json> onshapeCall(const std::string& method, const json& body = json::object()) const {
    return jsonCall(serve->url(), viewer, "/tarvo.v1.OnshapeService/" + method, body);
  }
  // A slicing worker on the stand-in slicer, an agent with this token: it reads what
  // comes into the library, and its presets let beds be made.
  printersim::Process slicingWorker(const std::string& token) {
    writeFile(dir / "token", token + "\n");
    writeFile(dir / "worker.json",
              json{{"server", serve->url()},
                   {"token_file", (dir / "token").string()},
                   {"worker",
                    {{"bambu_studio", (std::filesystem::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                     {"work_dir", (dir / "work").string()}}}}
                  .dump());
    return printersim::Process({tarvoBin(), "agent", "-config", (dir / "worker.json").string()}, dir / "worker.log");
  }
  json branch() const {
    return {{"kind", "BRANCH_KIND_WORKSPACE"}, {"id", machine.workspaceId}, {"name", machine.workspaceName}};
  }
};

}  // namespace tarvo::testkit
