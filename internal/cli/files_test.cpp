#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/cli/namedfile.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/limits.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

class Answer : public http::ClientResponse {
 public:
  Answer(int code, std::string body) : body_(std::move(body)) { status = code; }
  base::Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, body_.size() - at_);
    std::copy_n(body_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

// The byte route as the server keeps it: it has nothing, and takes bytes only under
// the name they hash to. A writer may change the file while it is asked whether it
// has the bytes, as a program still saving it would.
// A body pulled from its source is taken as the HTTP client takes it, a piece at a
// time (whileSent runs after the first piece), and a failing source fails the send.
struct ByteRoute : http::Sender {
  std::function<void()> meanwhile;
  std::function<void()> whileSent;
  std::vector<std::string> stored;
  int puts = 0;
  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context&, http::ClientRequest req) override {
    const std::string name = req.url.substr(req.url.find("/blobs/") + 7, 64);
    if (req.method != "PUT") {
      if (meanwhile) meanwhile();
      return std::make_unique<Answer>(404, "");
    }
    ++puts;
    std::string body = std::move(req.body);
    if (req.source) {
      std::string piece(64 << 10, '\0');
      while (body.size() < req.source->size) {
        const size_t want = std::min<uint64_t>(piece.size(), req.source->size - body.size());
        auto n = req.source->read(piece.data(), want);
        if (n && *n == 0) n = base::fail("the body ended early");
        if (!n) return base::fail(base::wrap(n.error(), "PUT {}: the body", req.url));
        body.append(piece.data(), *n);
        if (whileSent && body.size() == *n) whileSent();
      }
    }
    if (const std::string got = base::sha256Hex(body); got != name) {
      return std::make_unique<Answer>(400, "blob: bytes hash to " + got + ", not " + name + "\n");
    }
    stored.push_back(body);
    return std::make_unique<Answer>(201, "");
  }
};

struct Sending : ::testing::Test {
  testkit::TempDir dir;
  std::shared_ptr<ByteRoute> route = std::make_shared<ByteRoute>();
  Client c;
  base::Context ctx = base::Context::background();
  Sending() {
    c.server = "http://tarvo.test";
    c.http = route;
  }
};

// A file changed while it is sent is read and sent once more, whole, under the name
// of what was sent; one that keeps changing is said so. Whether it grew (seen here)
// or changed in place (the server's refusal), it is the same.
TEST_F(Sending, AFileChangedWhileItWasSentIsSentAgainOnce) {
  const fs::path part = dir / "part.stl";
  struct Case {
    std::string what;
    std::function<std::string(int)> write;  // the file's bytes after the n-th look
    int changes;                            // how many looks change it
    bool sent;
  } cases[] = {
      {"rewritten in place once", [](int n) { return std::string(64, static_cast<char>('a' + n)); }, 1, true},
      {"grown once", [](int n) { return std::string(64 + static_cast<size_t>(n), 'a'); }, 1, true},
      {"rewritten in place each time", [](int n) { return std::string(64, static_cast<char>('a' + n)); }, 9, false},
      {"grown each time", [](int n) { return std::string(64 + static_cast<size_t>(n), 'a'); }, 9, false},
  };
  for (const auto& k : cases) {
    testkit::writeFile(part, k.write(0));
    int looks = 0;
    route->stored.clear();
    route->meanwhile = [&] {
      if (looks < k.changes) testkit::writeFile(part, k.write(++looks));
    };
    auto up = sendFile(c, ctx, part.string());
    if (!k.sent) {
      ASSERT_FALSE(up) << k.what;
      EXPECT_EQ(up.error().text(), part.string() + " changed while it was sent, twice: send it again once nothing "
                                                     "writes to it")
          << k.what;
      EXPECT_TRUE(route->stored.empty()) << k.what;
      continue;
    }
    ASSERT_TRUE(up) << k.what << ": " << up.error().text();
    ASSERT_EQ(route->stored.size(), 1u) << k.what;
    EXPECT_EQ(route->stored[0], k.write(1)) << k.what;
    EXPECT_EQ(up->sha256(), base::sha256Hex(k.write(1))) << k.what;
    EXPECT_EQ(up->size(), static_cast<int64_t>(k.write(1).size())) << k.what;
  }
}

