/*
 * Drives the store through its public calls against a temporary directory, with fake disks and a
 * captured log. No test starts the store's own loop: lookAround and movePass are called by hand,
 * so each search for the folder and each move happens at a known step. A typical test stores bytes
 * under their SHA-256 name, chooses another folder, runs a pass, then checks the result in the
 * files on disk, in storage.json and in what where reports. The last part tests the sweep
 * functions directly on hand-made folders, where a file's age decides as much as its name.
 */
#include "internal/blob/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/blob/walk.h"
#include "internal/testkit/testkit.h"

namespace tarvo::blob {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Disks as a test wants them: identities mounted at folders, with chosen room.
class FakeVolumes final : public volumes::Volumes {
 public:
  // An identity missing from mounts fails like an unplugged disk, so a test disconnects one by
  // erasing its entry.
  base::Result<std::string> Find(std::string_view id) override {
    std::lock_guard g(mu);
    auto it = mounts.find(std::string(id));
    if (it == mounts.end()) return base::fail("volume: not connected");
    return it->second;
  }
  base::Result<volumes::Volume> Of(const fs::path& path) override {
    std::lock_guard g(mu);
    for (const auto& [id, m] : mounts) {
      // The slash keeps a sibling from matching: with a mount at /mnt/usb, the path /mnt/usb2/x is
      // not on it. Entries are tried in the order of their identities, so tests should not nest
      // one mount in another.
      if (path.string().starts_with(m + "/") || path.string() == m) return volumes::Volume{id, "Photos", m, true};
    }
    return base::fail("volume: no mounted file system holds it");
  }
  base::Result<volumes::Space> SpaceOf(const fs::path&) override {
    std::lock_guard g(mu);
    // With free unset the room is unknown. Most tests leave it so, and Choose must still accept
    // their folders.
    if (!free) return base::fail("no room known");
    return volumes::Space{*free, *free * 2};
  }
  // Guards the fields below. A test must let go of it before calling the store, whose calls here
  // take it again; a std::mutex locked twice by one thread is undefined behaviour.
  std::mutex mu;
  std::map<std::string, std::string> mounts;
  std::optional<uint64_t> free;
};

struct Logged {
  std::mutex mu;
  std::string text;
  // The sink keeps a pointer to this struct. The mutex member makes the struct impossible to copy
  // or move, so that pointer holds for as long as the struct lives.
  base::Logger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    text += l;
  }};
  std::string all() {
    std::lock_guard g(mu);
    return text;
  }
};

// Stores bytes under their hash and returns the bare name. Open and Locate want "dir:" in front of
// it, while fanOutPath takes it as it is.
std::string put(Local& l, const std::string& bytes) {
  std::string name = base::sha256Hex(bytes);
  StringReader r(bytes);
  auto loc = l.Put(base::Context::background(), name, static_cast<int64_t>(bytes.size()), "", r);
  EXPECT_TRUE(loc) << loc.error().text();
  return name;
}

std::string read(Local& l, const std::string& name) {
  auto o = l.Open(base::Context::background(), "dir:" + name);
  // A failure comes back as text, so a test can compare contents and errors with the same single
  // check.
  if (!o) return "error: " + o.error().text();
  return readAll(*o->body, 1 << 20).value();
}

// Judges a file by its hash alone, so a test need not remember what bytes it stored. A file that
// cannot be read counts as not holding the name.
bool holdsName(const fs::path& p, const std::string& name) {
  auto b = base::readFile(p);
  return b && base::sha256Hex(*b) == name;
}

// Empty for success. Comparing with "" prints the refusal's words when a check fails, which a
// plain true or false would not.
std::string text(const base::Status& st) { return st ? "" : st.error().text(); }

class LocalTest : public ::testing::Test {
 protected:
  // Declared first, so destroyed last: the directory outlives the other members. The store gets a
  // bare pointer to the logger in logged, so a test keeps its store in a local variable, which
  // goes before the fixture does.
  testkit::TempDir tmp;
  fs::path data = tmp / "data";
  std::shared_ptr<FakeVolumes> vols = std::make_shared<FakeVolumes>();
  Logged logged;

  // Not done in the fixture's set-up, because some tests must first lay out folders, mounts or a
  // settings file. The data directory does not exist until then unless a test makes it.
  std::shared_ptr<Local> open() {
    auto l = Local::open(data, vols, &logged.log);
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : nullptr;
  }
  // Reads the file anew at each call, so it shows what was saved and not what the store has in
  // memory.
  json storageJson() { return json::parse(testkit::readFile(data / "storage.json")); }
};

