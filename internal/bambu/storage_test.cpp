// The printer's storage against vsftpd with implicit TLS and session reuse required.
#include "internal/bambu/storage.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
namespace sim = printersim;
namespace fs = std::filesystem;

// The simulated server is started with this serial, and its certificate names it. The
// wrong-certificate test repeats the value in an expected error text, so the two must change
// together.
constexpr const char* kSerial = "01S00C123456789";
constexpr const char* kCode = "ab12cd34";

// A zip archive in memory holding the given entries.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  testkit::TempDir dir;
  fs::path file = dir / "x.3mf";
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, body] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip keeps only a pointer, so
    // entries must stay alive and unchanged until zip_close has read the bodies.
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // The archive is written to disk here; reading the file any earlier would miss the entries.
  zip_close(z);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testkit::readFile;
using testkit::writeFile;

TEST(StorageNames, RefusedBeforeAnyConnection) {
  // Nothing listens on this port: a refusal here never tried to connect.
  PrinterAccess p{"127.0.0.1", kSerial, kCode, testkit::freePort()};
  auto ctx = base::Context::background();
  struct Case {
    std::string name;
    std::string want;
  };
  // Covers both kinds of slash, line breaks, a NUL, the two dot names and the empty name. The NUL
  // case gives its length, 3, because a plain literal would end after the x. The expected texts
  // also fix the quoting: the NUL appears as \x00.
  const Case cases[] = {
      {"a/b.3mf", R"(bambu: "a/b.3mf" is not a plain file name)"},
      {"a\\b.3mf", R"(bambu: "a\\b.3mf" is not a plain file name)"},
      {"x\r\nDELE y", R"(bambu: "x\r\nDELE y" is not a plain file name)"},
      {std::string("x\0y", 3), R"(bambu: "x\x00y" is not a plain file name)"},
      {"..", R"(bambu: ".." is not a plain file name)"},
      {".", R"(bambu: "." is not a plain file name)"},
      {"", R"(bambu: "" is not a plain file name)"},
  };
  // The three calls must answer a bad name with the same text, so none of them may put its own
  // prefix, such as "upload ... to", before this refusal.
  for (const Case& c : cases) {
    auto up = upload(ctx, p, c.name, sourceOf("x"));
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().text(), c.want);
    auto tl = fetchTimelapse(ctx, p, c.name, [](std::string_view) { return true; });
    ASSERT_FALSE(tl.has_value());
    EXPECT_EQ(tl.error().text(), c.want);
    auto ps = projectSettings(p, c.name);
    ASSERT_FALSE(ps.has_value());
    EXPECT_EQ(ps.error().text(), c.want);
  }
  // fetch takes whole paths, so slashes are allowed, but dot segments, a relative path and a line
  // break are not. The good "/ok" comes first on purpose: the error must still be the quoted
  // refusal and not a failed connection, so the whole list is checked before the first try.
  for (const char* path : {"/a/../b", "relative", "/x\n", "/./x"}) {
    auto f = fetch(p, {"/ok", path});
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().text().starts_with("bambu: \"")) << f.error().text();
  }
  EXPECT_EQ(timelapsePath("a.mp4"), "/timelapse/a.mp4");
}

TEST(StorageProject, PathsInOrder) {
  // The plate suffix is cut for the second and fifth paths only: "bed 7_plate_2" becomes "bed 7"
  // there and stays whole in the other three.
  EXPECT_EQ(projectPaths("bed 7_plate_2"),
            (std::vector<std::string>{"/cache/bed 7_plate_2.3mf", "/cache/bed 7.3mf", "/bed 7_plate_2.3mf",
                                      "/bed 7_plate_2.gcode.3mf", "/model/bed 7.3mf"}));
  // The suffix is cut only when a number follows "_plate_". With "x" or nothing after it, the
  // second path keeps the full name.
  EXPECT_EQ(projectPaths("cube_plate_x")[1], "/cache/cube_plate_x.3mf");
  EXPECT_EQ(projectPaths("cube_plate_")[1], "/cache/cube_plate_.3mf");
}

