/*
 * Runs the file helpers against a real filesystem, with each test in a temporary folder of its
 * own. The tests check the wording and cause of errors, and also what is left on disk, since a
 * stray temporary file would be a failure in itself. Modes are checked under umasks set for the
 * test and put back after it.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so dir_ is set only once the folder exists. If it fails,
  // dir_ stays empty and TearDown has nothing to remove.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tarvo-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Hidden names are listed too, so a leftover ".config.json.tmp-" file shows up. A set makes the
  // order of the listing irrelevant.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

// The umask belongs to the whole process; restoring it in the destructor also covers an ASSERT
// that leaves the test early.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(Files, AtomicWriteGivesTheExactModeWhateverTheUmask) {
  const struct {
    // Under umask 077 a file merely created with 0644 would end as 0600, so the first case fails
    // unless the mode is set explicitly. With 0400 the bytes must go through a descriptor opened
    // beforehand.
    mode_t umask, mode;
  } cases[] = {{077, 0644}, {022, 0600}, {0, 0600}, {027, 0755}, {077, 0400}};
  for (auto c : cases) {
    Umask u(c.umask);
    fs::path p = dir_ / "token";
    ASSERT_TRUE(writeFileAtomic(p, "secret", c.mode));
    EXPECT_EQ(modeOf(p), c.mode) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(readFile(p).value(), "secret");
    fs::remove(p);
  }
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNothingElse) {
  fs::path p = dir_ / "config.json";
  ASSERT_TRUE(writeFileAtomic(p, "old and longer", 0600));
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // Long, then 1 MiB, then empty: a write over the old file without replacing it would leave a
  // tail in the last step.
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(writeFileAtomic(p, big, 0600));
  EXPECT_EQ(readFile(p).value(), big);
  ASSERT_TRUE(writeFileAtomic(p, "", 0600));
  EXPECT_EQ(readFile(p).value(), "");
  EXPECT_EQ(names(), std::set<std::string>{"config.json"});
}

TEST_F(Files, FailedAtomicWriteRemovesItsTemporaryFile) {
  // The target is a folder: the rename fails after the bytes were written.
  fs::create_directory(dir_ / "taken");
  auto s = writeFileAtomic(dir_ / "taken", "bytes", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("rename ")) << s.error().text();
  EXPECT_EQ(names(), std::set<std::string>{"taken"});
  // The temporary file is made beside the target, not inside it.
  EXPECT_TRUE(fs::is_empty(dir_ / "taken"));

  // A missing folder: nothing is made.
  auto m = writeFileAtomic(dir_ / "missing" / "f", "bytes", 0600);
  ASSERT_FALSE(m);
  EXPECT_TRUE(is(m.error(), ErrNotExist));
  EXPECT_EQ(names(), std::set<std::string>{"taken"});
}

TEST_F(Files, ReadFileErrors) {
  fs::path p = dir_ / "nope";
  auto r = readFile(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + p.string() + ": no such file or directory");
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  // A folder opens for reading without error, so the failure comes from the read and the message
  // starts with "read".
  auto d = readFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "read " + dir_.string() + ": is a directory");
  EXPECT_FALSE(is(d.error(), ErrNotExist));
}

// A file a person named: each failure in their words, the size held to its bound
// whatever the file (a device without end too).
TEST_F(Files, ReadNamedFileSaysWhatIsWrongWithTheName) {
  const fs::path file = dir_ / "key", locked = dir_ / "locked";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("secret\n", f);
    std::fclose(f);
  }
  fs::copy_file(file, locked);
  // With no permissions stat still works, as it needs only the folder's, so the refusal comes from
  // open.
  fs::permissions(locked, fs::perms::none);
  auto read = readNamedFile(file, 64);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "secret\n");
  // A path below a file fails with ENOTDIR yet reads like a missing one. /dev/zero has no end, so
  // the running count has to stop it: at 64 KiB a first read of 65536 bytes just meets the bound
  // and the next one passes it.
  struct Case {
    fs::path path;
    size_t max;
    std::string want;
  } cases[] = {
      {dir_ / "nope", 64, "there is no file " + (dir_ / "nope").string()},
      {file / "x", 64, "there is no file " + (file / "x").string()},
      {dir_, 64, dir_.string() + " is a folder, not a file"},
      {"/dev/zero", 64 << 10, "/dev/zero is larger than 64 KiB"},
      {"/dev/zero", 2 << 20, "/dev/zero is larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    auto r = readNamedFile(c.path, c.max);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The friendlier words must not hide the cause from code that asks for it.
  EXPECT_TRUE(is(readNamedFile(dir_ / "nope", 64).error(), ErrNotExist));
  // Root reads whatever the mode says.
  if (::geteuid() != 0) {
    EXPECT_EQ(readNamedFile(locked, 64).error().text(), "this user may not read " + locked.string());
  }
}

TEST_F(Files, MkdirAll) {
  // Fixes the umask so that the modes below do not depend on who runs the test: 0700 less 022 is
  // still 0700.
  Umask u(022);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(mkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(mkdirAll(deep, 0700));  // already there
  // b/.. cancels out and the slash at the end adds nothing, so a/d is made.
  EXPECT_TRUE(mkdirAll(dir_ / "a" / "b" / ".." / "d/", 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "d"));

  ASSERT_TRUE(writeFileAtomic(dir_ / "file", "x", 0600));
  auto s = mkdirAll(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(s);
  // The error names the part that is in the way, not the whole path asked for.
  EXPECT_EQ(s.error().text(), "mkdir " + (dir_ / "file").string() + ": not a directory");
}

TEST_F(Files, TempFileIsRemovedUnlessKept) {
  std::string kept;
  {
    auto t = TempFile::create(dir_, "part-");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(fs::path(t->path()).filename().string().starts_with("part-"));
    EXPECT_EQ(modeOf(t->path()), 0600u);
    EXPECT_TRUE(::fcntl(t->fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(writeAll(t->fd(), "bytes"));
    auto moved = std::move(*t);  // the moved-from one must neither close nor remove
    auto closed = moved.close();
    ASSERT_TRUE(closed) << closed.error().text();
    // Copied out, because the object and its path end with this block.
    kept = moved.path();
    moved.keep();
  }
  EXPECT_EQ(names(), std::set<std::string>{fs::path(kept).filename().string()});
  {
    auto t = TempFile::create(dir_, "gone-");
    ASSERT_TRUE(t) << t.error().text();
    // The kept file and the new one.
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::set<std::string>{fs::path(kept).filename().string()});

  auto missing = TempFile::create(dir_ / "nope", "x-", "create");
  ASSERT_FALSE(missing);
  // Only the start and the end of the message are compared, as the six characters between them are
  // not known ahead.
  EXPECT_TRUE(missing.error().text().starts_with("create " + (dir_ / "nope" / "x-").string()));
  EXPECT_TRUE(missing.error().text().ends_with(": no such file or directory")) << missing.error().text();
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
}

TEST_F(Files, FdClosesOnceWhenMovedAndReset) {
  int raw = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  // Reading a moved-from Fd is deliberate here: release() left it at -1.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  Fd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  // F_GETFD serves as a probe: it gives the flags of an open descriptor and -1 for a closed one.
  EXPECT_EQ(::fcntl(raw, F_GETFD) >= 0, true);
  c.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once: b and a held nothing
  // An empty Fd passes -1 to the system's close, which refuses it.
  EXPECT_EQ(c.close(), -1);
}

}  // namespace
}  // namespace tarvo::base
