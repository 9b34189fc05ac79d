/*
 * Checks the directory store, the upload receiver and the naming rules against real temporary
 * folders. Most cases compare the full error text and then count the files on disk, since a
 * refused or broken write must leave nothing behind. Digests are computed with base::sha256Hex
 * from the test bytes, so that each case can be made wrong in one respect only.
 */
#include "internal/blob/blob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testkit/testkit.h"

namespace tarvo::blob {
namespace {

namespace fs = std::filesystem;

// Walks all levels, so a leftover temporary file is found in a fan-out folder as well as at the
// top. Directories are not counted.
int countFiles(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// A reader that hands out its bytes a few at a time, then fails.
class BrokenReader final : public Reader {
 public:
  base::Result<size_t> read(char* buf, size_t n) override {
    // The failure comes on the second call, when Receive has already written a byte to its
    // temporary file.
    if (sent_) return base::fail("connection lost");
    sent_ = true;
    buf[0] = 'x';
    (void)n;  // one byte, whatever is asked
    return 1;
  }

 private:
  bool sent_ = false;
};

TEST(Receive, LimitDigestAndLeftovers) {
  const std::string ten = "0123456789";
  // Its own digest goes with it in the table, so the size limit is the only reason to refuse it.
  const std::string eleven = ten + "a";
  struct Case {
    std::string what, body, name, err;
  } cases[] = {
      {"exactly the limit", ten, base::sha256Hex(ten), ""},
      {"one byte more", eleven, base::sha256Hex(eleven), "blob: larger than 10 bytes"},
      {"another digest", ten, base::sha256Hex("other"),
       "blob: bytes hash to " + base::sha256Hex(ten) + ", not " + base::sha256Hex("other")},
      {"upper-case name", ten, base::toUpper(base::sha256Hex(ten)),
       "blob: bytes hash to " + base::sha256Hex(ten) + ", not " + base::toUpper(base::sha256Hex(ten))},
      {"empty body", "", base::sha256Hex(""), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that files kept by one success do not spoil the count of the
    // next failure.
    testkit::TempDir dir;
    StringReader r(c.body);
    auto got = Receive(dir.path(), r, c.name, 10);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(got->path.parent_path(), dir.path());
      EXPECT_TRUE(got->path.filename().string().starts_with("tarvo-upload-"));
      EXPECT_EQ(*base::readFile(got->path), c.body);
      struct stat st;
      ASSERT_EQ(::stat(got->path.c_str(), &st), 0);
      // The received file must be readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_EQ(countFiles(dir.path()), 0);
    }
  }
}

TEST(Receive, ReadFailureLeavesNothing) {
  testkit::TempDir dir;
  BrokenReader r;
  auto got = Receive(dir.path(), r, base::sha256Hex("x"), 100);
  ASSERT_FALSE(got);
  // The reader's own error has to come through unchanged.
  EXPECT_EQ(got.error().text(), "connection lost");
  EXPECT_EQ(countFiles(dir.path()), 0);
}

TEST(Dir, PutOpenLocate) {
  testkit::TempDir dir;
  // Neither "deep" nor "root" exists yet, so Put has to make the parents of the fan-out folder
  // too.
  Dir d(dir / "deep" / "root");
  const std::string bytes = "a part file";
  const std::string name = base::sha256Hex(bytes);
  StringReader r(bytes);
  auto loc = d.Put(base::Context::background(), name, 11, "part.stl", r);
  ASSERT_TRUE(loc) << loc.error().text();
  EXPECT_EQ(*loc, "dir:" + name);
  fs::path file = dir / "deep" / "root" / name.substr(0, 2) / name;
  EXPECT_EQ(*base::readFile(file), bytes);
  EXPECT_EQ(countFiles(dir.path()), 1);  // no temporary file left

  auto o = d.Open(base::Context::background(), *loc);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->address.empty());
  ASSERT_TRUE(o->body);
  // Reading the body to its end proves that Open gives the stored bytes and not just some open
  // file.
  EXPECT_EQ(*readAll(*o->body, 1000), bytes);

  auto where = d.Locate(*loc);
  EXPECT_EQ(where.Path, file.string());
  EXPECT_FALSE(where.Missing);

  // Taken away without the store's knowledge: Locate and Open must look at the disk each time.
  fs::remove(file);
  EXPECT_TRUE(d.Locate(*loc).Missing);
  auto gone = d.Open(base::Context::background(), *loc);
  ASSERT_FALSE(gone);
  // Compared by kind, as the text comes from the system. Local::Open depends on this kind to go on
  // to its next folder.
  EXPECT_TRUE(base::is(gone.error(), base::ErrNotExist)) << gone.error().text();
}

TEST(Dir, RefusesOtherLocationsAndNames) {
  testkit::TempDir dir;
  Dir d(dir.path());
  const std::string upper = base::toUpper(base::sha256Hex("x"));
  // In turn another store's prefix, an upper-case digest, a climbing path and an empty text.
  for (std::string loc : {std::string("asset:abc"), "dir:" + upper, std::string("dir:../../etc/passwd"), std::string("")}) {
    SCOPED_TRACE(loc);
    auto o = d.Open(base::Context::background(), loc);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "blob: " + base::quote(loc) + " is not a directory location");
    auto where = d.Locate(loc);
    EXPECT_TRUE(where.Missing);
    EXPECT_EQ(where.Path, "");
  }
  StringReader r("x");
  auto put = d.Put(base::Context::background(), upper, 1, "", r);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(), "blob: bad hash " + base::quote(upper));
  // The bad name is refused before any file is written.
  EXPECT_EQ(countFiles(dir.path()), 0);
}

