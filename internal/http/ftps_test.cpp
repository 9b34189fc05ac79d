// The FTPS client against vsftpd with implicit TLS and session reuse required.
#include "internal/http/ftps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::http {
namespace {

namespace sim = printersim;
namespace fs = std::filesystem;

constexpr const char* kName = "01S00C123456789";
constexpr const char* kPassword = "ab12cd34";

using testkit::readFile;
using testkit::writeFile;

// The names in a folder (temporary files included).
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order; sorting lets tests compare the result with
  // a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each bad path through four calls of one client. All of them start with checkPath, so the
// same text must come back whichever call was made.
TEST(FtpsPaths, RefusedBeforeAnyConnection) {
  // Nothing listens on this port: a refusal here never tried to connect.
  FtpsOptions o{"127.0.0.1", testkit::freePort(), "u", "p", [](X509*) { return true; }};
  // make only prepares the curl handle and opens no connection, so it succeeds even for a port
  // where nothing listens.
  auto c = FtpsClient::make(o);
  ASSERT_TRUE(c.has_value());
  auto ctx = base::Context::background();
  struct Case {
    std::string path;
    std::string want;
  };
  // The NUL case needs its explicit length of 4: built from the bare literal, the string would
  // stop at /x and be a valid path.
  const Case cases[] = {
      {"a.txt", R"(http: ftps path "a.txt" is not absolute)"},
      {"", R"(http: ftps path "" is not absolute)"},
      {"/x\r\nDELE y", R"(http: ftps path "/x\r\nDELE y" holds a line break or NUL)"},
      {"/x\nDELE y", R"(http: ftps path "/x\nDELE y" holds a line break or NUL)"},
      {std::string("/x\0y", 4), R"(http: ftps path "/x\x00y" holds a line break or NUL)"},
  };
  testkit::TempDir dir;
  for (const Case& k : cases) {
    std::vector<base::Error> errs;
    if (auto r = c->uploadBytes(ctx, k.path, "x"); !r) errs.push_back(r.error());
    if (auto r = c->downloadBytes(ctx, k.path, 10); !r) errs.push_back(r.error());
    if (auto r = c->downloadFile(ctx, k.path, dir / "f", 10); !r) errs.push_back(r.error());
    if (auto r = c->list(ctx, k.path); !r) errs.push_back(r.error());
    // Four errors mean that no call let the path through; a call that succeeded would add nothing
    // to errs.
    ASSERT_EQ(errs.size(), 4u) << k.path;
    for (const auto& e : errs) {
      EXPECT_EQ(e.text(), k.want);
      EXPECT_EQ(base::as<FtpsFailure>(e), nullptr);  // not a failure of the server's
    }
  }
  // downloadFile checks the path before it creates its temporary file, so a refusal leaves nothing
  // behind in the folder.
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// The parser takes eight blank-separated fields and keeps the rest of the line as the name, so
// "bed 7 #1.mp4" keeps its inner blanks. A link's name is cut at the arrow, a size of "big" fails
// the number parse, and "total 8" runs out of fields.
TEST(FtpsList, ParsesUnixLines) {
  struct Case {
    std::string line;
    std::optional<FtpsEntry> want;
  };
  const Case cases[] = {
      {"-rw-r--r--    1 1000     1000            4 Dec 14 09:00 b.MP4\r", FtpsEntry{'-', "b.MP4", 4}},
      {"-rw-r--r--    1 1000     1000           12 Dec 14  2025 bed 7 #1.mp4", FtpsEntry{'-', "bed 7 #1.mp4", 12}},
      {"drwxr-xr-x    2 1000     1000         4096 Dec 14 09:00 folder.mp4", FtpsEntry{'d', "folder.mp4", 4096}},
      {"lrwxrwxrwx    1 0        0               5 Dec 14 09:00 a.mp4 -> b.mp4", FtpsEntry{'l', "a.mp4", 5}},
      {"-rw-r--r--    1 1000     1000          big Dec 14 09:00 x.mp4", std::nullopt},
      {"total 8", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) {
    auto got = parseListLine(k.line);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.line;
    // Both sides are empty here, as the assertion above has shown them equal, so there is no entry
    // to compare.
    if (!got) continue;
    EXPECT_EQ(got->type, k.want->type) << k.line;
    EXPECT_EQ(got->name, k.want->name) << k.line;
    EXPECT_EQ(got->size, k.want->size) << k.line;
  }
}

// Gives each test its own storage server on dir, a separate local folder for the client's side,
// and options that log in to that server. Tests copy opts and change the copy to provoke failures.
// The certificate hook captures this, so copies of opts still count in the fixture's verified and
// must not outlive it.
class Ftps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim::startStorage(dir.path(), kName, kPassword);
    if (!started.server) {
      // A server that cannot start skips the test only when the start says it is skippable and
      // sim::mayskip() agrees; otherwise it fails. Either macro returns from SetUp, and the test
      // body, which uses server unchecked, is then not run.
      if (started.skippable && sim::mayskip()) GTEST_SKIP() << started.why;
      FAIL() << started.why;
    }
    server = std::move(started.server);
    opts = FtpsOptions{"127.0.0.1", server->port(), server->user(), kPassword, [this](X509*) {
                         verified++;
                         return true;
                       }};
  }

  // Declared before server: members are destroyed in reverse order, so the server goes before the
  // folder it was started on.
  testkit::TempDir dir;
  testkit::TempDir local;
  std::unique_ptr<sim::Storage> server;
  FtpsOptions opts;
  // Counts calls of the certificate hook in opts, which accepts any peer.
  int verified = 0;
  base::Context ctx = base::Context::background();
};

TEST_F(Ftps, OneClientUploadsListsAndDownloads) {
  auto c = FtpsClient::make(opts);
  ASSERT_TRUE(c.has_value());
  // One MiB whose byte pattern repeats every 253 bytes. That period shares no factor with
  // power-of-two buffer sizes, so a block that is lost, doubled or out of order changes the
  // content.
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 % 253);
  writeFile(local / "in.bin", bytes);

