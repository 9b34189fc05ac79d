// Beds through tarvo serve as a process and a stock Connect client (connect-node):
// a set made, changed, versioned, restored and moved between folders, with Watch
// seeing each change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/slicer/presets.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "serve_process.h"

namespace {

using namespace tarvo;
using json = nlohmann::json;

// The data directory as a server left it: the presets a worker brought, and one
// library part for items to stand on.
void seed(const std::filesystem::path& data) {
  auto bg = base::Context::background();
  std::filesystem::create_directories(data);
  // The store is opened directly here, with no server running yet: the test starts its
  // ServeProcess only after seed() has returned.
  auto st = store::Store::Open(data.string());
  ASSERT_TRUE(st) << st.error().text();
  auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
  ASSERT_TRUE(p) << p.error().text();
  auto bytes = wire::encode(p->Catalog());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE((*st)->PutValue(bg, "presets", *bytes));
  // The rows go in parent first, as each names the one before: entry e-clip points at folder lib,
  // and revision r-clip at entry e-clip.
  for (const char* q : {"INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)",
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e-clip', 'lib', 'clip', 'clip', 1, 0, 0)",
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r-clip', 'e-clip', 1, 'abc', 1, 0, 2)"}) {
    auto r = (*st)->db().exec(bg, q);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Closed before the server process opens the same directory, with the result checked so that a
  // failed close shows up here.
  ASSERT_TRUE((*st)->Close());
}

TEST(BedsServe, ASetThroughTheProgramAndAStockClient) {
  TARVO_NEED_PEER();
  testkit::TempDir dir;
  seed(dir / "data");
  testkit::ServeProcess s(dir.path());
  auto app = s.mint("ann", "app");
  testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = testkit::peersDir();
  po.timeoutSeconds = 60;
  // The script gets the server's address, the descriptor set and ann's token, in that order. Its
  // standard output must be a single JSON document, since all of it is parsed below.
  auto run = testkit::runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/internal/server/testdata/beds.cjs",
                                  s.url(), testkit::descriptorSet(), app},
                                 po);
  // Fatal, because json::parse throws on the empty or partial output of a failed run and would
  // hide the script's own error.
  ASSERT_EQ(run.status, 0) << run.err << s.log();
  auto got = json::parse(run.out);
  // This id is known only at run time, while plate-b is a fixed one, so later checks compare
  // against a.
  std::string a = got["created"]["id"];
  EXPECT_EQ(got["created"]["walls"], 2);
  std::string folder = got["saved"]["folder"];
  EXPECT_NE(folder, a);
  EXPECT_EQ(got["stale"], "Aborted: the beds have changed since: read them again");
  EXPECT_EQ(got["restore"]["beds"], json({a, "plate-b"}));
  // After the restore the current version is the one gone back to, 1, although the list holds
  // three.
  EXPECT_EQ(got["current"], 1);
  // Newest first: index 0 is the going back, index 2 the oldest. The size is asserted because both
  // are indexed below.
  ASSERT_EQ(got["versions"].size(), 3u) << got.dump();
  EXPECT_EQ(got["versions"][0]["what"], "went back to version 1");
  EXPECT_EQ(got["versions"][2]["by"], "ann");
  EXPECT_EQ(got["moved"], json({"plate-b"}));
  EXPECT_EQ(got["afterMove"], "moved a plate out");
  EXPECT_EQ(got["words"], json({"made the bed", "added 2 × clip", "moved clip and colored clip"}));
  EXPECT_EQ(got["badColor"], "InvalidArgument: a color is #RRGGBB, not #abc");
  EXPECT_EQ(got["noPrinter"], "InvalidArgument: no such printer");
  // A set, so neither the order of the changes nor repeats of an id matter. The folder's id must
  // arrive as well as those of the beds.
  std::set<std::string> seen(got["changes"].begin(), got["changes"].end());
  EXPECT_TRUE(seen.contains(a) && seen.contains("plate-b") && seen.contains(folder)) << got.dump();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