// The bytes are read from the disk as they go out: a file that changes while they
// do, shorter, longer or rewritten, is read and sent once more, and what is stored
// is always what the name says.
TEST_F(Sending, AFileChangingAsItsBytesGoOutIsSentAgain) {
  const fs::path part = dir / "part.stl";
  const std::string first(200 << 10, 'a'), later(150 << 10, 'b');
  struct Case {
    std::string what, becomes;
  } cases[] = {
      {"cut shorter", first.substr(0, 100 << 10)},
      {"grown", first + "more"},
      {"rewritten in place", std::string(first.size(), 'c')},
  };
  for (const auto& k : cases) {
    testkit::writeFile(part, first);
    route->stored.clear();
    int changes = 0;
    route->whileSent = [&] {
      if (changes++ == 0) testkit::writeFile(part, k.becomes);
    };
    auto up = sendFile(c, ctx, part.string());
    ASSERT_TRUE(up) << k.what << ": " << up.error().text();
    ASSERT_EQ(route->stored.size(), 1u) << k.what;
    EXPECT_EQ(route->stored[0], k.becomes) << k.what;
    EXPECT_EQ(up->sha256(), base::sha256Hex(k.becomes)) << k.what;
  }
  route->whileSent = [&] { testkit::writeFile(part, later + std::to_string(route->puts)); };
  testkit::writeFile(part, first);
  auto up = sendFile(c, ctx, part.string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(),
            part.string() + " changed while it was sent, twice: send it again once nothing writes to it");
}

// What a path names is sent as its own place: absolute and plain. What is no regular
// file, or is larger than the server takes, is refused before a byte is read or sent.
TEST_F(Sending, ThePathIsPlainAndWhatCannotBeSentIsSaid) {
  fs::create_directories(dir / "sub");
  testkit::writeFile(dir / "part.stl", "solid x\nendsolid x\n");
  const fs::path was = fs::current_path();
  fs::current_path(dir / "sub");
  auto up = sendFile(c, ctx, "../sub/../part.stl");
  fs::current_path(was);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->path(), (dir.path() / "part.stl").string());
  EXPECT_EQ(up->name(), "part.stl");

  ASSERT_EQ(::mkfifo((dir / "pipe.stl").c_str(), 0600), 0);
  {
    // Sparse: nothing of it is on the disk, and nothing of it is read.
    testkit::writeFile(dir / "big.stl", "");
    fs::resize_file(dir / "big.stl", static_cast<uintmax_t>(3) << 30);
  }
  fs::create_directories(dir / "folder.stl");
  const int puts = route->puts;
  struct Case {
    fs::path path;
    std::string err;
  } cases[] = {
      {dir / "pipe.stl", "pipe.stl is not a regular file (a pipe, a device or a socket): give the part's own file"},
      {dir / "big.stl", "big.stl is 3.0 GiB: the tarvo server takes a file of at most 2.0 GiB at once"},
      {dir / "folder.stl", "folder.stl is a folder, not a file"},
  };
  for (const auto& k : cases) {
    auto got = sendFile(c, ctx, k.path.string());
    ASSERT_FALSE(got) << k.path;
    EXPECT_EQ(got.error().text(), (dir.path() / k.err).string()) << k.path;
    // Said the same before a name is taken for a part's: big.stl is a regular file.
    auto kind = notRegular(k.path);
    EXPECT_EQ(kind ? "" : kind.error().text(), k.path == dir / "big.stl" ? "" : got.error().text());
  }
  EXPECT_EQ(route->puts, puts) << "something was sent";
}

// A file named for the shell to read itself (a kit's preset, an end routine, a key)
// that is a pipe or a folder is said as what it is at once: a pipe is never opened
// to wait on a writer that does not come.
TEST_F(Sending, ANamedFileThatIsNoRegularFileIsSaidAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "kit.json").c_str(), 0600), 0);
  fs::create_directories(dir / "kits");
  testkit::writeFile(dir / "end.gcode", "G28\n");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "kit.json", "kit.json is not a regular file (a pipe, a device or a socket): name the file itself"},
      {dir / "kits", "kits is a folder, not a file"},
  };
  for (const auto& [path, said] : cases) {
    auto got = namedFile(path.string(), 1 << 20);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), (dir.path() / said).string()) << path;
  }
  EXPECT_EQ(namedFile((dir / "end.gcode").string(), 1 << 20).value(), "G28\n");
}

}  // namespace
}  // namespace tarvo::cli