  // One client, each call going the other way than the one before.
  auto up = c->uploadFile(ctx, "/cache/in #1.bin", local / "in.bin");
  ASSERT_TRUE(up.has_value()) << up.error().text();
  // The name holds a blank and a #, which urlOf sends as /cache/in%20%231.bin; a bare # would end
  // the path part of the address.
  EXPECT_EQ(readFile(server->root() / "cache" / "in #1.bin"), bytes);
  auto entries = c->list(ctx, "/cache");
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "in #1.bin");
  EXPECT_EQ((*entries)[0].size, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(c->uploadBytes(ctx, "/small.txt", "small").has_value());
  // The limit equals the file's size, so this also shows that a file exactly at its limit passes.
  auto whole = c->downloadBytes(ctx, "/cache/in #1.bin", bytes.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(*whole, bytes);
  ASSERT_TRUE(c->downloadFile(ctx, "/cache/in #1.bin", local / "out.bin", bytes.size()).has_value());
  EXPECT_EQ(readFile(local / "out.bin"), bytes);
  // The mask leaves just the permission bits, which downloadFile sets to 0600 before the rename.
  EXPECT_EQ(fs::status(local / "out.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(server->root() / "small.txt"), "small");
  // Not an exact count: a resumed TLS 1.2 handshake carries no certificate, so the hook is not
  // asked for every connection.
  EXPECT_GE(verified, 1);
  // Every data connection resumed the control connection's session.
  EXPECT_EQ(server->log().find("session reuse required"), std::string::npos);
}

TEST_F(Ftps, SizeLimits) {
  writeFile(server->root() / "ten.txt", "0123456789");
  server->giveFiles();
  auto c = FtpsClient::make(opts);
  ASSERT_TRUE(c.has_value());

  // The sink keeps the first 4 of 10 bytes and then stops curl, which reports an error; Truncate
  // turns that stop into a success.
  auto cut = c->downloadBytes(ctx, "/ten.txt", 4, OverLimit::Truncate);
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ(*cut, "0123");
  auto exact = c->downloadBytes(ctx, "/ten.txt", 10);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(*exact, "0123456789");
  // One byte less than the exact fit above is enough to fail, because OverLimit::Fail is the
  // default.
  auto over = c->downloadBytes(ctx, "/ten.txt", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), R"("/ten.txt" is larger than 9 bytes)");

  // A file over its limit leaves neither the file nor a temporary one.
  writeFile(local / "keep.txt", "old");
  auto file = c->downloadFile(ctx, "/ten.txt", local / "keep.txt", 9);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), R"("/ten.txt" is larger than 9 bytes)");
  // The download goes to a temporary file that is renamed over the target only after success, so
  // the old content stays.
  EXPECT_EQ(readFile(local / "keep.txt"), "old");
  auto missing = c->downloadFile(ctx, "/gone.txt", local / "gone.txt", 100);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(base::as<FtpsFailure>(missing.error()), nullptr);
  // The connection and log-in worked, so a missing file falls under stageOf's default, Transfer.
  EXPECT_EQ(base::as<FtpsFailure>(missing.error())->stage, FtpsStage::Transfer);
  EXPECT_EQ(namesIn(local.path()), std::vector<std::string>{"keep.txt"});
}