TEST(FanOut, WithoutParentsNeedsTheRoot) {
  testkit::TempDir dir;
  const std::string name = base::sha256Hex("y");
  StringReader r("y");
  // A missing root must stay an error here: only the two-digit folder may be created.
  EXPECT_FALSE(writeFanOut(dir / "missing", name, r, false));
  // The failed call stopped at the folder, before reading, so r still stands at its start.
  ASSERT_TRUE(writeFanOut(dir.path(), name, r, false));
  // The first reader is used up by now; reusing it would replace the file with an empty one.
  StringReader again("y");
  ASSERT_TRUE(writeFanOut(dir.path(), name, again, false));  // the folder exists: fine, file replaced
  EXPECT_EQ(*base::readFile(fanOutPath(dir.path(), name)), "y");
}

TEST(AssetFileName, Rule) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Part (rev B).STL", "my-part-rev-b.stl"},
      {"._.__..", "file.bin"},
      {"", "file.bin"},
      {"ÄÖÜ€", "file.bin"},
      {"some/folder/Bracket v2.3mf", "bracket-v2.3mf"},
      {"Crème brûlée.obj", "crme-brle.obj"},
      {"--keep_inner-._", "keep_inner"},
      {std::string(100, 'a') + ".step", std::string(75, 'a') + ".step"},
      {std::string(90, 'b'), std::string(80, 'b')},
      {"x." + std::string(100, 'c'), "x." + std::string(78, 'c')},
  };
  for (auto& c : cases) {
    // The long names show both cuts: 100 letters with ".step" keep 75 letters and the extension,
    // while an extension of 101 bytes is itself cut so that the whole comes to 80.
    EXPECT_EQ(assetFileName(c.in), c.want) << c.in;
    EXPECT_LE(assetFileName(c.in).size(), 80u);
  }
}

TEST(Names, Test) {
  EXPECT_TRUE(isName(base::sha256Hex("a")));
  EXPECT_FALSE(isName(base::toUpper(base::sha256Hex("a"))));
  // 63 characters, then 65 in the next check: the length must be exactly 64.
  EXPECT_FALSE(isName(base::sha256Hex("a").substr(1)));
  EXPECT_FALSE(isName(base::sha256Hex("a") + "0"));
  EXPECT_TRUE(isKind("picture"));
  EXPECT_FALSE(isKind("Picture"));
  auto e = awayError("Photos");
  EXPECT_EQ(e.text(), "on Photos, which is not connected");
  // The typed value must survive beside the text, so that callers can read the drive without
  // parsing the message.
  ASSERT_NE(base::as<AwayError>(e), nullptr);
  EXPECT_EQ(base::as<AwayError>(e)->Drive, "Photos");
}

}  // namespace
}  // namespace tarvo::blob
