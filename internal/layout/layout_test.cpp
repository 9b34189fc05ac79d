#include "internal/layout/layout.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"

namespace tarvo::layout {
namespace {

TEST(Blobs, ChecksTheBytesAgainstTheHash) {
  const std::string mesh = "solid x\nendsolid x\n";
  const std::string sha = base::sha256Hex(mesh);
  const std::string other = base::sha256Hex("other");
  std::string sawAuth;
  http::Mux mux;
  mux.handle("/blobs/", [&](http::Request& r, http::ResponseWriter& w) {
    sawAuth = std::string(r.header.get("Authorization"));
    std::string want = r.path.substr(std::string("/blobs/").size());
    if (want == sha || want == other) {
      (void)w.write(mesh);  // a failed write shows as a failed fetch in the test
      return;
    }
    http::notFound(w);
  });
  auto srv = http::Server::listen("127.0.0.1:0", mux);
  ASSERT_TRUE(srv) << srv.error().text();
  auto fetch = Blobs("http://" + (*srv)->address() + "//", "tok", std::make_shared<http::Client>());
  auto ctx = base::Context::background();

  auto good = fetch(ctx, sha);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, mesh);
  EXPECT_EQ(sawAuth, "Bearer tok");

  auto wrong = fetch(ctx, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the mesh " + other.substr(0, 8) + " came back as other bytes");

  auto missing = fetch(ctx, base::sha256Hex("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fetching the mesh " + base::sha256Hex("missing").substr(0, 8) + ": 404 Not Found");
}

}  // namespace
}  // namespace tarvo::layout
