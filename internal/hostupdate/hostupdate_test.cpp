// Self-update against a real nginx over HTTPS: the feed and the release files are
// files the test writes, the redirects are nginx's own, and the "release" is a
// small shell script that prints its version as the program would.
#include "internal/hostupdate/hostupdate.h"

#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/testkit/nginx.h"
#include "internal/testkit/testkit.h"

namespace tarvo::hostupdate {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A file's SHA-256, read a piece at a time.
std::string fileSha(const fs::path& p) {
  base::Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) h.update(std::string_view(buf.data(), size_t(in.gcount())));
  return h.finishHex();
}

// nginx on a free port with a certificate that a CA made for the test signs. Files
// under "updates" are served as they are. Redirects: "/a/X" goes to "/b/X" and so
// on to "/e/X", which goes to "/updates/X" (so "/b/..." takes four redirects and
// "/a/..." five); "/away/X" goes to the same file on another host name.
class Releases {
 public:
  Releases()
      : nginx_(R"(    location /a/ { rewrite ^/a/(.*)$ /b/$1 redirect; }
    location /b/ { rewrite ^/b/(.*)$ /c/$1 redirect; }
    location /c/ { rewrite ^/c/(.*)$ /d/$1 redirect; }
    location /d/ { rewrite ^/d/(.*)$ /e/$1 redirect; }
    location /e/ { rewrite ^/e/(.*)$ /updates/$1 redirect; }
    location /away/ { rewrite ^/away/(.*)$ https://localhost:$server_port/updates/$1 redirect; })") {
    fs::create_directories(nginx_.root() / "updates");
  }

  std::string caFile() const { return nginx_.caFile(); }
  std::string origin() const { return nginx_.origin(); }
  // The feed's address through folder ("updates", or a redirecting one).
  std::string url(std::string_view folder = "updates") const {
    return origin() + "/" + std::string(folder) + "/host-updates.json";
  }
  fs::path file(std::string_view name) const { return nginx_.root() / "updates" / name; }
  void feed(std::string_view doc) { testkit::writeFile(file("host-updates.json"), doc); }
  // Publishes version with the release file bytes.
  void publish(std::string_view version, std::string_view bytes) {
    testkit::writeFile(file(hostFile(version)), bytes);
    feedFor(version);
  }
  // The same, with the file made size bytes long by zeros (sparse: the test stays light).
  void publishSized(std::string_view version, std::string_view bytes, uint64_t size) {
    testkit::writeFile(file(hostFile(version)), bytes);
    fs::resize_file(file(hostFile(version)), size);
    feedFor(version);
  }
  void feedFor(std::string_view version) {
    std::string sha = fileSha(file(hostFile(version)));
    feed(json{{"version", version}, {"files", {{hostKey(), {{"file", hostFile(version)}, {"sha256", sha}}}}}}.dump());
  }

 private:
  testkit::Nginx nginx_;
};

// A program that answers "version" as tarvo does.
std::string program(std::string_view prints, std::string_view more = "") {
  return fmt::format("#!/bin/sh\n{}echo '{}'\n", more, prints);
}

// What is in a folder, by name.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A host whose program is "bin/tarvo", version 1.0.0, reading the test's feed.
struct Host {
  explicit Host(const Releases& r, std::string folder = "updates") {
    fs::create_directories(dir.path() / "bin");
    testkit::writeFile(exe(), old);
    ::chmod(exe().c_str(), 0755);
    cfg.Name = "shop";
    cfg.Version = "1.0.0";
    cfg.Executable = exe().string();
    cfg.Enabled = true;
    cfg.FeedURL = r.url(folder);
    http::ClientOptions o;
    o.caFile = r.caFile();
    o.timeout = 60s;
    cfg.Client = o;
    cfg.Restart = [this] { restarts++; };
    cfg.Clock = &clock;
  }
  fs::path exe() const { return dir.path() / "bin" / "tarvo"; }
  Manager& manager() {
    if (!m) m = std::make_unique<Manager>(cfg);
    return *m;
  }
  // The old program is in place and nothing else is left beside it.
  void untouched() {
    EXPECT_EQ(testkit::readFile(exe()), old);
    EXPECT_EQ(names(dir.path() / "bin"), std::vector<std::string>{"tarvo"});
  }

