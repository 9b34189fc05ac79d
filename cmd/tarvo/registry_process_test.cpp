// The part registry with the real programs: tarvo serve (a workshop's own, so the
// stand-in registry on loopback may be reached) asking the stand-in about the
// revisions from Onshape in use, in questions of at most 500 parts, and slicing
// again a bed to print once the text its copies carry changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/http/http.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

constexpr int kParts = 1200;

// kParts parts imported from Onshape, each an entry of its own, and one bed
// holding the first; the bed's id.
std::string seed(const fs::path& data) {
  fs::create_directories(data);
  auto opened = store::Store::Open(data.string());
  EXPECT_TRUE(opened) << opened.error().text();
  if (!opened) return "";
  auto& st = **opened;
  auto bg = base::Context::background();
  store::LibraryAdd first;
  for (int i = 0; i < kParts; ++i) {
    std::string sha = base::sha256Hex(fmt::format("part {}", i));
    EXPECT_TRUE(st.PutBlob(bg, store::Blob{sha, 10, "x", 0, "part"}));
    v1::OnshapeRef ref;
    ref.set_document_id("d1");
    ref.set_element_id("e1");
    ref.set_part_id(fmt::format("P{}", i));
    ref.set_version_id("v1");
    auto add = st.ImportOnshape(bg, ref, sha, 10, {});
    EXPECT_TRUE(add) << add.error().text();
    if (add && i == 0) first = *add;
  }
  store::NewBed nb;
  nb.Name = "brackets";
  store::NewBedItem item;
  item.EntryID = first.Entry.id();
  item.RevisionID = first.Revision.id();
  nb.Items = {item};
  auto bed = st.CreateBed(bg, nb);
  EXPECT_TRUE(bed) << bed.error().text();
  EXPECT_TRUE(st.Close());
  return bed.value_or("");
}

json known(const std::string& mark) {
  return {{"state", "known"}, {"part", {{"id", "P-1"}}}, {"version", {{"number", "1"}, {"mark", mark}}}};
}

class RegistryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    bed = seed(dir.path() / "data");
    ASSERT_FALSE(bed.empty());
    reg.control("POST", "answers", {{"parts", {{"*", known("B1")}}}});
    ::setenv("TARVO_REGISTRY_CA", reg.caFile().c_str(), 1);
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ::unsetenv("TARVO_REGISTRY_CA");
    app = serve->mint("ann", "app");
  }

  json rpc(const std::string& path, const json& body, int status = 200) {
    http::Client c;
    http::ClientRequest req;
    req.method = "POST";
    req.url = serve->url() + "/tarvo.v1." + path;
    req.header.set("Authorization", "Bearer " + app);
    req.header.set("Content-Type", "application/json");
    req.body = body.dump();
    auto res = c.send(base::Context::background(), std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    if (!res) return nullptr;
    auto text = (*res)->readAll(16 << 20);
    EXPECT_EQ((*res)->status, status) << path << ": " << text.value_or("");
    return json::parse(text.value_or("null"), nullptr, false);
  }
  json registry() { return rpc("SettingsService/GetSettings", json::object())["registry"]; }
  json bedNow() { return rpc("BedService/GetBed", {{"id", bed}})["bed"]; }
  // The number of parts in each question since the first `from`.
  std::vector<size_t> batchesFrom(size_t from) {
    std::vector<size_t> out;
    auto log = reg.log();
    for (size_t i = from; i < log.size(); ++i) out.push_back(log[i]["keys"].size());
    return out;
  }

  testkit::TempDir dir;
  standins::Standin reg{"registry"};
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app, bed;
};

TEST_F(RegistryProcess, AsksInBatchesAndSlicesAgainWhenAMarkChanges) {
  auto set = rpc("SettingsService/SetRegistry", {{"url", reg.url() + "/ask"}, {"key", reg.secret()}})["registry"];
  EXPECT_EQ(set["hasKey"], true);
  EXPECT_FALSE(set.contains("error")) << set;

  // Setting the address starts the main loop's sweep at once.
  ASSERT_TRUE(eventually([&] { return registry().contains("answeredAt"); }, 60s)) << serve->log();
  EXPECT_EQ(batchesFrom(0), (std::vector<size_t>{0, 500, 500, 200}));
  EXPECT_FALSE(registry().contains("error"));
  // The first answer gave the bed's part a version mark: it was sliced again for it.
  std::string slice;
  ASSERT_TRUE(eventually(
      [&] {
        auto b = bedNow();
        slice = b.value("sliceId", "");
        return !slice.empty() && !b.value("stale", false);
      },
      30s))
      << bedNow();

  size_t before = reg.log().size();
  auto checked = rpc("SettingsService/CheckRegistry", json::object());
  EXPECT_EQ(checked["asked"], kParts);
  EXPECT_EQ(checked["known"], kParts);
  EXPECT_EQ(batchesFrom(before), (std::vector<size_t>{500, 500, 200}));
  for (const auto& ask : reg.log()) EXPECT_EQ(ask["keyed"], true);

  reg.control("POST", "answers", {{"parts", {{"*", known("B2")}}}});
  EXPECT_EQ(rpc("SettingsService/CheckRegistry", json::object())["known"], kParts);
  ASSERT_TRUE(eventually(
      [&] {
        auto b = bedNow();
        return b.value("sliceId", "") != slice && !b.value("sliceId", "").empty() && !b.value("stale", false);
      },
      30s))
      << bedNow();
  auto revision = rpc("LibraryService/GetEntry", {{"id", bedNow()["items"][0]["entryId"]}});
  EXPECT_NE(revision.dump().find("\"versionMark\":\"B2\""), std::string::npos) << revision.dump().substr(0, 2000);
}