TEST_F(LocalTest, AFreshStoreKeepsFilesInItsOwnFolder) {
  auto l = open();
  EXPECT_TRUE(fs::is_directory(data / "blobs"));
  // The own folder is the default and needs no settings; the file must not appear before a folder
  // is chosen.
  EXPECT_FALSE(fs::exists(data / "storage.json"));
  Where w = l->where();
  EXPECT_TRUE(w.Own);
  EXPECT_TRUE(w.Here);
  EXPECT_EQ(w.Path, (data / "blobs").string());
  std::string name = put(*l, "hello");
  EXPECT_EQ(read(*l, name), "hello");
  EXPECT_EQ(l->Locate("dir:" + name).Path, fanOutPath(data / "blobs", name).string());
  EXPECT_TRUE(l->Locate("asset:x").Missing);
  auto gone = l->Open(base::Context::background(), "dir:" + base::sha256Hex("never"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "blob: " + base::sha256Hex("never") + ": file does not exist");
}

TEST_F(LocalTest, ChoicesThatAreRefused) {
  auto l = open();
  // The folder has the name the store would use but no marker in it, so the store must refuse it
  // rather than mix its files with someone else's.
  fs::create_directories(tmp / "disk" / "tarvo files" / "someone's");
  fs::create_directories(tmp / "ext");
  // Makes ext/tarvo files the current place, which the third case needs: it asks for a folder
  // inside it.
  ASSERT_TRUE(l->Choose((tmp / "ext").string(), 0));
  struct Case {
    fs::path folder;
    std::string why;
  } cases[] = {
      {data, "That folder holds tarvo's own data. Choose another, or keep the files on this computer."},
      {data / "blobs" / "x", "That folder holds tarvo's own data. Choose another, or keep the files on this computer."},
      {tmp / "ext" / "tarvo files" / "ab", "That folder is inside where tarvo keeps its files now."},
      {tmp / "nowhere", "That folder is not there."},
      {tmp / "disk", "A folder named \"tarvo files\" is there already, and is not tarvo's."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto st = l->Choose(c.folder.string(), 0);
    ASSERT_FALSE(st);
    // The type matters as well as the words: ErrChoice is what tells a refusal meant for the
    // person from an ordinary failure.
    ASSERT_NE(base::as<ErrChoice>(st.error()), nullptr);
    EXPECT_EQ(st.error().text(), c.why);
  }
  // The data directory's parent is fine: the files go to "tarvo files" there.
  EXPECT_EQ(text(l->Choose(tmp.path().string(), 0)), "");
  // Choosing a folder means a subfolder of it, so the files land beside the data directory and not
  // among its contents.
  EXPECT_EQ(l->where().Path, (tmp / "tarvo files").string());
}

TEST_F(LocalTest, RoomIsWhatIsStoredAndAMarginOfATenthBetween16MiBAnd1GiB) {
  auto l = open();
  fs::create_directories(tmp / "ext");
  // A tenth of 1,000,000,000 is 100,000,000 and is used as it is. A tenth of 10,000,000 is
  // 1,000,000, raised to 16 MiB. A tenth of 20,000,000,000 is 2,000,000,000, cut to 1 GiB.
  struct Case {
    int64_t stored, margin;
  } cases[] = {{1'000'000'000, 100'000'000}, {10'000'000, 16'777'216}, {20'000'000'000, 1'073'741'824}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // One byte short of stored plus margin must be refused; the exact sum, set further down, must
    // be accepted.
    vols->free = static_cast<uint64_t>(c.stored + c.margin - 1);
    auto st = l->Choose((tmp / "ext").string(), c.stored);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "That disk has " + Bytes(c.stored + c.margin - 1) + " free: tarvo's files take " +
                                     Bytes(c.stored) + ", and need room to grow.");
    vols->free = static_cast<uint64_t>(c.stored + c.margin);
    EXPECT_EQ(text(l->Choose((tmp / "ext").string(), c.stored)), "");
    // Back to the own folder, so that the next case chooses ext as a new place again.
    EXPECT_EQ(text(l->Choose("", 0)), "");
  }
}

// Steps are of 1000, not 1024, with one decimal from 1 kB up: 1,234,567,890 gives 1.2 GB. The last
// case is 2^61, about 2.3 * 10^18, to show that the units reach far enough for large 64-bit sizes.
TEST(Bytes, ForPeople) {
  EXPECT_EQ(Bytes(0), "0 bytes");
  EXPECT_EQ(Bytes(999), "999 bytes");
  EXPECT_EQ(Bytes(1500), "1.5 kB");
  EXPECT_EQ(Bytes(1'234'567'890), "1.2 GB");
  EXPECT_EQ(Bytes(int64_t{2} << 60), "2.3 EB");
}

TEST_F(LocalTest, AMoveCopiesEveryFileThenEmptiesTheOldPlace) {
  auto l = open();
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(put(*l, "file " + std::to_string(i)));
  fs::create_directories(tmp / "ext");
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 30)), "");
  // Choose only records the old place; the files move in the later pass. The own folder is saved
  // as its flag alone, with no path or id.
  EXPECT_EQ(storageJson()["from"][0], json({{"own", true}}));
  EXPECT_EQ(l->where().Move.From, std::vector<std::string>{"this computer"});

  l->movePass(base::Context::background());
  fs::path target = tmp / "ext" / "tarvo files";
  for (const auto& n : names) {
    EXPECT_TRUE(holdsName(fanOutPath(target, n), n)) << n;
    // The source goes only after its whole place is copied. Here nothing fails, so one pass does
    // both.
    EXPECT_FALSE(fs::exists(fanOutPath(data / "blobs", n)));
    EXPECT_EQ(read(*l, n).substr(0, 5), "file ");
  }
  // The fan-out folders are removed with their files, but "blobs" itself must stay.
  EXPECT_TRUE(fs::is_directory(data / "blobs"));
  EXPECT_TRUE(fs::is_empty(data / "blobs"));
  // When no older place is left, the key is dropped rather than saved as an empty list.
  EXPECT_FALSE(storageJson().contains("from"));
  EXPECT_NE(logged.all().find("msg=\"storage: moved\""), std::string::npos) << logged.all();
  EXPECT_TRUE(l->where().Move.From.empty());
}

TEST_F(LocalTest, ACopyOfTheRightSizeButOtherBytesIsNotTrusted) {
  auto l = open();
  std::string a = put(*l, "aaaa"), b = put(*l, "bbbb");
  fs::create_directories(tmp / "ext");
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 8)), "");
  // What a failing disk left of an earlier copy: the right size, other bytes.
  fs::path target = tmp / "ext" / "tarvo files";
  // Planted after Choose, which would refuse a "tarvo files" folder it finds without a marker. The
  // size is 4 bytes like the real file, so a check by size alone would keep "zzzz" and then delete
  // the only good copy.
  testkit::writeFile(fanOutPath(target, a), "zzzz");
  l->movePass(base::Context::background());
  EXPECT_EQ(testkit::readFile(fanOutPath(target, a)), "aaaa");
  EXPECT_EQ(testkit::readFile(fanOutPath(target, b)), "bbbb");
  EXPECT_FALSE(fs::exists(fanOutPath(data / "blobs", a)));
}