  const std::string old = program("1.0.0");
  testkit::TempDir dir;
  base::FakeClock clock{1'800'000'000'000};
  std::atomic<int> restarts{0};
  Config cfg;
  std::unique_ptr<Manager> m;
};

base::Context bg() { return base::Context::background(); }

TEST(Versions, PatternAndOrder) {
  for (std::string_view v : {"1.4.0", "0.9.35-b3d72a7", "2.0.0-rc.1", "0.0.0", "10.20.30-a-b.c"}) {
    EXPECT_TRUE(validVersion(v)) << v;
  }
  for (std::string_view v : {"1.4", "01.4.0", "v1.4.0", "1.4.0-", "1.4.0-a_b", "1.4.0.1", " 1.4.0", ""}) {
    EXPECT_FALSE(validVersion(v)) << v;
  }
  EXPECT_TRUE(re2::RE2::FullMatch("1.4.0", VersionPattern()));
  struct Case {
    std::string_view candidate, running;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3-rc1", "1.2.3", false},
      {"1.4.2-def", "1.4.2-abc", false},
      {"1.2.3", "dev", true},
      {"dev", "1.2.3", false},
      {"dev", "dev2", false},
      {"2.0.0", "1.99.99", true},
      {"1.0.18446744073709551616", "1.0.18446744073709551615", false},  // too large counts as the largest
      {"1.0.18446744073709551616", "1.0.18446744073709551614", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.candidate, c.running), c.newer) << c.candidate << " " << c.running;
}

TEST(Versions, FileAddressReplacesTheFeedsLastSegment) {
  EXPECT_EQ(hostKey(), "linux-" + std::string(arch()));
  EXPECT_EQ(hostFile("1.4.0"), "tarvo-1.4.0-linux-" + std::string(arch()));
  EXPECT_EQ(fileUrl("https://h:8443/updates/host-updates.json?x=1#top", "tarvo-1.4.0-linux-arm64").value(),
            "https://h:8443/updates/tarvo-1.4.0-linux-arm64");
  EXPECT_EQ(fileUrl("https://h/a/../b/feed.json", "f").value(), "https://h/b/f");
}

// The feed as the manager reads it: the document's checks, its size limit and the
// download rule's statuses.
TEST(Feed, DocumentsAndTheirRefusals) {
  Releases r;
  Host h(r);
  std::string key = hostKey(), file = hostFile("1.4.0"), sha(64, 'a');
  auto doc = [&](json files, std::string version = "1.4.0") { return json{{"version", version}, {"files", files}}.dump(); };
  // Exactly the limit, padded with white space, is read.
  std::string atLimit = doc({{key, {{"file", file}, {"sha256", sha}}}});
  atLimit.resize(kFeedLimit, ' ');
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"fine", doc({{key, {{"file", file}, {"sha256", sha}}}, {"darwin-x", {{"file", "x"}}}}), ""},
      {"unknown keys", json{{"version", "1.4.0"}, {"notes", "x"}, {"files", {{key, {{"file", file}, {"sha256", "AB" + sha.substr(2)}, {"size", 3}}}}}}.dump(), ""},
      {"at the limit", atLimit, ""},
      {"past the limit", atLimit + " ", std::string(kFeedTooLarge)},
      {"bad version", doc({{key, {{"file", file}, {"sha256", sha}}}}, "v1.4.0"), std::string(kBadVersion)},
      {"no version", json{{"files", json::object()}}.dump(), std::string(kBadVersion)},
      {"other architecture", doc({{"linux-none", {{"file", file}, {"sha256", sha}}}}), std::string(kNoHostBinary)},
      {"other file", doc({{key, {{"file", "tarvo-1.4.1-linux-" + std::string(arch())}, {"sha256", sha}}}}), std::string(kBadFile)},
      {"short digest", doc({{key, {{"file", file}, {"sha256", sha.substr(2)}}}}), std::string(kBadFile)},
      {"not hex", doc({{key, {{"file", file}, {"sha256", std::string(64, 'g')}}}}), std::string(kBadFile)},
  };
  for (const auto& c : cases) {
    r.feed(c.doc);
    auto got = h.manager().Check(bg());
    EXPECT_EQ(got.result ? "" : got.result.error().text(), c.error) << c.name;
    EXPECT_EQ(got.status.error(), c.error) << c.name;
    EXPECT_EQ(got.status.newest(), c.error.empty() ? "1.4.0" : "") << c.name;
    EXPECT_FALSE(got.status.checking());
    EXPECT_EQ(got.status.checked_at(), h.clock.nowMs());
  }
  // Not JSON: the decoder's own words.
  r.feed("{\"version\": ");
  auto bad = h.manager().Check(bg());
  ASSERT_FALSE(bad.result);
  EXPECT_NE(bad.result.error().text().find("parse error"), std::string::npos) << bad.result.error().text();
  r.feed(R"({"version": 140, "files": {}})");
  EXPECT_FALSE(h.manager().Check(bg()).result);
  // Any status but 200.
  fs::remove(r.file("host-updates.json"));
  EXPECT_EQ(h.manager().Check(bg()).status.error(), "host update download returned HTTP 404");
}

