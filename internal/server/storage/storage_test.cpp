// The storage settings service through the server's routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/blob/local.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

// Posts JSON to a SettingsService procedure and checks the status. An empty answer is parsed as
// {}, so callers can index the result either way; a wrong status marks the test failed but lets it
// run on.
json call(Running& r, const std::string& proc, json body, int want = 200) {
  auto a = r.call("POST", "/tarvo.v1.SettingsService/" + proc, r.app, body.dump());
  EXPECT_EQ(a.status, want) << proc << " " << a.body;
  return json::parse(a.body.empty() ? "{}" : a.body);
}

TEST(StorageService, AStoreThatKeepsItsFilesItselfHasNoFolder) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  auto s = call(r, "GetStorage", json::object())["storage"];
  // Each of the six kinds is listed even with no files. Zero counts are left out of the JSON, so
  // an empty kind shows its name alone.
  ASSERT_EQ(s["uses"].size(), 6u);
  EXPECT_EQ(s["uses"][0], json({{"kind", "STORAGE_KIND_TIMELAPSE"}}));
  EXPECT_EQ(s["uses"][5], json({{"kind", "STORAGE_KIND_OTHER"}}));
  EXPECT_FALSE(s.contains("folder"));
  EXPECT_FALSE(s.contains("move"));
  // No local store is behind this server, so local_ is null and move refuses before it looks at
  // the folder.
  EXPECT_EQ(call(r, "MoveStorage", {{"folder", "/tmp"}}, 400)["message"],
            "this tarvo's server keeps its files itself: there is no folder to choose");
  EXPECT_EQ(call(r, "LocateFile", {{"sha256", base::sha256Hex("x")}}, 404)["message"], "tarvo keeps no such file");
  auto unread = r.srv->readBlob(base::Context::background(), base::sha256Hex("x"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "tarvo keeps no file " + base::sha256Hex("x").substr(0, 12));

  // A count is shared for 10 s.
  std::string name = base::sha256Hex("one");
  // Only the index row is written, with no bytes behind it: enough for the count to see a file,
  // and the reason LocateFile reports it missing below.
  ASSERT_TRUE(r.st().PutBlob(base::Context::background(), store::Blob{name, 3, "dir:" + name, 0, "slice"}));
  // At 9,999 ms the age is still under kCountReuseMs, so the new row does not show; one
  // millisecond more makes it 10,000 and forces a new count.
  clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  auto same = call(r, "GetStorage", json::object())["storage"];
  EXPECT_EQ(same["countedAt"], s["countedAt"]);
  EXPECT_FALSE(same.contains("totalFiles"));
  clock.advance(std::chrono::milliseconds(1));
  auto fresh = call(r, "GetStorage", json::object())["storage"];
  EXPECT_NE(fresh["countedAt"], s["countedAt"]);
  // Protobuf's JSON form writes 64-bit integers as strings, hence "1" and not 1.
  EXPECT_EQ(fresh["totalFiles"], "1");
  EXPECT_EQ(fresh["uses"][1], json({{"kind", "STORAGE_KIND_SLICES"}, {"files", "1"}, {"bytes", "3"}}));
  auto loc = call(r, "LocateFile", {{"sha256", name}});
  EXPECT_EQ(loc["computer"], "bench");
  EXPECT_EQ(loc["missing"], true);
}

TEST(StorageService, ALocalStoreShowsItsFolderMovesAndLocatesFiles) {
  testkit::TempDir tmp;
  auto local = blob::Local::open(tmp / "data").value();
  Running r(local);
  std::string name = base::sha256Hex("bytes");
  blob::StringReader body("bytes");
  // The bytes and their row are put in separately here, the row carrying the location that Put
  // returned, because LocateFile needs both.
  auto where = local->Put(base::Context::background(), name, 5, "", body).value();
  ASSERT_TRUE(r.st().PutBlob(base::Context::background(), store::Blob{name, 5, where, 0, "part"}));

  auto s = call(r, "GetStorage", json::object())["storage"];
  EXPECT_EQ(s["folder"]["own"], true);
  EXPECT_EQ(s["folder"]["connected"], true);
  EXPECT_EQ(s["folder"]["path"], (tmp / "data" / "blobs").string());
  // Back to the data directory while the files are there: nothing changes.
  auto same = call(r, "MoveStorage", {{"folder", ""}})["storage"]["folder"];
  EXPECT_EQ(same["path"], s["folder"]["path"]);
  EXPECT_EQ(same["own"], true);
  // The folder lies inside the data directory, so Choose refuses it; the refusal reaches the
  // caller as a 400 with its own text.
  EXPECT_EQ(call(r, "MoveStorage", {{"folder", (tmp / "data" / "x").string()}}, 400)["message"],
            "That folder holds tarvo's own data. Choose another, or keep the files on this computer.");

  std::filesystem::create_directories(tmp / "disk");
  // Subscribed before the move, so the change that the move publishes is waiting in the queue when
  // it is drained below.
  auto sub = r.srv->hub().subscribe();
  auto moved = call(r, "MoveStorage", {{"folder", (tmp / "disk").string()}})["storage"];
  EXPECT_EQ(moved["folder"]["path"], (tmp / "disk" / "tarvo files").string());
  // Choosing a folder changes the path at once, but the files have not moved yet: the old place is
  // listed as one to empty.
  EXPECT_EQ(moved["move"]["from"], json::array({"this computer"}));
  // The app hears of it on Watch.
  bool published = false;
  while (auto e = sub->tryPop()) published = published || (*e)->change().topic() == v1::TOPIC_STORAGE;
  EXPECT_TRUE(published);

  auto found = call(r, "LocateFile", {{"sha256", name}});
  // Until a pass has run, the file is still found under the old folder.
  EXPECT_EQ(found["path"], blob::fanOutPath(tmp / "data" / "blobs", name).string());
  // The pass is run by hand, so the test need not wait for one; afterwards the same row leads to
  // the new folder and the move is gone from the report.
  local->movePass(base::Context::background());
  found = call(r, "LocateFile", {{"sha256", name}});
  EXPECT_EQ(found["path"], blob::fanOutPath(tmp / "disk" / "tarvo files", name).string());
  EXPECT_FALSE(call(r, "GetStorage", json::object())["storage"].contains("move"));
}

}  // namespace
}  // namespace tarvo::server