TEST(StorageProject, SettingsOf3MF) {
  // Sits just past the length limit: the 200 characters are dropped, both as a string and inside a
  // one-element list, while substr(1) leaves 199, which are kept.
  std::string longText(200, 'a');
  std::string cfg = R"({"layer_height":0.2,"wall_loops":100,"big":1e21,"small":0.00001,"name":"PLA Basic",
    "one":["0.4"],"two":["a","b"],"nums":[1],"flag":true,"obj":{},"none":null,"long":")" +
                    longText + R"(","longest":[")" + longText + R"("],"short":")" + longText.substr(1) + R"("})";
  auto s = settingsOf3MF(zipOf({{"3D/3dmodel.model", "<model/>"}, {"Metadata/project_settings.config", cfg}}));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Strings, numbers and lists of exactly one string survive. The two-element list, the list
  // holding a number, the boolean, the object and the null are left out without an error. Numbers
  // are written without an exponent, so 1e21 becomes a 1 followed by 21 zeros.
  EXPECT_EQ(*s, (std::map<std::string, std::string>{{"layer_height", "0.2"},
                                                   {"wall_loops", "100"},
                                                   {"big", "1000000000000000000000"},
                                                   {"small", "0.00001"},
                                                   {"name", "PLA Basic"},
                                                   {"one", "0.4"},
                                                   {"short", longText.substr(1)}}));
  // A readable archive without the settings entry gets its own message, distinct from bytes that
  // are no archive and from settings that do not parse.
  auto none = settingsOf3MF(zipOf({{"Metadata/other.config", "{}"}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "bambu: the project carries no settings");
  auto notZip = settingsOf3MF("plain text");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_TRUE(notZip.error().text().starts_with("bambu: not a 3mf: ")) << notZip.error().text();
  auto badJSON = settingsOf3MF(zipOf({{"Metadata/project_settings.config", "[1,2"}}));
  ASSERT_FALSE(badJSON.has_value());
  EXPECT_TRUE(badJSON.error().text().starts_with("bambu: project settings: ")) << badJSON.error().text();
  // Nests 100,000 arrays. A parser that recursed once per bracket could exhaust the stack, so the
  // depth has to end in an ordinary error.
  auto deep = settingsOf3MF(zipOf({{"Metadata/project_settings.config",
                                    "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}}));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "bambu: project settings: nested too deeply");
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP and FAIL both return from SetUp, and the test body does not run after either, so
    // tests may use server without a null check.
    auto started = sim::startStorage(dir.path(), kSerial, kCode);
    if (!started.server) {
      if (started.skippable && sim::mayskip()) GTEST_SKIP() << started.why;
      FAIL() << started.why;
    }
    server = std::move(started.server);
    // The port is known only once the server runs, so this has to follow the move above.
    printer = PrinterAccess{"127.0.0.1", kSerial, kCode, server->port()};
  }

  // Declared before server so that it is destroyed after it: the folder outlives the process
  // serving it.
  testkit::TempDir dir;
  std::unique_ptr<sim::Storage> server;
  PrinterAccess printer;
  base::Context ctx = base::Context::background();
};

TEST_F(Storage, UploadFetchAndList) {
  std::string bytes(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block, so a lost,
  // doubled or swapped block changes the result.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 31 % 251);
  // The space and the # must reach the server as part of the file name, as the read from disk
  // below confirms.
  ASSERT_TRUE(upload(ctx, printer, "bed 7 #1.gcode.3mf", sourceOf(bytes)).has_value());
  EXPECT_EQ(readFile(server->root() / "bed 7 #1.gcode.3mf"), bytes);

  // The first path does not exist, so the bytes can come only from moving on to the second.
  auto got = fetch(printer, {"/cache/missing.3mf", "/bed 7 #1.gcode.3mf"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, bytes);
  auto none = fetch(printer, {"/a.3mf", "/cache/b.3mf"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with("bambu: 127.0.0.1 has none of /a.3mf /cache/b.3mf: ")) << none.error().text();

  // The files are written out of order, and the list must come back sorted by name. The extension
  // counts in either case, so b.MP4 is listed, while notes.txt and the folder called folder.mp4
  // are not: three entries remain.
  writeFile(server->root() / "timelapse" / "video_2.mp4", "mp4 bytes");
  writeFile(server->root() / "timelapse" / "b.MP4", "MP4!");
  writeFile(server->root() / "timelapse" / "a.avi", "avi");
  writeFile(server->root() / "timelapse" / "notes.txt", "no");
  fs::create_directories(server->root() / "timelapse" / "folder.mp4");
  server->giveFiles();
  auto list = timelapses(printer);
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a.avi");
  EXPECT_EQ((*list)[1].name, "b.MP4");
  EXPECT_EQ((*list)[1].size, 4);
  EXPECT_EQ((*list)[2].name, "video_2.mp4");

  std::string copied;
  ASSERT_TRUE(fetchTimelapse(ctx, printer, "video_2.mp4", [&](std::string_view b) {
                // Appends because the sink may be called several times for one file.
                copied += b;
                return true;
              }).has_value());
  EXPECT_EQ(copied, "mp4 bytes");
  auto missing = fetchTimelapse(ctx, printer, "gone.mp4", [](std::string_view) { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("bambu: fetch gone.mp4 from 127.0.0.1: ")) << missing.error().text();

  // PrinterAccess has no field for a user name, so the same one is expected whichever printer is
  // reached.
  EXPECT_NE(server->log().find("\"USER bblp\""), std::string::npos) << server->log();
  // Every data connection resumed the control connection's session: vsftpd
  // (require_ssl_reuse) would have refused it otherwise.
  EXPECT_EQ(server->log().find("session reuse required"), std::string::npos);
}

TEST_F(Storage, ProjectSettingsTriesItsPathsInOrder) {
  // Only the last of the five paths exists, so the settings can be found only after four misses.
  writeFile(server->root() / "model" / "cube.3mf",
            zipOf({{"Metadata/project_settings.config", R"({"layer_height":"0.28","sparse_infill_density":["15%"]})"}}));
  fs::create_directories(server->root() / "cache");
  server->giveFiles();
  auto s = projectSettings(printer, "cube_plate_2");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->at("layer_height"), "0.28");
  EXPECT_EQ(s->at("sparse_infill_density"), "15%");
  // The server saw the five tries in order.
  std::string log = server->log();
  std::vector<size_t> at;
  for (const char* name : {"cube_plate_2.3mf", "cube.3mf", "cube_plate_2.3mf\"", "cube_plate_2.gcode.3mf", "cube.3mf"}) {
    // Each search starts one past the previous hit, so a name listed twice must also appear twice
    // in the log, and a try out of order fails.
    size_t from = at.empty() ? 0 : at.back() + 1;
    at.push_back(log.find(name, from));
    ASSERT_NE(at.back(), std::string::npos) << name << "\n" << log;
  }
}

TEST_F(Storage, WrongAccessCodeAndWrongCertificate) {
  PrinterAccess wrong = printer;
  wrong.accessCode = "wrong999";
  auto up = upload(ctx, wrong, "x.3mf", sourceOf("x"));
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().text().starts_with("bambu: 127.0.0.1 refused the access code: ")) << up.error().text();
  auto f = fetch(wrong, {"/x.3mf"});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().text().starts_with("bambu: 127.0.0.1 refused the access code: ")) << f.error().text();
  auto l = timelapses(wrong);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().text().starts_with("bambu: 127.0.0.1 refused the access code: ")) << l.error().text();
  // The access code is a secret, so none of the error texts may repeat it, not even a wrong one.
  for (const auto& text : {up.error().text(), f.error().text(), l.error().text()}) {
    EXPECT_EQ(text.find("wrong999"), std::string::npos);
  }

  // A server whose certificate names another printer never sees the log-in.
  size_t users = 0;
  // Counts the log-ins so far, since the refused attempts above have already left some in the log.
  // Moving at past each hit keeps find from returning the same one forever.
  for (size_t at = 0; (at = server->log().find("USER", at)) != std::string::npos; at++) users++;
  PrinterAccess other = printer;
  // The access code stays correct, so the certificate check alone can cause the refusal.
  other.serial = "01S00C000000000";
  auto r = fetch(other, {"/x.3mf"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bambu: reach 127.0.0.1: the printer's certificate is for 01S00C123456789");
  size_t after = 0;
  for (size_t at = 0; (at = server->log().find("USER", at)) != std::string::npos; at++) after++;
  EXPECT_EQ(after, users);
}

// A server that cannot enter the folder it serves ends each session after the log-in
// with an answer in the clear: a print start says that answer, not a TLS error.
TEST_F(Storage, AServerThatCannotEnterItsFolderSaysSo) {
  // The mode is replaced, not extended, which leaves 0700. It changes only after SetUp, so the
  // server has already started normally.
  fs::permissions(dir.path(), fs::perms::owner_all);  // its session's account cannot pass
  auto up = upload(ctx, printer, "x.gcode.3mf", sourceOf("x"));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().text(), "bambu: reach 127.0.0.1: the FTPS server answered outside TLS: \"500 OOPS: cannot "
                               "change directory:" + server->root().string() + "\"");
}

// A store the printer refuses says so in words a person can act on, with the printer's code.
TEST_F(Storage, ARefusedStoreSaysWhatWasRefused) {
  server->refuseStores(true);
  auto up = upload(ctx, printer, "tarvo-ab12.gcode.3mf", sourceOf("x"));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().text(), "bambu: upload tarvo-ab12.gcode.3mf to 127.0.0.1: the file could not be stored (553): "
                               "is its storage in and writable?");
  // The same name is stored once refusals are off, which shows that the switch caused the error
  // and that a refusal does not linger.
  server->refuseStores(false);
  EXPECT_TRUE(upload(ctx, printer, "tarvo-ab12.gcode.3mf", sourceOf("x")).has_value());
}

TEST_F(Storage, CancelledUploadStops) {
  auto [c, cancel] = base::Context::withCancel(base::Context::background());
  // Atomic because the source updates them on the uploading thread while the test reads them here.
  std::atomic<size_t> sent{0}, cancelledAt{0};
  // Cancelled by the source itself (on the uploading thread) past 4 MB.
  ByteSource endless = [&, cancel = cancel](char* buf, size_t cap) {
    size_t n = std::min<size_t>(cap, 16384);
    std::fill_n(buf, n, 'z');
    sent += n;
    // With full reads of 16384 bytes, the 256th call reaches 4194304 and cancels. The test on
    // cancelledAt keeps later calls from cancelling again or moving the mark.
    if (sent >= (4u << 20) && cancelledAt == 0) {
      cancelledAt = sent.load();
      cancel();
    }
    return n;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto st = upload(c, printer, "endless.gcode.3mf", endless);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled)) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Little more is read after the cancellation than one chunk on its way.
  EXPECT_LT(sent.load() - cancelledAt.load(), size_t{1} << 20);
}

}  // namespace
}  // namespace tarvo::bambu