TEST(Feed, RedirectsStayWithinTheFeedsHost) {
  Releases r;
  r.publish("1.4.0", program("1.4.0"));
  struct Case {
    std::string folder, error;
  } cases[] = {
      {"updates", ""},
      {"b", ""},  // four redirects
      {"a", std::string(kOutsideRedirect)},  // a fifth
      {"away", std::string(kOutsideRedirect)},
  };
  for (const auto& c : cases) {
    Host h(r, c.folder);
    auto got = h.manager().Check(bg());
    EXPECT_EQ(got.status.error(), c.error) << c.folder;
    if (!c.error.empty()) continue;
    // The release file comes the same way.
    auto in = h.manager().Install(bg(), "1.4.0");
    EXPECT_TRUE(in.result) << c.folder << ": " << in.result.error().text();
    EXPECT_EQ(testkit::readFile(h.exe()), program("1.4.0"));
  }

  // Feeds a host cannot trust, for checks and for pushed targets alike.
  for (std::string feed : {"http://127.0.0.1:1/updates/host-updates.json", "https://user@127.0.0.1/x.json",
                           "https:///x.json", "not an address"}) {
    Host h(r);
    h.cfg.FeedURL = feed;
    EXPECT_EQ(h.manager().Check(bg()).status.error(), kUntrustedFeed) << feed;
    auto t = h.manager().InstallTarget(bg(), "1.4.0", "https://127.0.0.1:1/updates/" + hostFile("1.4.0"),
                                       std::string(64, 'a'));
    ASSERT_FALSE(t.result);
    EXPECT_EQ(t.result.error().text(), kTargetUntrustedFeed) << feed;
  }
}

