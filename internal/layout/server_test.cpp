// The layout client against the real bed service and byte route of a server in this
// process: a set laid out here and saved there at the version read.
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/layout/layout.h"
#include "internal/mesh/mesh.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"

namespace tarvo::layout {
namespace {

std::shared_ptr<connect::Interceptor> bearer(std::string token) {
  return connect::unaryInterceptor([token](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [next, token](const base::Context& ctx, connect::AnyRequest& req) {
      req.header.set("Authorization", "Bearer " + token);
      return next(ctx, req);
    };
  });
}

TEST(LayoutWithServer, ArrangeASetAndSaveItThere) {
  server::testing::Running r;
  server::testing::readyToSlice(*r.srv);
  auto bg = base::Context::background();
  std::string stl;
  ASSERT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {30, 30, 30}), [&](std::string_view b) {
    stl.assign(b);
    return base::ok();
  }));
  const std::string sha = base::sha256Hex(stl);
  ASSERT_TRUE(r.st().db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"));
  ASSERT_TRUE(r.st().db().exec(bg, "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                                   "VALUES ('e-cube', 'lib', 'cube', 'cube', 1, 0, 0)"));
  // The server gives items the preview hash of their revision: here, the cube's.
  ASSERT_TRUE(r.st().db().exec(bg,
                               "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                               "VALUES ('r-cube', 'e-cube', 1, ?, 1, 0, 2)",
                               {sha}));
  auto put = r.call("PUT", "/blobs/" + sha, r.app, stl);
  ASSERT_TRUE(put.status == 200 || put.status == 201 || put.status == 204) << put.status << " " << put.body;

  auto hc = std::make_shared<http::Client>();
  auto opts = std::vector<connect::Option>{connect::withInterceptors({bearer(r.app)})};
  auto beds = tarvov1connect::NewBedServiceClient(hc, r.url(), opts);
  auto lib = tarvov1connect::NewLibraryServiceClient(hc, r.url(), opts);
  Client client(beds, lib, Blobs(r.url() + "/", r.app, hc));

  v1::CreateBedRequest create;
  create.set_name("cubes");
  create.mutable_target()->set_model("X1C");
  auto made = client.Create(bg, create, {});
  ASSERT_TRUE(made) << made.error().text();
  const std::string id = made->Bed->id();

  // Two cubes without places, their mesh named by its hash: the edit saves them as
  // they are, and the arrangement places them on the X1C plate, off its keep-out corner.
  auto edited = client.Edit(bg, id, "two cubes", [&](std::vector<v1::Bed>& set) {
    for (auto& b : set) {
      for (const char* item : {"c1", "c2"}) {
        auto* it = b.add_items();
        it->set_id(item);
        it->set_entry_id("e-cube");
        it->set_revision_id("r-cube");
        it->set_preview_sha256(sha);
      }
    }
    return base::ok();
  });
  ASSERT_TRUE(edited) << edited.error().text();
  auto arranged = client.Arrange(bg, id, {}, false, false);
  ASSERT_TRUE(arranged) << arranged.error().text();
  ASSERT_TRUE(arranged->Bed);
  ASSERT_EQ(arranged->Bed->items_size(), 2);
  auto stored = r.st().Bed(bg, id);
  ASSERT_TRUE(stored);
  for (const auto& it : stored->items()) {
    ASSERT_TRUE(it.has_placement()) << it.id();
    EXPECT_FALSE(it.placement().x() < 18 && it.placement().y() < 28) << it.id() << " stands in the keep-out";
  }
  auto versions = r.st().BedVersions(bg, stored->group_id());
  ASSERT_TRUE(versions);
  ASSERT_GE(versions->first.size(), 3u);
  EXPECT_EQ(versions->first[0].what(), "arranged");
  EXPECT_EQ(versions->first[1].what(), "two cubes");
}

}  // namespace
}  // namespace tarvo::layout