// The key is kept sealed: not in the database's bytes, not in the settings' answer
// and not in the server's log. A registry that answers with a redirect is not followed.
TEST_F(RegistryProcess, KeepsTheKeySealedAndFollowsNoRedirect) {
  rpc("SettingsService/SetRegistry", {{"url", reg.url() + "/ask"}, {"key", reg.secret()}});
  ASSERT_TRUE(eventually([&] { return registry().contains("answeredAt"); }, 60s)) << serve->log();

  reg.control("POST", "mode", {{"mode", "redirect"}});
  const size_t before = reg.log().size();
  auto refused = rpc("SettingsService/CheckRegistry", json::object(), 503);
  const std::string why = refused.value("message", "");
  EXPECT_NE(why.find("302"), std::string::npos) << refused;
  EXPECT_EQ(why.find("elsewhere.invalid"), std::string::npos) << "the redirect was followed: " << refused;
  EXPECT_EQ(reg.log().size(), before + 1) << "one question, not asked again";
  EXPECT_EQ(registry().value("error", ""), why);

  const std::string key = reg.secret();
  EXPECT_EQ(registry().dump().find(key), std::string::npos);
  EXPECT_EQ(serve->log().find(key), std::string::npos);
  serve->stop();
  for (const auto& f : fs::directory_iterator(dir.path() / "data")) {
    if (!f.is_regular_file() || !f.path().filename().string().starts_with("tarvo.db")) continue;
    EXPECT_EQ(testkit::readFile(f.path()).find(key), std::string::npos) << f.path();
  }
}

// A registry that refused the server stays refused in the settings through the main
// loop's sweep (refused too) and through a sweep with nothing to ask: only a question
// it answers clears the error. The loop sweeps again only minutes later, so the sweep
// with nothing to ask is a check of an uploaded part, which has no Onshape part.
TEST_F(RegistryProcess, ARefusalStaysUntilAQuestionIsAnswered) {
  auto upload = rpc("LibraryService/AddUpload",
                    {{"name", "plate.stl"}, {"sha256", base::sha256Hex("part 0")}, {"size", 10}});
  const std::string plate = upload["entry"].value("id", "");
  ASSERT_FALSE(plate.empty()) << upload;
  // Each sweep the registry refused ends with this line.
  auto refusedSweeps = [&] {
    constexpr std::string_view line = "msg=\"registry: a round of asking\"";
    const std::string log = serve->log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  };

  struct Case {
    std::string name, key, mode, error;
  } cases[] = {
      {"a bad key", "not the key", "ok", R"(the part registry answered 401: {"error": "bad key"})"},
      {"a broken registry", reg.secret(), "500", "the part registry answered 500: the registry broke;"},
  };
  size_t sweeps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg.mode(c.mode);
    auto set = rpc("SettingsService/SetRegistry", {{"url", reg.url() + "/ask"}, {"key", c.key}})["registry"];
    EXPECT_TRUE(set.value("error", "").starts_with(c.error)) << set;
    // Setting it starts the main loop's sweep of the parts in use.
    ASSERT_TRUE(eventually([&] { return refusedSweeps() > sweeps; }, 60s)) << serve->log();
    sweeps = refusedSweeps();
    const json refused = registry();
    EXPECT_TRUE(refused.value("error", "").starts_with(c.error)) << refused;
    EXPECT_FALSE(refused.contains("answeredAt")) << refused;

    const size_t before = reg.log().size();
    auto empty = rpc("SettingsService/CheckRegistry", {{"entryId", plate}});
    EXPECT_EQ(empty.value("asked", 0), 0) << empty;
    EXPECT_EQ(reg.log().size(), before) << "nothing was asked";
    EXPECT_EQ(empty["registry"], refused);
    EXPECT_EQ(registry(), refused);
  }

  reg.mode("ok");
  const size_t before = reg.log().size();
  EXPECT_EQ(rpc("SettingsService/CheckRegistry", json::object())["asked"], kParts);
  EXPECT_EQ(batchesFrom(before), (std::vector<size_t>{500, 500, 200}));
  const json answered = registry();
  EXPECT_FALSE(answered.contains("error")) << answered;
  EXPECT_TRUE(answered.contains("answeredAt")) << answered;
}

// A key that would add headers, or a second request, to every question is refused
// when it is set: nothing is kept and nothing goes to the registry's host.
TEST_F(RegistryProcess, AKeyWithALineBreakIsRefusedWhenSet) {
  const json before = registry();
  struct Case {
    std::string key, refusal;
  } cases[] = {
      {"K\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Evil: 1",
       "the key holds a carriage return: give the registry's key as one line"},
      {"K\nX-Evil: 1", "the key holds a line feed: give the registry's key as one line"},
      {std::string("K\0X", 3), "the key holds a NUL: give the registry's key as one line"},
  };
  for (const auto& c : cases) {
    auto refused = rpc("SettingsService/SetRegistry", {{"url", reg.url() + "/ask"}, {"key", c.key}}, 400);
    EXPECT_EQ(refused["code"], "invalid_argument") << refused;
    EXPECT_EQ(refused["message"], c.refusal);
  }
  EXPECT_EQ(registry(), before) << "a refused key changes nothing";
  EXPECT_TRUE(reg.log().empty()) << reg.log();
  EXPECT_EQ(serve->log().find("X-Evil"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