// What must hold before an installation begins.
TEST(Install, RefusedUnlessCheckedRecentlyAndNewer) {
  Releases r;
  r.publish("1.4.0", program("1.4.0"));
  Host h(r);
  int busyCalls = 0;
  // Reaching Busy tells that the installation began; it then stops it.
  h.cfg.Busy = [&](const base::Context&) -> base::Status {
    busyCalls++;
    return base::fail("busy here");
  };
  auto install = [&](std::string_view v) {
    auto got = h.manager().Install(bg(), v);
    return got.result ? std::string() : got.result.error().text();
  };
  EXPECT_EQ(install("1.4.0"), kCheckAgain);  // no check yet
  ASSERT_TRUE(h.manager().Check(bg()).result);
  EXPECT_EQ(install(""), kCheckAgain);
  EXPECT_EQ(install("1.3.0"), kCheckAgain);
  h.clock.advance(kCheckGoodFor);
  EXPECT_EQ(install("1.4.0"), "busy here");  // exactly ten minutes on
  EXPECT_EQ(busyCalls, 1);
  EXPECT_EQ(h.manager().Status().error(), "busy here");
  EXPECT_FALSE(h.manager().Installing());
  h.clock.advance(1ms);
  EXPECT_EQ(install("1.4.0"), kCheckAgain);
  EXPECT_EQ(busyCalls, 1);

  // A failed check leaves nothing to install.
  r.feed("{}");
  ASSERT_FALSE(h.manager().Check(bg()).result);
  EXPECT_EQ(install("1.4.0"), kCheckAgain);

  // The running version, or an older one.
  r.publish("1.0.0", program("1.0.0"));
  ASSERT_TRUE(h.manager().Check(bg()).result);
  EXPECT_EQ(h.manager().Status().newest(), "");
  EXPECT_EQ(install("1.0.0"), kNotNewer);
  r.publish("0.9.0", program("0.9.0"));
  ASSERT_TRUE(h.manager().Check(bg()).result);
  EXPECT_EQ(install("0.9.0"), kNotNewer);
  EXPECT_EQ(busyCalls, 1);

  // Not enabled: the reason, whatever else holds; a check still works.
  Host off(r);
  off.cfg.Enabled = false;
  off.cfg.Reason = "Update this host through its desktop app";
  r.publish("1.4.0", program("1.4.0"));
  auto checked = off.manager().Check(bg());
  EXPECT_TRUE(checked.result);
  EXPECT_EQ(checked.status.newest(), "1.4.0");
  EXPECT_FALSE(checked.status.can_update());
  EXPECT_EQ(checked.status.reason(), off.cfg.Reason);
  auto refused = off.manager().Install(bg(), "1.4.0");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), off.cfg.Reason);
  off.untouched();

  // The status is a copy.
  auto s = h.manager().Status();
  s.set_installing(true);
  s.set_name("other");
  EXPECT_FALSE(h.manager().Installing());
  EXPECT_EQ(h.manager().Status().name(), "shop");
}

// Whatever fails before the rename leaves the old program in place, and nothing
// of the new one beside it; the failure is kept and the release can be tried again.
TEST(Install, AFailureAtEachStepLeavesTheOldProgram) {
  Releases r;
  const std::string good = program("1.4.0");
  struct Case {
    std::string name;
    std::function<void(Host&)> arrange;  // after a good release is published and checked
    std::string error;                   // empty: only that it fails
  };
  std::vector<Case> cases = {
      {"missing file", [&](Host&) { fs::remove(r.file(hostFile("1.4.0"))); },
       "host update download returned HTTP 404"},
      {"wrong checksum", [&](Host&) { testkit::writeFile(r.file(hostFile("1.4.0")), program("1.4.0", "# changed\n")); },
       std::string(kBadChecksum)},
      {"empty", [&](Host&) { testkit::writeFile(r.file(hostFile("1.4.0")), ""); }, std::string(kBadSize)},
      {"past the size limit",
       [&](Host&) { fs::resize_file(r.file(hostFile("1.4.0")), kFileLimit + 1); },  // sparse
       std::string(kBadSize)},
      {"busy before the download",
       [](Host& h) { h.cfg.Busy = [](const base::Context&) -> base::Status { return base::fail("a print is starting"); }; },
       "a print is starting"},
      {"busy before the rename",
       [](Host& h) {
         h.cfg.Busy = [n = 0](const base::Context&) mutable -> base::Status {
           return ++n == 2 ? base::fail("a slice is being made") : base::Status{};
         };
       },
       "a slice is being made"},
      {"rename onto a folder",
       [](Host& h) {
         fs::remove(h.exe());
         fs::create_directories(h.exe() / "in");
       },
       ""},
  };
  // The probe's refusals are whole programs of their own.
  struct Probe {
    std::string name, program;
  } probes[] = {
      {"another version", program("1.4.1")},
      {"a longer version", program("1.4.00")},
      {"v", program("v1.4.0")},
      {"nothing", "#!/bin/sh\n"},
      {"a failure status", program("1.4.0", "exit 3\n")},
      {"no interpreter", "#!/nonexistent/sh\necho 1.4.0\n"},
  };
  for (const auto& p : probes) {
    cases.push_back({"probe: " + p.name, [&r, prog = p.program](Host&) {
                       // Published as checked, digest and all: only the probe can refuse it.
                       r.publish("1.4.0", prog);
                     },
                     std::string(kBadProbe)});
  }
  for (const auto& c : cases) {
    r.publish("1.4.0", good);
    Host h(r);
    c.arrange(h);
    ASSERT_TRUE(h.manager().Check(bg()).result) << c.name;
    auto got = h.manager().Install(bg(), "1.4.0");
    ASSERT_FALSE(got.result) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.result.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(got.status.error(), got.result.error().text()) << c.name;
    EXPECT_FALSE(got.status.installing()) << c.name;
    EXPECT_FALSE(h.manager().Installing()) << c.name;
    if (c.name == "rename onto a folder") {
      EXPECT_TRUE(fs::exists(h.exe() / "in"));
      EXPECT_EQ(names(h.dir.path() / "bin"), std::vector<std::string>{"tarvo"});
    } else {
      h.untouched();
    }
    EXPECT_EQ(h.restarts, 0) << c.name;
  }

  // Tried again within the ten minutes, once the release is right.
  r.publish("1.4.0", good);
  Host h(r);
  ASSERT_TRUE(h.manager().Check(bg()).result);
  fs::remove(r.file(hostFile("1.4.0")));
  ASSERT_FALSE(h.manager().Install(bg(), "1.4.0").result);
  testkit::writeFile(r.file(hostFile("1.4.0")), good);
  auto again = h.manager().Install(bg(), "1.4.0");
  EXPECT_TRUE(again.result) << again.result.error().text();
  EXPECT_EQ(again.status.error(), "");
}

