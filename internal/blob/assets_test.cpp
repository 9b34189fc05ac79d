// The asset store against a small stand-in of the service, written from its protocol.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/crypto.h"
#include "internal/blob/assets.h"

namespace tarvo::blob {
namespace {

// One request as the handler saw it, copied out of http::Request so that a test can check it after
// the handler has returned.
struct Seen {
  std::string method, target, auth, type, body;
};

// The stand-in: what it answers is set per test; it records each request.
class Service {
 public:
  // Port 0 lets the system pick a free port, and base() reports the one it picked. The handler
  // captures this, so the object must stay where it was built.
  Service() {
    auto s = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) {
      Seen seen{r.method, r.target, std::string(r.header.get("Authorization")),
                std::string(r.header.get("Content-Type")), *r.readAll(1 << 20)};
      // One lock covers both the record and the prepared answer, as the handler may run on another
      // thread than the test that calls answer() and last().
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(seen);
      w.header().set("Content-Type", "application/json");
      w.writeHeader(status_);
      (void)w.write(answer_);  // the client checks what arrived
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  // server_ is also the last member, so it is destroyed before the mutex and the fields that its
  // handler uses.
  ~Service() { server_->shutdown(); }
  std::string base() const { return "http://" + server_->address(); }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Returns a copy, so nothing refers into seen_ once the lock is gone. At least one request must
  // have arrived, because back() needs a non-empty vector.
  Seen last() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_.back();
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

Assets assetsAt(const std::string& base) {
  Assets a;
  a.Base = base;
  a.Namespace = "tarvo";
  a.Key = "k3y";
  return a;
}

TEST(Assets, PutAnswers) {
  Service svc;
  const std::string bytes = "mesh bytes";
  const std::string name = base::sha256Hex(bytes);
  const std::string other = base::sha256Hex("other");
  struct Case {
    int status;
    std::string answer, want, err;
  } cases[] = {
      {201, R"({"key":"k/1"})", "asset:k/1", ""},
      {200, R"({"key":"k2","digest":"sha256:)" + name + "\"}", "asset:k2", ""},
      {201, R"({"key":"k3","digest":")" + name + "\"}", "asset:k3", ""},
      {201, R"({"key":"k4","digest":"sha256:)" + other + "\"}", "",
       "blob: asset service stored sha256:" + other + ", expected " + name},
      {201, R"({"key":""})", "", "blob: asset service answered something unreadable"},
      {201, "not json", "", "blob: asset service answered something unreadable"},
      {404, "  gone \n", "", "blob: asset service answered 404 Not Found: gone"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    svc.answer(c.status, c.answer);
    // A base with and without the trailing slash must lead to the same target, with no slash
    // doubled or lost.
    for (std::string base : {svc.base(), svc.base() + "/"}) {
      auto a = assetsAt(base);
      // A fresh reader for each round: one already read to its end would give no bytes to the
      // second upload.
      StringReader r(bytes);
      auto got = a.Put(base::Context::background(), name, static_cast<int64_t>(bytes.size()), "My Part (rev B).STL", r);
      if (c.err.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.err);
      }
      // The request is checked for refused answers as well, since its form must not depend on what
      // the service replies.
      Seen s = svc.last();
      EXPECT_EQ(s.method, "POST");
      // The file name has the form assetFileName gives: lower case, dashes for spaces, brackets
      // dropped.
      EXPECT_EQ(s.target, "/v1/assets?filename=my-part-rev-b.stl&namespace=tarvo&visibility=private");
      EXPECT_EQ(s.auth, "Bearer k3y");
      EXPECT_EQ(s.type, "application/octet-stream");
      EXPECT_EQ(s.body, bytes);
    }
  }
}

TEST(Assets, OpenAnswersAndTheKeyStaysOneSegment) {
  Service svc;
  struct Case {
    std::string location;
    int status;
    std::string answer, target, address, err;
  } cases[] = {
      {"asset:abc", 200, R"({"url":"https://files.example/abc"})", "/v1/assets/abc", "https://files.example/abc", ""},
      {"asset:", 200, R"({"url":"https://files.example/x"})", "/v1/assets/", "https://files.example/x", ""},
      {"asset:../../admin?x=1#y", 200, R"({"url":"u"})", "/v1/assets/..%2F..%2Fadmin%3Fx%3D1%23y", "u", ""},
      {"asset:abc", 201, R"({"url":"u"})", "/v1/assets/abc", "", "blob: asset service answered 201 Created: {\"url\":\"u\"}"},
      {"asset:abc", 200, R"({"link":"u"})", "/v1/assets/abc", "", "blob: asset service gave no URL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.location);
    svc.answer(c.status, c.answer);
    auto a = assetsAt(svc.base() + "/");
    auto got = a.Open(base::Context::background(), c.location);
    // Looked at before the result, because a refused answer must also follow from a request with
    // the right target and key.
    Seen s = svc.last();
    EXPECT_EQ(s.method, "GET");
    // Slashes, "?" and "#" in a key have to arrive as %2F, %3F and %23, so that it can neither
    // climb to another path nor begin a query.
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.auth, "Bearer k3y");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->address, c.address);
      // An asset is given as an address for the caller to fetch, so body stays null.
      EXPECT_FALSE(got->body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  auto a = assetsAt(svc.base());
  auto bad = a.Open(base::Context::background(), "dir:abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "blob: \"dir:abc\" is not an asset location");
}

TEST(Assets, LocateAndUnreachableService) {
  // Locate works from the text alone, so it answers here although Put cannot connect to this port.
  auto a = assetsAt("http://127.0.0.1:1/");
  auto l = a.Locate("asset:k1");
  EXPECT_EQ(l.Elsewhere, "the asset service at http://127.0.0.1:1/, k1");
  EXPECT_FALSE(l.Missing);
  EXPECT_TRUE(a.Locate("dir:x").Missing);
  StringReader r("x");
  auto got = a.Put(base::Context::background(), base::sha256Hex("x"), 1, "", r);
  ASSERT_FALSE(got);
  // Only the prefix is compared, as the rest describes the connection failure and may differ
  // between systems.
  EXPECT_TRUE(got.error().text().starts_with("blob: asset service: ")) << got.error().text();
  EXPECT_EQ(got.error().text().find("k3y"), std::string::npos);  // the key is never in a text
}

}  // namespace
}  // namespace tarvo::blob