TEST_F(LocalTest, AFileWhoseBytesNoLongerMatchItsNameStaysAndIsReported) {
  auto l = open();
  std::string good = put(*l, "good"), bad = put(*l, "bad!");
  // Again 4 bytes, so only hashing can tell the damage.
  testkit::writeFile(fanOutPath(data / "blobs", bad), "rot!");
  fs::create_directories(tmp / "ext");
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 8)), "");
  l->movePass(base::Context::background());
  Where w = l->where();
  EXPECT_EQ(w.Move.Problem, bad.substr(0, 12) + ": its bytes do not match its hash");
  // The good file was copied and counts as done, 1 of 2. Its source stays all the same, because
  // one failure holds back the deletion of everything in that place.
  EXPECT_EQ(w.Move.DoneFiles, 1);
  EXPECT_EQ(w.Move.TotalFiles, 2);
  EXPECT_TRUE(fs::exists(fanOutPath(data / "blobs", bad)));
  EXPECT_TRUE(fs::exists(fanOutPath(data / "blobs", good)));
  EXPECT_FALSE(storageJson()["from"][0].contains("copied"));
}

TEST_F(LocalTest, UnpluggedDiskFilesWaitAndComeBackUnderAnotherMount) {
  fs::create_directories(tmp / "mnt" / "usb");
  // Mounted before Choose, so that the disk's identity and the path below its mount point are
  // saved with the place.
  vols->mounts["UUID-1"] = (tmp / "mnt" / "usb").string();
  auto l = open();
  ASSERT_EQ(text(l->Choose((tmp / "mnt" / "usb").string(), 0)), "");
  l->movePass(base::Context::background());
  // The plain auto copies the value; a reference into the temporary json would dangle after this
  // line.
  auto place = storageJson()["place"];
  EXPECT_EQ(place["volume"], "UUID-1");
  EXPECT_EQ(place["rel"], "tarvo files");
  EXPECT_EQ(place["drive"], "Photos");
  std::string onDisk = put(*l, "on the disk");
  ASSERT_TRUE(fs::exists(fanOutPath(tmp / "mnt" / "usb" / "tarvo files", onDisk)));

  // Unplugged.
  {
    // The block ends the lock before lookAround, which asks the fake volumes and takes the same
    // mutex.
    std::lock_guard g(vols->mu);
    vols->mounts.clear();
  }
  // The folder must go as well as the mount entry, so that the place can be found neither by its
  // disk nor at its last path.
  fs::rename(tmp / "mnt" / "usb", tmp / "mnt" / "away");
  l->lookAround();
  EXPECT_NE(logged.all().find("msg=\"storage: not connected\" where=Photos why=\"not connected\""), std::string::npos)
      << logged.all();
  std::string waiting = put(*l, "while away");
  EXPECT_EQ(l->where().Waiting.Files, 1);
  EXPECT_FALSE(l->where().Here);
  EXPECT_EQ(read(*l, waiting), "while away");
  // The error names the disk, so the person can tell a file that is out of reach from one that is
  // lost.
  EXPECT_EQ(read(*l, onDisk), "error: on Photos, which is not connected");
  EXPECT_EQ(l->Locate("dir:" + onDisk).Away, "Photos");

  // Back under another mount path.
  fs::rename(tmp / "mnt" / "away", tmp / "mnt" / "usb2");
  {
    std::lock_guard g(vols->mu);
    // Same identity, new mount path. The place is found as mount plus saved relative path, here
    // usb2 plus "tarvo files", and the new path is saved.
    vols->mounts["UUID-1"] = (tmp / "mnt" / "usb2").string();
  }
  l->lookAround();
  EXPECT_NE(logged.all().find("storage: connected again"), std::string::npos);
  EXPECT_EQ(storageJson()["place"]["path"], (tmp / "mnt" / "usb2" / "tarvo files").string());
  // Looking around only finds the disk again; the waiting file leaves "holding" in the move pass.
  l->movePass(base::Context::background());
  EXPECT_EQ(l->where().Waiting.Files, 0);
  EXPECT_EQ(testkit::readFile(fanOutPath(tmp / "mnt" / "usb2" / "tarvo files", waiting)), "while away");
  EXPECT_EQ(read(*l, onDisk), "on the disk");
}