// Success: the new program is in place, whole and runnable, the manager stays
// installing, and the restart comes once, a second later.
TEST(Install, ReplacesTheProgramAndRestartsOnce) {
  Releases r;
  // A release exactly at the size limit: a script, then zeros it never reads.
  r.publishSized("1.4.0", program("1.4.0-9f2c1ab") + "exit 0\n", kFileLimit);
  Host h(r);
  int busy = 0;
  h.cfg.Busy = [&](const base::Context&) -> base::Status {
    busy++;
    return {};
  };
  ASSERT_TRUE(h.manager().Check(bg()).result);
  auto got = h.manager().Install(bg(), "1.4.0");
  ASSERT_TRUE(got.result) << got.result.error().text();
  EXPECT_EQ(busy, 2);
  EXPECT_TRUE(got.status.installing());
  EXPECT_EQ(got.status.error(), "");
  EXPECT_EQ(fs::file_size(h.exe()), kFileLimit);
  EXPECT_EQ(fileSha(h.exe()), fileSha(r.file(hostFile("1.4.0"))));
  EXPECT_EQ(fs::status(h.exe()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(names(h.dir.path() / "bin"), std::vector<std::string>{"tarvo"});
  EXPECT_EQ(testkit::runProcess({h.exe().string(), "version"}).out, "1.4.0-9f2c1ab\n");

  EXPECT_TRUE(h.manager().Installing());
  auto second = h.manager().Install(bg(), "1.4.0");
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().text(), kAlreadyRunning);
  auto check = h.manager().Check(bg());
  EXPECT_EQ(check.result.error().text(), kAlreadyRunning);
  EXPECT_EQ(check.status.error(), "");

  h.clock.advance(999ms);
  EXPECT_EQ(h.restarts, 0);
  h.clock.advance(1ms);
  EXPECT_EQ(h.restarts, 1);
  h.clock.advance(1h);
  EXPECT_EQ(h.restarts, 1);
  EXPECT_TRUE(h.manager().Installing());
}

// A probe that does not answer within its limit is killed, with what it started.
TEST(Install, ASlowProbeIsKilledAtItsLimit) {
  Releases r;
  testkit::TempDir marks;
  fs::path started = marks / "started", after = marks / "after";
  r.publish("1.4.0", program("1.4.0", fmt::format("touch {}\nsleep 600\ntouch {}\n", started.string(), after.string())));
  Host h(r);
  ASSERT_TRUE(h.manager().Check(bg()).result);
  auto got = std::async(std::launch::async, [&] { return h.manager().Install(bg(), "1.4.0"); });
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(started); }, 30s));
  EXPECT_TRUE(h.manager().Installing());
  h.clock.advance(kProbeLimit - 1ms);
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout);
  h.clock.advance(1ms);
  auto a = got.get();
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().text(), kBadProbe);
  EXPECT_FALSE(fs::exists(after));
  h.untouched();
}

