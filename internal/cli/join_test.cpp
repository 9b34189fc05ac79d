// Joining a tarvo: addresses as typed, and what join keeps in the app's config.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/cli/shell.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

// Covers joining from typed address to stored settings: serverAddress turns words into a URL,
// keepServer writes it with a token into the app's config, dialData reads the same two facts from
// a server's data folder, and makeCode reports why it found no server. Tests that touch the config
// build an AppFolder first, since appConfigPath follows the environment and would otherwise lead
// to the real home. Many refusals are compared by their text, so rewording a message means
// changing it here too.
TEST(ServerAddress, AsTyped) {
  // A missing port becomes 7850 whatever the scheme, so the https address without one does not get
  // 443. A bare IPv6 address gains brackets, because its own colons would otherwise run into the
  // port's.
  const std::pair<std::string, std::string> cases[] = {
      {"bench", "http://bench:7850"},
      {" bench.local:9000/ ", "http://bench.local:9000"},
      {"10.0.0.5", "http://10.0.0.5:7850"},
      {"https://tarvo.example.org//", "https://tarvo.example.org:7850"},
      {"https://tarvo.example.org:443", "https://tarvo.example.org:443"},
      {"fd00::5", "http://[fd00::5]:7850"},
      {"[fd00::5]", "http://[fd00::5]:7850"},
      {"[fd00::5]:81", "http://[fd00::5]:81"},
  };
  for (const auto& [typed, want] : cases) {
    auto got = serverAddress(typed);
    // ASSERT rather than EXPECT: the next line reads the value, which a failed result does not
    // have.
    ASSERT_TRUE(got) << typed << ": " << got.error().text();
    EXPECT_EQ(*got, want) << typed;
  }
  // Taken as given before, each was made into some other address.
  for (std::string_view typed : {"http://[::1", "[fd00::5", "fd00::5]", "bench:", "bench:99999", "bench:0", "bench:x",
                                 "ftp://bench", "bench/path", "http://", "", "[]:81", "[::1]x"}) {
    auto got = serverAddress(typed);
    ASSERT_FALSE(got) << typed << " became " << *got;
    EXPECT_EQ(got.error().text(), fmt::format("{} is not a tarvo's address: give its host, host:port or "
                                              "http://host:port",
                                              base::quote(typed)));
  }
}

// The app's folder in a temporary home, for one test.
struct AppFolder {
  testkit::TempDir dir;
  // Member initializers run before the constructor's body, so this holds the HOME from before the
  // test. It is a copy because setenv may invalidate what getenv returned.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  AppFolder() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~AppFolder() { ::setenv("HOME", oldHome.c_str(), 1); }
  fs::path config() const { return appConfigPath(); }
};

TEST(KeepServer, WritesThroughARenameKeepingWhatItDoesNotKnow) {
  AppFolder app;
  ASSERT_TRUE(keepServer("http://bench:7850", "tok-1", "laptop"));
  // Compared byte for byte: sorted keys, an indent of two blanks and a newline at the end. The
  // folder did not exist before this call.
  EXPECT_EQ(testkit::readFile(app.config()),
            "{\n  \"device\": \"laptop\",\n  \"hosting\": false,\n  \"server\": \"http://bench:7850\",\n  \"token\": "
            "\"tok-1\"\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(app.config().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions. The file holds a
  // token, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app.config().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Now the file exists with a device name, hosting on, no server, and two keys keepServer has no
  // use for. The name must win over the "laptop" passed below, while hosting must turn false.
  testkit::writeFile(app.config(), R"({"account": true, "zeta": {"x": [1, 2]}, "device": "Ann's Mac", "hosting": true})");
  ASSERT_TRUE(keepServer("http://other:7850", "tok-2", "laptop"));
  auto j = nlohmann::json::parse(testkit::readFile(app.config()));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"account": true, "zeta": {"x": [1, 2]}, "device": "Ann's Mac",
                                         "hosting": false, "server": "http://other:7850", "token": "tok-2"})"));
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.config().parent_path()), fs::directory_iterator()), 1);
}

TEST(KeepServer, RefusalsLeaveTheFileAsItWas) {
  AppFolder app;
  // Valid JSON but not an object, so there are no keys to merge the server into.
  testkit::writeFile(app.config(), "[1, 2]");
  auto bad = keepServer("http://bench:7850", "tok-1", "laptop");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(app.config().string() + ": ")) << bad.error().text();
  EXPECT_EQ(testkit::readFile(app.config()), "[1, 2]");

  // A link in its place could send the token into any file of this user's.
  fs::remove(app.config());
  // The target holds an empty object, which is fit for a config, so the refusal can only come from
  // the link.
  testkit::writeFile(app.dir / "elsewhere", "{}");
  fs::create_symlink(app.dir / "elsewhere", app.config());
  auto linked = keepServer("http://bench:7850", "tok-1", "laptop");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text().find("is a symbolic link"), std::string::npos) << linked.error().text();
  EXPECT_EQ(linked.error().text().find("tok-1"), std::string::npos);
  EXPECT_EQ(testkit::readFile(app.dir / "elsewhere"), "{}");
}

TEST(DialData, TheDataFolderOfAServer) {
  testkit::TempDir dir;
  auto none = dialData(dir / "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no tarvo keeps its data in " + (dir / "nothing").string());

  // Both files end in a newline here and below, while the values expected at the end have none.
  testkit::writeFile(dir / "server.address", "http://127.0.0.1:7850\n");
  auto noToken = dialData(dir.path());
  ASSERT_FALSE(noToken);
  EXPECT_TRUE(noToken.error().text().starts_with(dir.path().string() + " has no token to use: "))
      << noToken.error().text();

  testkit::writeFile(dir / "app.token", "tarvo_app_secret\n");
  auto c = dialData(dir.path());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->server, "http://127.0.0.1:7850");
  EXPECT_EQ((*c)->token, "tarvo_app_secret");
}

TEST(MakeCode, WithNoWayToAServerBothReasonsAreGiven) {
  // The expected text depends on the default data folder being absent, so the test cannot hold on
  // a machine that has one.
  if (fs::exists("/var/lib/tarvo")) GTEST_SKIP() << "this computer has a tarvo service";
  AppFolder app;
  ::unsetenv("TARVO_SERVER");
  ::unsetenv("TARVO_TOKEN");
  auto st = makeCode(stdout, parse({}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN (and no tarvo keeps its data in "
            "/var/lib/tarvo)");
  // A folder named outright gives its own reason alone.
  auto named = makeCode(stdout, parse({"--data", (app.dir / "x").string()}));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "no tarvo keeps its data in " + (app.dir / "x").string());
}

}  // namespace
}  // namespace tarvo::cli