TEST_F(LocalTest, AFileThatCannotBeCopiedHoldsBackOnlyItsPlace) {
  auto l = open();
  // The two names must start with different hex pairs, or the obstacle below would block both. On
  // a clash the loop stores the old name as new bytes, which gives another hash to try.
  std::string a = put(*l, "first file"), b = put(*l, "second file");
  while (b.substr(0, 2) == a.substr(0, 2)) b = put(*l, b);  // two fan-out folders
  fs::create_directories(tmp / "ext");
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 20)), "");
  fs::path target = tmp / "ext" / "tarvo files";
  // Where a's fan-out folder must go, a file stands: the disk refuses that one.
  testkit::writeFile(target / a.substr(0, 2), "in the way");
  l->movePass(base::Context::background());
  Where w = l->where();
  EXPECT_TRUE(w.Move.Problem.starts_with(a.substr(0, 12) + ": ")) << w.Move.Problem;
  // The failure on a does not end the pass: b is still copied.
  EXPECT_TRUE(holdsName(fanOutPath(target, b), b));
  EXPECT_TRUE(fs::exists(fanOutPath(data / "blobs", a)));
  EXPECT_TRUE(fs::exists(fanOutPath(data / "blobs", b)));  // nothing goes before the whole place is copied
  EXPECT_FALSE(storageJson()["from"][0].contains("copied"));

  // A new file meant for that folder waits on this computer instead.
  std::string c;
  // Tries numbered strings until one hashes to the same first two digits as a, about 1 in 256, and
  // stores only that one.
  for (int i = 0; c.empty() || c.substr(0, 2) != a.substr(0, 2); ++i) {
    std::string bytes = "third " + std::to_string(i);
    if (base::sha256Hex(bytes).substr(0, 2) == a.substr(0, 2)) c = put(*l, bytes);
  }
  EXPECT_TRUE(fs::exists(fanOutPath(data / "holding", c)));
  EXPECT_EQ(l->where().Waiting.Files, 1);
  EXPECT_NE(logged.all().find("storage: the folder went while writing; keeping the file on this computer"),
            std::string::npos);

  // The next pass, the obstacle gone, finishes the move.
  fs::remove(target / a.substr(0, 2));
  // One pass now finishes the copy, takes c out of "holding" and empties the old place.
  l->movePass(base::Context::background());
  for (const auto& n : {a, b, c}) EXPECT_TRUE(holdsName(fanOutPath(target, n), n)) << n;
  EXPECT_FALSE(fs::exists(fanOutPath(data / "blobs", a)));
  EXPECT_EQ(l->where().Waiting.Files, 0);
  EXPECT_FALSE(storageJson().contains("from"));
}

