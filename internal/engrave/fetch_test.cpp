#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/engrave/engrave.h"
#include "internal/testkit/testkit.h"

extern char** environ;

namespace tarvo::engrave {
namespace {

namespace fs = std::filesystem;

// A local HTTPS host for the font with a certificate made for the test.
class FontHost {
 public:
  FontHost() {
    fontBytes = testkit::readFile(*FetchFont(""));
    auto cert = dir / "cert.pem", key = dir / "key.pem";
    auto r = testkit::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                  cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    caFile = cert.string();
    auto font = dir / "font.ttf";
    testkit::writeFile(font, fontBytes);
    auto portFile = (dir / "port").string();
    std::string script = std::string(TARVO_TESTDATA) + "/font_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script, cert.string(), key.string(), font.string(), portFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(portFile); }));
    port = testkit::readFile(portFile);
  }
  ~FontHost() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  FontSource source(std::string_view route) const {
    return FontSource{.url = "https://127.0.0.1:" + port + "/" + std::string(route) + "/SourceCodePro-Bold.ttf",
                      .digest = defaultFontSource().digest,
                      .userAgent = "tarvo-test",
                      .caFile = caFile};
  }

  testkit::TempDir dir;
  std::string fontBytes;
  std::string caFile;
  std::string port;
  pid_t pid = -1;
};

TEST(FetchFont, DownloadsChecksAndCaches) {
  FontHost host;
  testkit::TempDir cache;
  fs::path folder = cache / "a" / "fonts";
  auto got = FetchFont(folder, host.source("good"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, folder / "SourceCodePro-Bold.ttf");
  EXPECT_EQ(testkit::readFile(*got), host.fontBytes);
  EXPECT_EQ(fs::status(*got).permissions() & fs::perms::all, fs::perms(0644));
  auto font = LoadFont(*got);
  ASSERT_TRUE(font) << font.error().text();

  // Cached: a host that only answers 404 is never asked.
  auto again = FetchFont(folder, host.source("missing"));
  ASSERT_TRUE(again) << again.error().text();

  // One byte changed in the cache: fetched again and replaced.
  std::string bad = host.fontBytes;
  bad[bad.size() / 2] ^= 1;
  testkit::writeFile(*got, bad);
  auto mended = FetchFont(folder, host.source("good"));
  ASSERT_TRUE(mended) << mended.error().text();
  EXPECT_EQ(testkit::readFile(*mended), host.fontBytes);

  // The same changed file with no host to ask: the transport error, and the bad file stays bad.
  testkit::writeFile(*got, bad);
  FontSource gone = host.source("good");
  gone.url = "https://127.0.0.1:" + std::to_string(testkit::freePort()) + "/good/SourceCodePro-Bold.ttf";
  auto offline = FetchFont(folder, gone);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().text().starts_with("GET \"" + gone.url + "\"")) << offline.error().text();
}

TEST(FetchFont, RefusesWrongAnswers) {
  FontHost host;
  testkit::TempDir cache;
  auto missing = FetchFont(cache.path(), host.source("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "engrave: fetching font: 404 Not Found");

  auto src = host.source("other");
  auto other = FetchFont(cache.path(), src);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            "engrave: font at " + src.url + " hashed to " + base::sha256Hex("these are not the bytes of the font") +
                ", expected " + src.digest);
  // Nothing is left behind: no file under the cache name, no temporary file.
  EXPECT_TRUE(fs::is_empty(cache.path()));

  // A certificate the client was not told to trust is a transport failure.
  auto untrusted = host.source("good");
  untrusted.caFile = "";
  EXPECT_FALSE(FetchFont(cache.path(), untrusted));
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

// Fetches racing in one folder each write their own temporary file: every one succeeds,
// the cache holds the whole file, and no temporary file is left.
TEST(FetchFont, ConcurrentFetchesLeaveOneWholeFile) {
  FontHost host;
  testkit::TempDir cache;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; i++) {
      threads.emplace_back([&] {
        if (FetchFont(cache.path(), host.source("good"))) ok++;
      });
    }
  }
  EXPECT_EQ(ok.load(), 6);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"SourceCodePro-Bold.ttf"});
  EXPECT_EQ(testkit::readFile(cache / "SourceCodePro-Bold.ttf"), host.fontBytes);
}

// A holder of its own copy (the server, a worker) takes the default cache folder's
// verified copy before it downloads, so that a computer without internet engraves.
TEST(OwnFont, TakesTheDefaultFoldersVerifiedCopyBeforeDownloading) {
  const std::string bytes = testkit::readFile(*FetchFont(""));  // the copy setup placed
  testkit::TempDir cache, own;
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  const fs::path shared = cache / "glyvern" / "fonts";
  FontSource offline = defaultFontSource();
  offline.url = "https://127.0.0.1:" + std::to_string(testkit::freePort()) + "/SourceCodePro-Bold.ttf";

  // No copy anywhere: where a copy was looked for, the download's failure, and what
  // would bring the font.
  auto none = OwnFont(own / "font", offline);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no verified copy of the engraver's font in " + shared.string() +
                                    ", and fetching it from 127.0.0.1 failed (connection refused): scripts/setup puts "
                                    "it there, or a network lets it be fetched");
  // A copy there with one byte changed is no copy.
  std::string bad = bytes;
  bad[bad.size() / 2] ^= 1;
  testkit::writeFile(shared / "SourceCodePro-Bold.ttf", bad);
  EXPECT_FALSE(OwnFont(own / "font", offline));
  EXPECT_FALSE(fs::exists(own / "font" / "SourceCodePro-Bold.ttf"));

  // The verified copy is taken into the holder's own folder, with no network.
  testkit::writeFile(shared / "SourceCodePro-Bold.ttf", bytes);
  auto got = OwnFont(own / "font", offline);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, own / "font" / "SourceCodePro-Bold.ttf");
  EXPECT_EQ(testkit::readFile(*got), bytes);
  // Kept there: the holder's copy serves once the default folder's is gone.
  fs::remove(shared / "SourceCodePro-Bold.ttf");
  auto kept = OwnFont(own / "font", offline);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, *got);
}

}  // namespace
}  // namespace tarvo::engrave