// Each case changes one thing in a copy of the working options, then checks the stage reported and
// whether the user name ever reached the server.
TEST_F(Ftps, StagesOfFailure) {
  struct Case {
    std::string name;
    std::function<void(FtpsOptions&)> change;
    FtpsStage want;
    // Whether the server's log should gain a USER command, which shows if the client got past the
    // TLS handshake.
    bool sentUser;
  };
  const Case cases[] = {
      {"wrong password", [](FtpsOptions& o) { o.password = "wrong999"; }, FtpsStage::Login, true},
      {"peer refused by the hook", [](FtpsOptions& o) { o.verify = [](X509*) { return false; }; }, FtpsStage::Reach,
       false},
      // Without a hook the usual checks hold, and a self-signed certificate fails them.
      {"no hook, untrusted chain", [](FtpsOptions& o) { o.verify = nullptr; }, FtpsStage::Reach, false},
      {"nothing listening", [](FtpsOptions& o) { o.port = testkit::freePort(); }, FtpsStage::Reach, false},
  };
  for (const Case& k : cases) {
    // All cases share one server and its growing log, so a case is judged by the rise in this
    // count, not by its value.
    auto count = [&] {
      size_t n = 0;
      std::string log = server->log();
      for (size_t at = 0; (at = log.find("USER", at)) != std::string::npos; at++) n++;
      return n;
    };
    size_t before = count();
    FtpsOptions o = opts;
    k.change(o);
    auto c = FtpsClient::make(o);
    ASSERT_TRUE(c.has_value());
    // The first transfer is what connects, so bad options show up here and not in make.
    auto r = c->downloadBytes(ctx, "/x.txt", 10);
    ASSERT_FALSE(r.has_value()) << k.name;
    auto* f = base::as<FtpsFailure>(r.error());
    ASSERT_NE(f, nullptr) << k.name << ": " << r.error().text();
    EXPECT_EQ(f->stage, k.want) << k.name << ": " << r.error().text();
    // The password must not leak into the error text.
    EXPECT_EQ(r.error().text().find("wrong999"), std::string::npos);
    // A peer refused inside the handshake sees no USER, while a wrong password is rejected only
    // after USER was sent.
    EXPECT_EQ(count() > before, k.sentUser) << k.name;
  }
}

// A server that fails the session after the log-in answers in the clear, as vsftpd
// does when its account cannot enter the folder it serves: the error is its answer,
// not the TLS record error that the answer causes.
TEST_F(Ftps, AnAnswerOutsideTLSIsWhatFailed) {
  // Changed once SetUp has the server running, so what fails is the session and not the server's
  // start.
  fs::permissions(dir.path(), fs::perms::owner_all);  // the session's account cannot pass
  auto c = FtpsClient::make(opts);
  ASSERT_TRUE(c.has_value());
  auto r = c->uploadBytes(ctx, "/a.txt", "a");
  ASSERT_FALSE(r.has_value());
  // OpenSSL reads a five-byte record header first, which here swallows "500 O". Its first byte,
  // the digit 5 (53), is outside 20 to 24, so onRecord keeps it, onClose reads the rest from the
  // socket, and perform joins the two and cuts at the line's end.
  EXPECT_EQ(r.error().text(), "the FTPS server answered outside TLS: \"500 OOPS: cannot change directory:" +
                                  server->root().string() + "\"");
  ASSERT_NE(base::as<FtpsFailure>(r.error()), nullptr);
}

TEST_F(Ftps, UnreadableSourceFails) {
  // A folder opens but cannot be read: the upload must not pass for a whole file.
  fs::create_directories(local / "folder");
  auto c = FtpsClient::make(opts);
  ASSERT_TRUE(c.has_value());
  // The read error is reported in place of the transfer's own status, hence a text that starts
  // with "read " and names the local cause.
  auto st = c->uploadFile(ctx, "/f.bin", local / "folder");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("read ")) << st.error().text();
  // Here the caller's source gives up by itself: onRead aborts the transfer and marks it failed,
  // and upload replaces curl's message.
  auto st2 = c->upload(ctx, "/g.bin", [](char*, size_t) { return kSourceFailed; });
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().text(), "the source failed");
}

// Storage servers are independent: each takes its own access code only, whoever else
// runs beside it (another simulator, another test program), and files its uploads in
// its own folder.
TEST_F(Ftps, ServersSideBySideTakeOnlyTheirOwnCodes) {
  testkit::TempDir otherDir;
  auto started = sim::startStorage(otherDir.path(), "01S00C987654321", "zz98yy76");
  // No skip here: SetUp has already started one server, so a second that cannot start is a
  // failure.
  ASSERT_TRUE(started.server) << started.why;
  auto& other = *started.server;
  FtpsOptions otherOpts = opts;
  otherOpts.port = other.port();
  otherOpts.password = "zz98yy76";
  struct Case {
    const char* name;
    FtpsOptions o;
    bool ok;
  };
  // The crossed options pair one server's port with the other's code, so only the password is
  // wrong.
  FtpsOptions crossed = otherOpts;
  crossed.password = kPassword;
  FtpsOptions crossedBack = opts;
  crossedBack.password = "zz98yy76";
  const Case cases[] = {
      {"first with its code", opts, true},
      {"second with its code", otherOpts, true},
      {"second with the first's code", crossed, false},
      {"first with the second's code", crossedBack, false},
  };
  for (const Case& k : cases) {
    auto c = FtpsClient::make(k.o);
    ASSERT_TRUE(c.has_value());
    auto up = c->uploadBytes(ctx, "/who.txt", k.name);
    // error() may be read only when the upload failed, hence the choice inside the message.
    EXPECT_EQ(up.has_value(), k.ok) << k.name << ": " << (up ? "" : up.error().text());
  }
  // Every case uploads its own name to the same path, so a crossed upload that got through would
  // have overwritten this text.
  EXPECT_EQ(readFile(server->root() / "who.txt"), "first with its code");
  EXPECT_EQ(readFile(other.root() / "who.txt"), "second with its code");
}

}  // namespace
}  // namespace tarvo::http