TEST_F(LocalTest, AFolderWithAnotherMarkerIsNotThePlace) {
  fs::create_directories(tmp / "ext");
  auto l = open();
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 0)), "");
  // The format is valid and only the id differs, so it is the id that must make the store turn the
  // folder down, though the path is unchanged.
  testkit::writeFile(tmp / "ext" / "tarvo files" / "tarvo-files.json",
                     R"({"format":"tarvo-files-1","id":"000000000000000000000000"})");
  l->lookAround();
  EXPECT_NE(logged.all().find("why=\"the folder there is not this tarvo's\""), std::string::npos) << logged.all();
  EXPECT_FALSE(l->where().Here);
  // A pipe in the marker's place is not read (it would never end).
  fs::remove(tmp / "ext" / "tarvo files" / "tarvo-files.json");
  // Opening a pipe for reading normally blocks until something writes to it, so a mistake here
  // shows as a test that hangs.
  ASSERT_EQ(::mkfifo((tmp / "ext" / "tarvo files" / "tarvo-files.json").c_str(), 0600), 0);
  l->lookAround();
  EXPECT_FALSE(l->where().Here);
}

TEST_F(LocalTest, BackToTheOwnFolderWhileMovingAwayEmptiesTheDiskFolder) {
  auto l = open();
  std::string a = put(*l, "one");
  fs::create_directories(tmp / "ext");
  ASSERT_EQ(text(l->Choose((tmp / "ext").string(), 3)), "");
  l->movePass(base::Context::background());
  ASSERT_TRUE(fs::exists(fanOutPath(tmp / "ext" / "tarvo files", a)));
  // The empty choice swaps the roles: the own folder becomes the target and the disk folder the
  // older place to empty.
  ASSERT_EQ(text(l->Choose("", 3)), "");
  l->movePass(base::Context::background());
  EXPECT_EQ(testkit::readFile(fanOutPath(data / "blobs", a)), "one");
  // Unlike "blobs", an emptied chosen folder goes altogether, marker included. The folder the
  // person picked, its parent, stays.
  EXPECT_FALSE(fs::exists(tmp / "ext" / "tarvo files"));
  EXPECT_TRUE(fs::exists(tmp / "ext"));
}

TEST_F(LocalTest, StaleLeftoversGoAndYoungOnesStay) {
  fs::path root = tmp / "root";
  fs::create_directories(root / "ab");
  fs::create_directories(root / "cd");
  testkit::writeFile(root / "ab" / ".put-old", "x");
  testkit::writeFile(root / "cd" / ".put-new", "x");
  // Age is taken from the modification time. Once the old leftover goes, its fan-out folder is
  // empty and goes too, while the young one keeps "cd" in being.
  fs::last_write_time(root / "ab" / ".put-old", fs::file_time_type::clock::now() - std::chrono::hours(2));
  cleanFolder(root, true);
  EXPECT_FALSE(fs::exists(root / "ab"));
  EXPECT_TRUE(fs::exists(root / "cd" / ".put-new"));
}

