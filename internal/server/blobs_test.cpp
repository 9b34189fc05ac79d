/*
 * Drives the byte routes and readBlob through a running server and checks answers, database rows,
 * log lines and the files left on disk. Some tests use the server's own folder store, and they
 * reach into that folder to lose a file or plant a large one. Others hand the server a scripted
 * store, whose answers follow from the location in a row or the hash of the upload, so that
 * failures can be had at will. Rows for the scripted store are written straight into the database,
 * since its Put never succeeds.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/server/testutil.h"
#include "internal/store/errors.h"

namespace tarvo::server {
namespace {

using testing::Running;
namespace fs = std::filesystem;

// Counts files at any depth. A folder that does not exist counts as 0, since the iterator would
// throw on it.
int filesIn(const fs::path& p) {
  int n = 0;
  if (!fs::exists(p)) return 0;
  for (auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
  return n;
}

TEST(Blobs, UploadsLeftByAKilledServerGoAtStart) {
  fs::path outside;
  // The hook runs on the configuration before the server starts, so what it plants is there when
  // the start-up cleaning runs. outside is captured by reference for the checks after the start.
  Running r(nullptr, [&](Config& c) {
    // What a killed server left: partial uploads, and links that point out.
    outside = c.Temp.parent_path() / "outside";
    fs::create_directories(outside / "folder");
    testkit::writeFile(outside / "keep.txt", "not an upload");
    testkit::writeFile(outside / "folder" / "inner.txt", "nor this");
    testkit::writeFile(c.Temp / "tarvo-upload-Ab12Cd", std::string(4096, 'x'));
    testkit::writeFile(c.Temp / ".hidden", "x");
    fs::create_directories(c.Temp / "sub");
    testkit::writeFile(c.Temp / "sub" / "deep.bin", "x");
    fs::create_symlink(outside / "keep.txt", c.Temp / "to-file");
    fs::create_directory_symlink(outside / "folder", c.Temp / "to-folder");
  });
  const fs::path uploads = r.dir / "uploads";
  ASSERT_TRUE(fs::is_directory(uploads));
  // The folder itself must stay while everything in it goes: hidden files, subfolders and links.
  // The checks after this one show that the links were removed and not followed.
  EXPECT_TRUE(fs::is_empty(uploads));
  EXPECT_EQ(testkit::readFile(outside / "keep.txt"), "not an upload");
  EXPECT_EQ(testkit::readFile(outside / "folder" / "inner.txt"), "nor this");
  bool said = false;
  // Five are the upload, .hidden, sub/deep.bin and the two links. The folder sub goes as well but
  // is not counted.
  for (auto& l : r.lines) said = said || l.find("msg=\"uploads: removed what an earlier run left\" files=5") != std::string::npos;
  EXPECT_TRUE(said);

  // Uploads go on in the same folder.
  const std::string bytes = "after the start";
  EXPECT_EQ(r.call("PUT", "/blobs/" + base::sha256Hex(bytes), r.agent, bytes).status, 201);
  EXPECT_TRUE(fs::is_empty(uploads));
}

TEST(Blobs, UploadTwiceKindsAndRefusals) {
  Running r;
  auto bg = base::Context::background();
  const std::string bytes = "a sliced file";
  const std::string sha = base::sha256Hex(bytes);
  // Takes the name as it is, not worked out from the body, so that the refusals below can send
  // names that are malformed or do not match.
  auto put = [&](const std::string& name, const std::string& body, const std::string& query = "") {
    return r.call("PUT", "/blobs/" + name + query, r.agent, body);
  };
  // Without a kind in the query the row says "other", which is the one kind a later upload may
  // change.
  auto first = put(sha, bytes, "?name=plate.gcode.3mf");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(r.st().GetBlob(bg, sha)->Kind, "other");
  EXPECT_EQ(r.st().GetBlob(bg, sha)->Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(r.st().GetBlob(bg, sha)->Location, "dir:" + sha);
  auto again = put(sha, bytes, "?kind=picture");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(r.st().GetBlob(bg, sha)->Kind, "picture");  // away from "other"
  EXPECT_EQ(put(sha, bytes, "?kind=slice").status, 200);
  EXPECT_EQ(r.st().GetBlob(bg, sha)->Kind, "picture");  // never between two kinds

  const std::string sliced = "another";
  EXPECT_EQ(put(base::sha256Hex(sliced), sliced, "?kind=slice&kind=part").status, 201);
  EXPECT_EQ(r.st().GetBlob(bg, base::sha256Hex(sliced))->Kind, "slice");  // the first value
  const std::string odd = "odd kind";
  // An unknown kind is stored as "other" and still answered with 201.
  EXPECT_EQ(put(base::sha256Hex(odd), odd, "?kind=video").status, 201);
  EXPECT_EQ(r.st().GetBlob(bg, base::sha256Hex(odd))->Kind, "other");

  // The first three names fail on their form: upper case, 63 digits and an encoded path. The last
  // is well formed and fails only once the body "x" has been hashed, so it is the one that could
  // leave a temporary file.
  struct Case {
    std::string name, body, text;
  } refused[] = {
      {base::toUpper(base::sha256Hex("x")), "x", "not a sha256\n"},
      {base::sha256Hex("x").substr(1), "x", "not a sha256\n"},
      {"..%2F..%2Fetc", "x", "not a sha256\n"},
      {base::sha256Hex("y"), "x", "blob: bytes hash to " + base::sha256Hex("x") + ", not " + base::sha256Hex("y") + "\n"},
  };
  for (auto& c : refused) {
    auto a = put(c.name, c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_FALSE(r.st().GetBlob(bg, base::sha256Hex("y")));
  EXPECT_EQ(filesIn(r.dir / "uploads"), 0);  // no upload left behind
}

TEST(Blobs, DownloadAndALostFileUploadedAgain) {
  Running r;
  auto bg = base::Context::background();
  const std::string bytes(300000, 'z');
  const std::string sha = base::sha256Hex(bytes);
  EXPECT_EQ(r.call("PUT", "/blobs/" + sha, r.app, bytes).status, 201);
  auto got = r.call("GET", "/blobs/" + sha, r.agent);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header.get("Cache-Control"), "private, max-age=31536000, immutable");
  // readBlob reads the same bytes inside the server, without the route.
  EXPECT_EQ(*r.srv->readBlob(bg, sha), bytes);

  // The byte store lost the file: the same bytes are stored again.
  fs::remove(r.dir / "blobs" / sha.substr(0, 2) / sha);
  // The row outlives the file, so this is 502 and not 404. The upload that follows gets 201 and
  // not 200, because putBlob asks the store whether the file is still there.
  EXPECT_EQ(r.call("GET", "/blobs/" + sha, r.app).status, 502);
  EXPECT_EQ(r.call("PUT", "/blobs/" + sha, r.app, bytes).status, 201);
  EXPECT_EQ(r.call("GET", "/blobs/" + sha, r.app).body, bytes);

  auto none = r.call("GET", "/blobs/" + base::sha256Hex("none"), r.app);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no such file\n");
  // For a hash with no row, readBlob returns the store's own not-found error, which callers can
  // test for by identity instead of by text.
  auto missing = r.srv->readBlob(bg, base::sha256Hex("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), store::ErrNotFound));
}

// A byte store whose locations say what Open answers.
class Scripted final : public blob::Store {
 public:
  // Whatever is neither "away" nor "broken" comes back as an address with no body, which makes
  // getBlob redirect or, with an account, fetch it.
  base::Result<blob::Opened> Open(const base::Context&, std::string_view location) override {
    if (location == "away") return base::fail(blob::awayError("Photos"));
    if (location == "broken") return base::fail("blob: the disk said no");
    blob::Opened o;
    o.address = std::string(location);
    return o;
  }
  // A full disk and a read-only folder as a folder's store meets them, by the bytes' name.
  base::Result<std::string> Put(const base::Context&, std::string_view name, int64_t, std::string_view,
                                blob::Reader&) override {
    // Put is given only the hash, so the cases are told apart by the hash of their bytes. The
    // paths in these two errors are there to show that they do not reach the client.
    if (name == base::sha256Hex("full")) return base::fail(base::pathError("write", "/srv/blobs/7a/.put-x1", ENOSPC));
    if (name == base::sha256Hex("read-only")) return base::fail(base::pathError("open", "/srv/blobs/7a/.put-x2", EROFS));
    return base::fail("blob: the service refused");
  }
};

TEST(Blobs, AwayRedirectAndStoreFailures) {
  Running r(std::make_shared<Scripted>());
  auto bg = base::Context::background();
  // A stand-in for the address the asset service hands out.
  auto files = *http::Server::listen("127.0.0.1:0", [](http::Request& q, http::ResponseWriter& w) {
    // One path works and every other one is a 404, which gives readBlob both a good address and a
    // dead one.
    if (q.path == "/f/ok") {
      (void)w.write("asset bytes");  // the client checks what arrived
      return;
    }
    http::error(w, "gone", 404);
  });
  std::string base = "http://" + files->address();
  // ASSERT_TRUE returns from the function it stands in, here only the lambda, so a failed insert
  // is reported but does not stop the test.
  auto row = [&](const std::string& name, const std::string& loc) {
    ASSERT_TRUE(r.st().PutBlob(bg, store::Blob{name, 1, loc, 0, "other"}));
  };
  const std::string a = base::sha256Hex("a"), b = base::sha256Hex("b"), c = base::sha256Hex("c"),
                    d = base::sha256Hex("d");
  row(a, "away");
  row(b, "broken");
  row(c, base + "/f/ok");
  row(d, base + "/f/gone");

  auto away = r.call("GET", "/blobs/" + a, r.app);
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(away.body, "on Photos, which is not connected\n");
  EXPECT_EQ(away.header.get("X-Tarvo-Away"), "Photos");
  auto broken = r.call("GET", "/blobs/" + b, r.app);
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, "could not reach the file\n");
  // No account is set here, so the client is sent to the address. The next test sets one and gets
  // the other branch.
  auto moved = r.call("GET", "/blobs/" + c, r.app);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header.get("Location"), base + "/f/ok");

  // readBlob has no client to redirect, so it fetches the address itself, and a status such as 404
  // becomes its error.
  EXPECT_EQ(*r.srv->readBlob(bg, c), "asset bytes");
  auto gone = r.srv->readBlob(bg, d);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "fetching " + d.substr(0, 12) + ": 404 Not Found");

  // The byte store's failures are the server's, said with their reason and without its paths.
  struct Refusal {
    std::string bytes;
    int status;
    std::string body;
  } refusals[] = {
      {"new", 502, "could not store the file: blob: the service refused\n"},
      {"full", 507, "the server's disk is full\n"},
      {"read-only", 502, "could not store the file: read-only file system\n"},
  };
  // Besides the answer, each round checks that no row was kept: a row without its bytes would make
  // the next upload look like one already held.
  for (const auto& f : refusals) {
    auto refused = r.call("PUT", "/blobs/" + base::sha256Hex(f.bytes), r.app, f.bytes);
    EXPECT_EQ(refused.status, f.status) << f.bytes;
    EXPECT_EQ(refused.body, f.body);
    EXPECT_FALSE(r.st().GetBlob(bg, base::sha256Hex(f.bytes)));
  }
  bool logged = false;
  // The log keeps the store's error under the message "store bytes", so a failure can be traced on
  // the server too.
  for (auto& l : r.lines) logged = logged || (l.find("msg=\"store bytes\"") != std::string::npos &&
                                              l.find("error=\"blob: the service refused\"") != std::string::npos);
  EXPECT_TRUE(logged);
  EXPECT_EQ(filesIn(r.dir / "uploads"), 0);
  files->shutdown();
}

TEST(Blobs, AnAccountServerPassesOnlyHttpsAddressesThrough) {
  // An account id that is not empty is what makes getBlob fetch the asset itself instead of
  // redirecting.
  Running r(std::make_shared<Scripted>(), [](Config& c) { c.AccountID = "acct1"; });
  auto bg = base::Context::background();
  // The first three are refused by the form of the address, before any connection. The last passes
  // those checks and fails in the fetch, as nothing is expected to listen on port 1, so its text
  // differs.
  struct Case {
    std::string location, body;
  } cases[] = {
      {"http://files.example/f", "invalid asset location\n"},
      {"https://user:pw@files.example/f", "invalid asset location\n"},
      {"https:///f", "invalid asset location\n"},
      {"https://127.0.0.1:1/f", "could not fetch asset\n"},
  };
  for (auto& c : cases) {
    // Hashing the location gives each row a name of its own. The bytes behind it are never
    // reached, so the name need not match them.
    std::string name = base::sha256Hex(c.location);
    ASSERT_TRUE(r.st().PutBlob(bg, store::Blob{name, 1, c.location, 0, "other"}));
    auto a = r.call("GET", "/blobs/" + name, r.app);
    EXPECT_EQ(a.status, 502) << c.location;
    EXPECT_EQ(a.body, c.body) << c.location;
  }
}

TEST(Blobs, ReadBlobLimit) {
  Running r;
  auto bg = base::Context::background();
  // A file of exactly 256 MiB is read; one byte more is too big. Written straight
  // into the byte store's folder, as only the size matters here.
  for (int64_t size : {kReadBlobLimit, kReadBlobLimit + 1}) {
    // The name is the hash of the size written as text, not of the file's bytes, which spares
    // hashing 256 MiB. The folder is its first two digits, as the byte store lays files out.
    std::string name = base::sha256Hex(std::to_string(size));
    fs::path p = r.dir / "blobs" / name.substr(0, 2) / name;
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary).close(); }
    // Growing the empty file sets its size without writing the bytes, and they read back as zeros.
    // The file has to exist first, hence the stream opened and closed above.
    fs::resize_file(p, static_cast<uintmax_t>(size));
    ASSERT_TRUE(r.st().PutBlob(bg, store::Blob{name, size, "dir:" + name, 0, "other"}));
    auto got = r.srv->readBlob(bg, name);
    if (size == kReadBlobLimit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(static_cast<int64_t>(got->size()), size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), name.substr(0, 12) + " is too big to read");
    }
    // Each file is removed before the next round, so that two of this size never lie on disk
    // together.
    fs::remove(p);
  }
}

}  // namespace
}  // namespace tarvo::server