TEST(Install, ProbeOutputs) {
  testkit::TempDir d;
  struct Case {
    std::string printed;
    bool ok;
  } cases[] = {{"1.4.0", true},   {"  1.4.0-9f2c1ab \n", true}, {"1.4.00", false}, {"1.4.01", false},
               {"v1.4.0", false}, {"", false},                  {"1.4.0 extra", false}};
  for (const auto& c : cases) {
    auto p = d / "tarvo";
    testkit::writeFile(p, "#!/bin/sh\n[ \"$*\" = version ] && [ \"$PATH\" = /usr/bin:/bin ] && [ \"$LANG\" = C ] && "
                          "printf '" + c.printed + "'\n");
    ::chmod(p.c_str(), 0755);
    EXPECT_EQ(probe(bg(), p.string(), "1.4.0"), c.ok) << c.printed;
  }
  EXPECT_FALSE(probe(bg(), (d / "missing").string(), "1.4.0"));
}

TEST(InstallTarget, OnlyTheFeedsOwnFile) {
  Releases r;
  const std::string good = program("1.4.0");
  r.publish("1.4.0", good);
  fs::remove(r.file("host-updates.json"));  // a pushed target needs no feed document
  const std::string port = r.origin().substr(r.origin().rfind(':') + 1);
  const std::string origin = "https://localhost:" + port;
  Host h(r);
  h.cfg.FeedURL = origin + "/updates/host-updates.json";
  const std::string url = origin + "/updates/" + hostFile("1.4.0"), sha = base::sha256Hex(good);
  struct Case {
    std::string version, url, sha;
  } refused[] = {
      {"1.4.0", url + "?x=1", sha},
      {"1.4.0", url + "/", sha},
      {"1.4.0", "https://LOCALHOST:" + port + "/updates/" + hostFile("1.4.0"), sha},
      {"1.4.0", "HTTPS://localhost:" + port + "/updates/" + hostFile("1.4.0"), sha},
      {"1.4.0", r.origin() + "/updates/" + hostFile("1.4.0"), sha},
      {"1.4.0", origin + "/b/" + hostFile("1.4.0"), sha},
      {"1.4.0", origin + "/updates/" + hostFile("1.4.1"), sha},
      {"v1.4.0", origin + "/updates/" + hostFile("v1.4.0"), sha},
      {"1.4.0", url, sha.substr(1)},
      {"1.4.0", url, ""},
  };
  for (const auto& c : refused) {
    auto got = h.manager().InstallTarget(bg(), c.version, c.url, c.sha);
    ASSERT_FALSE(got.result) << c.url;
    EXPECT_EQ(got.result.error().text(), kBadTarget) << c.version << " " << c.url << " " << c.sha;
  }
  EXPECT_EQ(h.manager().Status().checked_at(), 0);
  h.untouched();

  // The digest in either case; the same tests as a checked release apply after.
  std::string shaUpper = sha;
  for (auto& ch : shaUpper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto got = h.manager().InstallTarget(bg(), "1.4.0", url, shaUpper);
  ASSERT_TRUE(got.result) << got.result.error().text();
  EXPECT_EQ(got.status.checked_at(), h.clock.nowMs());
  EXPECT_EQ(got.status.newest(), "");
  EXPECT_EQ(testkit::readFile(h.exe()), good);
  auto again = h.manager().InstallTarget(bg(), "1.4.0", url, sha);
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().text(), kTargetAlreadyRunning);

  Host old(r);
  old.cfg.FeedURL = h.cfg.FeedURL;
  auto notNewer = old.manager().InstallTarget(bg(), "1.0.0", origin + "/updates/" + hostFile("1.0.0"), sha);
  ASSERT_FALSE(notNewer.result);
  EXPECT_EQ(notNewer.result.error().text(), kNotNewer);
}

}  // namespace
}  // namespace tarvo::hostupdate