// Only stored files no row names that the store recorded writing go, and only those
// older than the sweep's start: a file written since may be an upload whose row is
// still to come, and one the store did not record writing is not its to remove.
TEST(Unnamed, OnlyRecordedFilesNoRowNamesGo) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "root";
  // Each name is 64 hex characters, as a stored file's is. They differ in one respect each: kept
  // has a row, young is too new, misplaced lies in a folder that does not match its first two
  // digits, and stranger was never recorded.
  const std::string kept(64, 'a'), orphan = "ab" + std::string(62, '1'), young = "ab" + std::string(62, '2'),
                    misplaced = "cd" + std::string(62, '3'), stranger = "ab" + std::string(62, '6');
  // Five minutes old against a cut-off of one minute ago, set below; files left with their fresh
  // time fall after the cut-off.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  struct File {
    fs::path path;
    bool goes;
  } files[] = {
      {root / "aa" / kept, false},
      {root / "ab" / orphan, true},
      {root / "ab" / young, false},
      {root / "ab" / stranger, false},
      {root / "ab" / misplaced, false},
      {root / "ab" / ".put-Ab12Cd", true},
      {root / "ab" / ".put-Ef34Gh", false},
      {root / "ab" / "notes", false},
  };
  for (const auto& f : files) {
    testkit::writeFile(f.path, "bytes");
    if (f.path.filename() != young && f.path.filename() != ".put-Ef34Gh") fs::last_write_time(f.path, old);
  }
  fs::create_directories(root / "ab" / ("ab" + std::string(62, '4')));
  // Neither the directory nor the link may be asked about. The link points at an old file, so
  // following it would make it look old enough to sweep.
  fs::create_symlink(root / "aa" / kept, root / "ab" / ("ab" + std::string(62, '5')));
  std::vector<std::string> asked;
  auto unknown = [&](std::span<const std::string> names) -> base::Result<std::vector<std::string>> {
    // Appends, since the sweep may ask in several batches.
    asked.insert(asked.end(), names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) {
      if (n != kept) out.push_back(n);
    }
    return out;
  };
  // Being recorded is not enough to be removed: kept has a row and young is newer than the
  // cut-off, so both stay.
  const std::set<std::string> recorded{orphan, young, kept};
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  auto swept = removeUnnamed(base::Context::background(), root, before, unknown, recorded);
  ASSERT_TRUE(swept) << swept.error().text();
  EXPECT_EQ(swept->Removed.Files, 2);
  // Two files of 5 bytes each: the orphan and the old ".put-" file. Left counts the stranger
  // alone; "notes" and the misplaced file are in neither sum.
  EXPECT_EQ(swept->Removed.Bytes, 10);
  EXPECT_EQ(swept->Left.Files, 1);
  EXPECT_EQ(swept->Left.Bytes, 5);
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), !f.goes) << f.path;
  // Folders are listed in no fixed order, so the names are sorted before comparing.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{kept, orphan, stranger})) << "only old files with a stored name are asked about";

  // Nothing recorded: no stored file goes, whatever the rows say.
  testkit::writeFile(root / "ab" / orphan, "bytes");
  fs::last_write_time(root / "ab" / orphan, old);
  auto none = removeUnnamed(base::Context::background(), root, before, unknown, {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->Removed.Files, 0);
  // The orphan, no longer recorded, now counts as left beside the stranger.
  EXPECT_EQ(none->Left.Files, 2);
  EXPECT_TRUE(fs::exists(root / "ab" / orphan));

  // The store that cannot say keeps everything.
  auto failed = removeUnnamed(base::Context::background(), root, before,
                              [](std::span<const std::string>) -> base::Result<std::vector<std::string>> {
                                return base::fail("store: closed");
                              }, recorded);
  ASSERT_FALSE(failed);
  // The error comes through unchanged, and the recorded orphan survives because nobody could say
  // whether a row names it.
  EXPECT_EQ(failed.error().text(), "store: closed");
  EXPECT_TRUE(fs::exists(root / "ab" / orphan));
}

TEST_F(LocalTest, AnUnreadableSettingsFileStopsTheStart) {
  fs::create_directories(data);
  // Valid JSON, but own is a string where a boolean belongs. Opening must fail and name the file;
  // starting with defaults instead would lose sight of a chosen folder.
  testkit::writeFile(data / "storage.json", "{\"place\": {\"own\": \"yes\"}}");
  auto l = Local::open(data, vols, &logged.log);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text().starts_with("blob: " + (data / "storage.json").string() + ": ")) << l.error().text();
}

}  // namespace
}  // namespace tarvo::blob
