// The shell client against the real server: tarvo serve with printers, parts, beds and
// prints written into its store before it starts, the app's stand-in with its bridge,
// and the tarvo program run as a person runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/slicer/presets.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tools/appstandin/appstandin.h"
#include "tools/printersim/printersim.h"

// Runs the tarvo program as a child process, and its client library inside the test, against real
// servers, and checks what each prints, sends and stores. The Shell tests share a fixture: SetUp
// fills a store through Seed, closes it, starts the server on it and mints a token, so that each
// test begins with the same printers, parts, beds and prints. The fixture's tarvo() runs the
// program with the test shell's own variables taken out, while client() and cli::dial give a
// client in this process. The two suites at the end do without the fixture: one hands links to a
// script registered as their opener, the other finds and joins a host inside network namespaces.
extern char** environ;

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tarvov1connect;

using testkit::outside;

// A scoped change of this process's environment, for the clients made in the test.
struct Env {
  // Each variable's value before the first change. No value means that it was not set, so the
  // destructor removes it instead of leaving it set to an empty string.
  std::map<std::string, std::optional<std::string>> old;
  // Saves everything before it removes anything. outside() returns copies of the names, so
  // unsetting variables while the loop runs does not disturb the list. What is left is the
  // caller's set and whatever outside() does not name, such as PATH.
  explicit Env(const std::map<std::string, std::string>& set) {
    for (const auto& n : outside()) keep(n);
    for (const auto& n : outside()) ::unsetenv(n.c_str());
    for (const auto& [k, v] : set) {
      // Needed for names that outside() does not give: HOME, or a CODEX_SANDBOX that the test's
      // own shell did not have.
      keep(k);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  void keep(const std::string& k) {
    // The first value seen is the one to restore. TARVO_SERVER, for example, is saved and unset by
    // the loops over outside() and comes here again when the test sets it; saving it twice would
    // record it as unset and lose the original.
    if (old.contains(k)) return;
    const char* v = std::getenv(k.c_str());
    old[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Covers all that the constructor touched, including variables that only the test set, which are
  // removed again. Clients that read the environment must therefore be made while this object
  // lives.
  ~Env() {
    // Restores the test's environment.
    for (const auto& [k, v] : old) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
  }
};

using testkit::Seed;

// Every test gets a fixture object of its own, and so a fresh store, server and token; a test may
// stop the server or rename a printer without touching the next. dir is declared before serve and
// so is destroyed after it, which keeps the folder there as long as the process object using it.
class Shell : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;  // the app token: a secret that must never be shown
  // Bed ids by the number in their names: beds[3] is "Bed 3" and sliced[0] is "Sliced 0". The ids
  // differ on each run, so tests reach beds through these lists.
  std::vector<std::string> beds, sliced;
  std::string running, external;  // prints in the history

  // Seeding comes first and the server second. The inner block matters: Seed's destructor closes
  // the store at its end, before another process opens the same folder. The ASSERT lines stop the
  // set-up, and gtest then does not run the test's body.
  void SetUp() override {
    {
      Seed s(dir / "data");
      s.printer("01P00A000000001", "B-2", "X1C");
      s.printer("01P00A000000002", "bird", "X1C");
      s.printer("01S00C000000003", "tall one", "P1S");
      // Its id has to be e1, because Seed::bed puts entry e1 with revision re1 into every sliced
      // bed, and part() names a revision "r" plus the part's id. It must be written before the
      // sliced beds are made.
      s.part("e1", "Parts/gear.stl", "gear.stl");
      // This part's id starts with "beef" while the next one's name is beef.stl, so the text
      // "beef" fits both, and the resolver test can tell which rule wins. The gear and bracket
      // parts below overlap in the same way, by name and by folder.
      s.part("beef00000001", "Parts/beef-holder.stl", "beef-holder.stl");
      s.part("0c0000000001", "Parts/beef.stl", "beef.stl");
      s.part("0d0000000001", "Parts/gear.v2.stl", "gear.v2.stl");
      s.part("0e0000000001", "Parts/brackets/bracket.stl", "bracket.stl");
      s.part("0f0000000001", "Parts/brackets/bracket-long.stl", "bracket-long.stl");
      // Enough beds that, whatever their random ids, one first character starts seven.
      for (int i = 0; i < 97; ++i) beds.push_back(s.bed(fmt::format("Bed {}", i), false));
      // The first two stay free for the resolver test to queue. The third is printed just below,
      // so its bed already has a standing when the server starts.
      for (int i = 0; i < 3; ++i) sliced.push_back(s.bed(fmt::format("Sliced {}", i), true));
      // A print running on B-2 and one started on bird outside the queue.
      store::NewJob nj;
      // The print goes through the store's own steps in order: queued, starting on a printer, then
      // printing. StartingJob is given "s-" plus the bed's id, which is how Seed::bed names the
      // finished slice of that bed.
      nj.BedID = sliced[2];
      nj.Name = "Sliced 2";
      auto q = s.st->Enqueue(s.bg, nj);
      ASSERT_TRUE(q) << q.error().text();
      running = (*q)[0].id();
      ASSERT_TRUE(s.st->StartingJob(s.bg, running, "01P00A000000001", "s-" + sliced[2], "Sliced 2", "plate.3mf", "1", "",
                                    nullptr));
      ASSERT_TRUE(s.st->JobPrinting(s.bg, running, 1'000, "task-1", "1"));
      auto ext = s.st->ExternalJob(s.bg, "01P00A000000002", "From the SD card", "2", "task-2", 2'000);
      ASSERT_TRUE(ext) << ext.error().text();
      external = ext->id();
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    // A port of 0 means that the server did not come up; its log is the only thing that says why.
    ASSERT_NE(serve->port(), 0) << serve->log();
    // "ann" is the name the token was made under. The test of who adds a bed expects it wherever a
    // client sends no name of its own.
    app = serve->mint("ann", "app");
  }

  fs::path home() const { return dir / "home"; }
  fs::path appFolder() const { return home() / ".config" / "tarvo"; }

  // The tarvo program with these words, in a shell whose home is the test's.
  testkit::ProcessResult tarvo(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    testkit::ProcessOptions o;
    o.env = std::move(env);
    // emplace leaves a HOME given by the caller as it is; the test's home is only the default.
    o.env.emplace("HOME", home().string());
    // A variable the caller gave must not also be unset. With TARVO_SERVER in env, for instance,
    // that one reaches the program while TARVO_BY, DISPLAY and the others are removed.
    for (const auto& n : outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testkit::runProcess(argv, o);
    // Checked on every run and not only where a token is expected to matter, so that an error
    // message quoting one is caught too. Both streams count.
    for (const auto& secret : secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "a token was printed: " << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "a token was printed: " << r.err;
    }
    return r;
  }
  // Tokens that may not appear in any output of tarvo(). It starts empty, so a test has the check
  // only once it has filled the list.
  std::vector<std::string> secrets;

  // The connection is written out here with the server's address and the app token. Tests about
  // how a client finds its server go through cli::dial or the program instead.
  std::unique_ptr<cli::Client> client(std::string by = "") {
    return cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, true, serve->url()}}, "bench",
                         std::move(by));
  }
};

// The form of a failed command's message: "tarvo: " in front and one newline at the end. Comparing
// all of stderr with it also shows that nothing else was printed there.
std::string errLine(const std::string& text) { return "tarvo: " + text + "\n"; }

// One walk through the ways to a server, in which each stage builds on the files the one before
// left in appFolder(). The environment goes first, while there are no files; then config.json,
// then the bridge's client-api.json, then damaged files, and last a stopped server. Moving a stage
// changes which error the next one sees.
TEST_F(Shell, ReachesTheServerEachWayAndSaysWhyNot) {
  secrets = {app, "bridge-secret-1"};
  // The two slashes at the end are deliberate: an address given with trailing slashes must still
  // reach the server.
  const std::map<std::string, std::string> viaEnv{{"TARVO_SERVER", serve->url() + "//"}, {"TARVO_TOKEN", app}};

  // No way at all, then half of the environment's.
  auto none = tarvo({"printers"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, errLine("sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN"));
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(tarvo({"printers"}, {{"TARVO_SERVER", serve->url()}}).err, errLine("set both TARVO_SERVER and TARVO_TOKEN"));
  EXPECT_EQ(tarvo({"printers"}, {{"TARVO_TOKEN", app}}).err, errLine("set both TARVO_SERVER and TARVO_TOKEN"));
  // An unknown word without a way to a server fails for the want of one.
  EXPECT_EQ(tarvo({"frobnicate"}).err, errLine("sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN"));

  // The environment: the list as text, in the server's order (by name).
  auto listed = tarvo({"printers"}, viaEnv);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string offline =
      "offline                                  plate not clear; takes commands; \n";
  // Each name fills eight characters and is followed by a blank: "B-2" has six blanks after it,
  // "tall one" has one. The same text is compared again later, when the list comes through the
  // bridge.
  EXPECT_EQ(listed.out, "B-2      X1C     " + offline + "bird     X1C     " + offline + "tall one P1S     " + offline);
  // The first word is taken as the command even when it looks like a flag, so --json has to follow
  // the command, as it does in the run against config.json below.
  auto unknown = tarvo({"--json", "printers"}, viaEnv);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("tarvo: no command \"--json\": tarvo help lists them. This is tarvo "))
      << unknown.err;

  // A token the server refuses.
  auto refused = tarvo({"printers"}, {{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", "not-a-token"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, errLine("The tarvo server refused this computer's token (401): that token "
                                 "is not valid"));

  // The app's own server, from its config.json.
  {
    appstandin::App standalone(appFolder(), {.server = serve->url(), .token = app, .device = "bench"});
  }
  auto kept = tarvo({"printers", "--json"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(kept.out.starts_with("{\n  \"printers\": [\n")) << kept.out;
  // The same word failed earlier for want of a server; now that there is one, the word itself is
  // named. The 30 characters are "tarvo: " (7), "no command " (11) and the quoted word (12); the
  // text after them is left out of the comparison.
  EXPECT_EQ(tarvo({"frobnicate"}).err.substr(0, 30), "tarvo: no command \"frobnicate\"");

  // Signed in to an account: through the bridge, with the bridge's own token.
  {
    // With account set, the command takes its way from client-api.json and the bridge token in it.
    // The bridge answers only while this object lives, so everything that needs an answer stays in
    // the block.
    appstandin::App account(appFolder(), {.server = serve->url(),
                                          .token = app,
                                          .device = "bench",
                                          .account = true,
                                          .bridgeToken = "bridge-secret-1"});
    auto bridged = tarvo({"printers"});
    ASSERT_EQ(bridged.status, 0) << bridged.err;
    // Byte for byte the list that came straight from the server: the bridge may not change what a
    // person sees.
    EXPECT_EQ(bridged.out, listed.out);
    // The environment wins over the app.
    EXPECT_EQ(tarvo({"printers"}, {{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", "not-a-token"}}).status, 1);

    // A bridge token the bridge does not take.
    json api = json::parse(testkit::readFile(appFolder() / "client-api.json"));
    // Only one field is changed in the parsed file, so the refusal can come from nothing else.
    // Each edit is undone before the next for the same reason.
    api["token"] = "bridge-secret-2";
    testkit::writeFile(appFolder() / "client-api.json", api.dump());
    auto wrong = tarvo({"printers"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "tarvo: The account server refused this computer's token (401): this is not the bridge's token\n");
    api["token"] = "bridge-secret-1";
    testkit::writeFile(appFolder() / "client-api.json", api.dump());

    // A bridge address that is not this computer's loopback by number is never called.
    api["server"] = "http://localhost:" + account.bridge.substr(account.bridge.rfind(':') + 1);
    testkit::writeFile(appFolder() / "client-api.json", api.dump());
    EXPECT_EQ(tarvo({"printers"}).err, errLine("invalid Tarvo app connection; reopen the app"));
    api["server"] = account.bridge;
    testkit::writeFile(appFolder() / "client-api.json", api.dump());
  }
  // The app is gone and its bridge with it.
  auto down = tarvo({"printers"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("tarvo: The app's bridge for the command line is not answering"))
      << down.err;
  // config.json is still there and still tells of an account, so without the bridge's file the
  // advice is to open the app, not to sign in.
  fs::remove(appFolder() / "client-api.json");
  EXPECT_EQ(tarvo({"printers"}).err,
            errLine("open the signed-in Tarvo app to use its account from the command line"));

  // Broken files.
  testkit::writeFile(appFolder() / "config.json", "{\"server\": ");
  EXPECT_EQ(tarvo({"printers"}).err, errLine("invalid Tarvo app configuration"));
  // The file parses, but a token with this prefix is not used as it stands: the command asks for a
  // connection and does not report a 401 from the server.
  testkit::writeFile(appFolder() / "config.json", json{{"server", serve->url()}, {"token", "encrypted:" + app}}.dump());
  EXPECT_EQ(tarvo({"printers"}).err, errLine("connect the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN"));

  // The server is gone.
  testkit::writeFile(appFolder() / "config.json", json{{"server", serve->url()}, {"token", app}}.dump());
  // A config.json that other users can read is refused for its mode before any call. Owner-only
  // rights make sure that the stopped server is what this command fails on.
  fs::permissions(appFolder() / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  const std::string url = serve->url();
  serve->stop();
  auto gone = tarvo({"printers"});
  EXPECT_EQ(gone.status, 1);
  // Only the start is compared, because more may follow when the server came from the app's
  // configuration. With TARVO_SERVER, below, the whole line is compared and nothing may follow.
  EXPECT_TRUE(gone.err.starts_with("tarvo: The tarvo server at 127.0.0.1:" +
                                   std::to_string(serve->port()) + " cannot be reached (connection refused)"))
      << gone.err;
  // A server named by TARVO_SERVER is a tarvo server of its own too, and the app's
  // account has nothing to do with it.
  auto goneEnv = tarvo({"printers"}, {{"TARVO_SERVER", url}, {"TARVO_TOKEN", app}});
  EXPECT_EQ(goneEnv.err, errLine("The tarvo server at 127.0.0.1:" + std::to_string(serve->port()) +
                                 " cannot be reached (connection refused)"));
}

// A command that looks something up says why it could not, when nothing answered it,
// rather than that what it looked for does not exist: the token's refusal, then the
// server out of reach, as tarvo printers says them.
TEST_F(Shell, WithoutAnAnswerALookupSaysWhyNotThatNothingMatches) {
  // Eight characters, the length of id that tarvo itself prints, are enough to name a print.
  const std::string job = running.substr(0, 8);
  // The control for all that follows: with a good token and a running server this id is found, so
  // the failures below cannot come from a wrong id.
  auto found = tarvo({"job", job}, {{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}});
  ASSERT_EQ(found.status, 0) << found.err;
  // A part file goes to the server's byte route, not a procedure, and says the same.
  const std::string part = (dir / "corner bracket 40.stl").string();
  // The file has to exist and hold something, since an empty one is refused before anything is
  // sent. It has no facets, so an answering server would complain of the mesh; seeing the
  // connection's error shows that the command did not get that far.
  testkit::writeFile(part, "solid c\nendsolid c\n");
  const std::vector<std::vector<std::string>> lines = {
      {"printers"}, {"job", job}, {"cancel", job}, {"fail", job, "--retry"}, {"queue", "move", job, "--first"},
      {"colors"},   {"colors", "PLA", "Matte"}, {"bed", "new", part}};
  // Runs every command in lines with the same environment and expects the same sentence from each,
  // whether it looks up a print, a colour or sends a file. Nothing may appear on stdout, where a
  // script would take it for an answer.
  auto each = [&](const std::map<std::string, std::string>& env, const std::string& err) {
    for (const auto& words : lines) {
      auto r = tarvo(words, env);
      EXPECT_EQ(r.status, 1) << words[0];
      EXPECT_EQ(r.out, "") << words[0];
      EXPECT_EQ(r.err, err) << fmt::format("{}", fmt::join(words, " "));
    }
  };
  each({{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", "not-a-token"}},
       errLine("The tarvo server refused this computer's token (401): that token is not valid"));
  // The refusal round above needs a running server, so stopping it comes last. The address is
  // taken before the stop.
  const std::string url = serve->url();
  serve->stop();
  each({{"TARVO_SERVER", url}, {"TARVO_TOKEN", app}},
       errLine("The tarvo server at 127.0.0.1:" + std::to_string(serve->port()) +
               " cannot be reached (connection refused)"));
}

// What a person gave that the store, or a library under the shell, would refuse in
// its own words is refused in the system's: what was wrong, and what to do. Nothing
// is changed.
TEST_F(Shell, WhatWasWrongWithWhatWasGivenIsSaidInTheSystemsWords) {
  // Must not exist, now or later: several cases name it, and the end of the test checks that no
  // failed command created it.
  const std::string nowhere = (dir / "new folder").string();
  const std::string broken = (dir / "broken.json").string(), part = (dir / "empty.stl").string();
  testkit::writeFile(dir / "kit.json", "{}");
  // The error's column is counted from 1: the brace is 1, "server" in its quotes takes 2 to 9, the
  // colon is 10, the blank 11, and the unquoted h of http stands at 12, where the JSON goes wrong.
  testkit::writeFile(broken, "{\"server\": http://127.0.0.1:7850}\n");
  testkit::writeFile(part, "");
  const std::string flat = (dir / "flat.stl").string();
  // A text STL with a beginning and an end but no facets. It is not empty, so it passes the check
  // that stops empty.stl and is refused for its mesh instead.
  testkit::writeFile(flat, "solid c\nendsolid c\n");
  const std::map<std::string, std::string> viaEnv{{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}};
  // err is the sentence without the "tarvo: " prefix and the newline, which errLine adds in the
  // loop. An empty env means that the command runs without any server set, so its complaint has to
  // come from the words and files alone.
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"changer", "import", (dir / "kit.json").string(), "--kind", "k1"}, viaEnv, "no kind \"k1\": tarvo changer kinds"},
      {{"changer", "import", broken}, viaEnv,
       "broken.json is not JSON: it goes wrong at line 1, column 12"},
      {{"changer", "import", nowhere}, viaEnv, "there is no file " + nowhere},
      {{"changer", "import", part}, viaEnv,
       part + " is empty: a kit's preset is the .json, .bbscfg or .zip file Bambu Studio exports"},
      {{"agent", "-config", broken}, {}, "agent: " + broken + " is not JSON: it goes wrong at line 1, column 12"},
      {{"agent", "-config", nowhere}, {}, "agent: there is no file " + nowhere},
      {{"check-colors", "-data", nowhere}, {}, "there is no folder " + nowhere + ": give -data a tarvo server's folder"},
      {{"check-colors", "-data", part}, {}, part + " is a file, not a folder: give -data a folder"},
      {{"serve", "-data", part, "-listen", "127.0.0.1:0"}, {}, part + " is a file, not a folder: give -data a folder"},
      {{"serve", "-data", (dir / "served").string(), "-blobs", part, "-listen", "127.0.0.1:0"}, {},
       part + " is a file, not a folder: give -blobs a folder"},
      {{"host", "-data", part + "/tarvo"}, {},
       part + " is a file, so there is no folder " + part + "/tarvo: give -data a folder"},
      {{"printers"}, {{"TARVO_SERVER", "not a url"}, {"TARVO_TOKEN", app}},
       "TARVO_SERVER is \"not a url\", which is no server's address: set it to the server's http:// or https:// "
       "address, such as http://127.0.0.1:7850"},
      {{"printers"}, {{"TARVO_SERVER", "127.0.0.1:7850"}, {"TARVO_TOKEN", app}},
       "TARVO_SERVER is \"127.0.0.1:7850\", which is no server's address: set it to the server's http:// or https:// "
       "address, such as http://127.0.0.1:7850"},
      // A tarvo out of reach is said as every command says it, and an address that names
      // no host and port is not made into one.
      {{"join", "127.0.0.1:1", "123456"}, {},
       "The tarvo server at 127.0.0.1:1 cannot be reached (connection refused)"},
      {{"join", "http://[::1", "123456"}, {},
       "\"http://[::1\" is not a tarvo's address: give its host, host:port or http://host:port"},
      {{"join", "127.0.0.1:99999", "123456"}, {},
       "\"127.0.0.1:99999\" is not a tarvo's address: give its host, host:port or http://host:port"},
      // A part file that holds nothing is not sent; one that holds no mesh is said so
      // without the reader's package word.
      {{"bed", "new", part}, viaEnv, part + " is empty: a part's file holds its mesh"},
      {{"bed", "new", flat}, viaEnv, "the part's mesh does not read: no facets"},
  };
  for (const auto& c : cases) {
    auto r = tarvo(c.words, c.env);
    const std::string line = fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, errLine(c.err)) << line;
  }
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_FALSE(fs::exists(appFolder() / "config.json")) << "a join that failed kept something";
  auto kinds = tarvo({"changer", "kinds", "--json"}, viaEnv);
  // k1 was the kind named by the refused import; its absence shows that the refusal did not create
  // it.
  EXPECT_EQ(kinds.out.find("k1"), std::string::npos) << kinds.out;
}

// Compares the program's JSON with what another protobuf implementation writes for the same binary
// messages. printed and answers are filled side by side and must stay in the same order:
// printed[i] is our text for the message in answers[i].
TEST_F(Shell, JsonIsTheCanonicalJsonOfTheAnswerByteForByte) {
  TARVO_NEED_PEER();
  secrets = {app, "bridge-secret-1"};
  const fs::path calls = dir / "calls";
  appstandin::App account(appFolder(), {.server = serve->url(),
                                        .token = app,
                                        .account = true,
                                        .bridgeToken = "bridge-secret-1",
                                        .record = calls});
  // Two commands through the bridge, which keeps the binary answers it passed on.
  std::vector<std::string> printed;
  for (const auto& words : {std::vector<std::string>{"printers", "--json"}, {"printers", "find", "--json"}}) {
    auto r = tarvo(words);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    // Drops the newline that ends the output, since the other implementation's texts are compared
    // without one.
    printed.push_back(r.out.substr(0, r.out.size() - 1));
  }
  std::vector<std::pair<std::string, std::string>> answers;
  // The bridge numbers its records by call, starting at 0001. The two commands above must
  // therefore be the first through it, in this order, for each file to be paired with the right
  // message type.
  for (const auto& [file, type] : {std::pair{"0001.json", "tarvo.v1.ListPrintersResponse"},
                                   {"0002.json", "tarvo.v1.FindPrintersResponse"}}) {
    json call = json::parse(testkit::readFile(calls / file));
    ASSERT_EQ(call["status"], 200) << call;
    // The record keeps the answer's bytes as base64. Decoding gives the very message the command
    // printed, so a list that changes between two calls cannot spoil the comparison.
    answers.emplace_back(type, *base::base64Decode(call["body"].get<std::string>()));
  }

  // And the show of a client in this process: a bed list and a bed in full, with their
  // items, estimates, doubles and enums.
  auto c = client();
  char* buf = nullptr;
  size_t len = 0;
  c->out = open_memstream(&buf, &len);
  c->json = true;
  const auto ctx = base::Context::background();
  v1::ListBedsRequest some;
  some.set_limit(5);
  auto list = cli::call(ctx, c->bedSvc, &BedServiceClient::ListBeds, some);
  ASSERT_TRUE(list) << list.error().text();
  v1::GetBedRequest one;
  one.set_id(sliced[0]);
  auto full = cli::call(ctx, c->bedSvc, &BedServiceClient::GetBed, one);
  ASSERT_TRUE(full) << full.error().text();
  // Without a summary the bed would bring no estimate into the comparison. Seed::bed gave this one
  // 1800 seconds and 12.5 grams, so a double with a fraction is covered.
  ASSERT_TRUE(full->bed().has_summary());
  // Names holding what JSON writers escape differently: "<", ">", "&", U+2028, a tab,
  // an escape character and a character beyond the first plane.
  v1::ListPrintersResponse names;
  names.add_printers()->set_name("<b>bench & co</b>\u2028\tx\x1b[0m \u00e4\U0001F600");
  names.mutable_printers(0)->mutable_current()->set_name("a < b > c");
  for (const google::protobuf::Message* m : std::vector<const google::protobuf::Message*>{&*list, &*full, &names}) {
    ASSERT_TRUE(c->show(*m, [] {}));
    // open_memstream sets buf and len only when the stream is flushed or closed; read before this,
    // they would not hold the text yet.
    std::fflush(c->out);
    printed.push_back(std::string(buf, len).substr(0, len - 1));
    // The stream is closed before its buffer is freed, because it may write to the buffer until
    // then. A new stream for each message makes every text start at the beginning of a buffer.
    std::fclose(c->out);
    std::free(buf);
    c->out = open_memstream(&buf, &len);
    answers.emplace_back(m->GetDescriptor()->full_name(), *wire::encode(*m));
  }
  // The loop opens one stream more than it uses; this closes and frees that last one.
  std::fclose(c->out);
  std::free(buf);

  auto theirs = testkit::peerJson(dir.path(), answers);
  // Must hold before the loop indexes both lists: a peer that stopped early gives fewer texts.
  ASSERT_EQ(theirs.size(), printed.size());
  for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i], theirs[i]) << answers[i].first;
}

// Another person's names must not drive this person's terminal: text output shows
// their control characters escaped; --json is JSON, escaped as JSON escapes.
TEST_F(Shell, NamesShowTheirControlCharactersVisibly) {
  const std::map<std::string, std::string> env{{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}};
  auto made = tarvo({"folder", "new", "\x1b[31mRED\x1b[0m"}, env);
  ASSERT_EQ(made.status, 0) << made.err;
  // In this raw string the two backslashes match one printed backslash, so the pattern wants the
  // four visible characters \x1b and not the escape byte itself.
  EXPECT_TRUE(RE2::FullMatch(made.out, R"(Made folder \\x1b\[31mRED\\x1b\[0m \([0-9a-f]{8}\) in the top\.\n)"))
      << made.out;
  // The new name goes to the server directly and is accepted as it is. The escaping therefore has
  // to happen where the client prints a name, which is what the commands below check.
  auto [renamed, body] = testkit::jsonCall(serve->url(), app, "/tarvo.v1.PrinterService/RenamePrinter",
                                           {{"printerId", "01P00A000000001"}, {"name", "\x1b]0;owned\x07\u009b2J"}});
  ASSERT_EQ(renamed, 200) << body;
  for (const auto& words : {std::vector<std::string>{"folders"}, {"printers"}, {"filaments"}}) {
    auto r = tarvo(words, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // The cast is needed because char may be signed: bytes of UTF-8 letters, 0x80 and above, would
    // then be negative and fail the comparison.
    for (char c : r.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << words[0] << ": " << r.out;
    // U+009B is a control character too, but in UTF-8 it is the two bytes C2 9B, both above 0x20,
    // so the loop over bytes does not notice it.
    EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
  }
  EXPECT_NE(tarvo({"folders"}, env).out.find("\\x1b[31mRED\\x1b[0m"), std::string::npos);
  EXPECT_NE(tarvo({"printers"}, env).out.find("\\x1b]0;owned\\x07\\u009b2J"), std::string::npos);
  // An error naming one is escaped too.
  auto err = tarvo({"stop", "\x1b[2J"}, env);
  EXPECT_EQ(err.status, 1);
  EXPECT_EQ(err.err.find('\x1b'), std::string::npos) << err.err;
  // Parsing undoes JSON's own escaping. The name must come back exactly as it was given, control
  // characters included, so a script loses nothing.
  auto listed = json::parse(tarvo({"printers", "--json"}, env).out);
  bool found = false;
  for (const auto& p : listed["printers"]) found = found || p.value("name", "") == "\x1b]0;owned\x07\u009b2J";
  EXPECT_TRUE(found) << listed;
}

// A file whose token tarvo sends is read only when it is a regular file of this user's
// that no one else may read or change, in a folder no one else may change; anything
// else is refused by name, and the token goes nowhere.
TEST_F(Shell, TheAppsTokenIsReadOnlyFromAFileOfThisUsersAlone) {
  secrets = {app};
  // A server that counts what reaches it.
  std::atomic<int> calls{0};
  // Answers 404 to everything, which is enough to count requests. The handler holds calls by
  // reference, so the counter is declared first and outlives the server.
  auto counter = http::Server::listen("127.0.0.1:0", [&](http::Request&, http::ResponseWriter& w) {
    ++calls;
    w.writeHeader(404);
  });
  ASSERT_TRUE(counter) << counter.error().text();
  const std::string url = "http://" + (*counter)->address();
  const fs::path folder = appFolder(), config = folder / "config.json";
  // A configuration that would work: real token, reachable address. Each case spoils one thing
  // about the file or its folder, so the refusal can have no other cause.
  const std::string kept = json{{"server", url}, {"token", app}}.dump();
  // Starts each case from nothing, so that a link, pipe or folder left in the file's place by the
  // last one is gone. The modes are set after the file is written, which makes them exact whatever
  // the umask is.
  auto fresh = [&](mode_t fileMode, mode_t folderMode) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    testkit::writeFile(config, kept);
    ::chmod(config.c_str(), fileMode);
    ::chmod(folder.c_str(), folderMode);
  };
  const std::string f = config.string(), d = folder.string();
  // make puts the folder into the state under test and err is what the command must say of it,
  // without the prefix. Cases marked root are passed over when the test runs as another user.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
    bool root = false;  // only root may give a file away
  };
  const Case cases[] = {
      {"0644", [&] { fresh(0644, 0700); },
       f + " can be read or changed by other users (mode 0644), and it holds the token tarvo sends: chmod 600 " + f},
      {"0666", [&] { fresh(0666, 0700); },
       f + " can be read or changed by other users (mode 0666), and it holds the token tarvo sends: chmod 600 " + f},
      {"a folder of 0777", [&] { fresh(0600, 0777); },
       d + " can be changed by other users (mode 0777), who could put another server and token in it: chmod 700 " + d},
      {"another user's", [&] {
         fresh(0600, 0700);
         // ASSERT_EQ in a lambda leaves only the lambda. If the change of owner fails, the failure
         // is recorded and the loop still runs the command.
         ASSERT_EQ(::chown(config.c_str(), 4321, 4321), 0);
       },
       f + " belongs to another user (uid 4321), and tarvo would send its token: make it yours (chown), or move it "
           "away and sign in to the Tarvo app again",
       true},
      {"a link", [&] {
         fresh(0600, 0700);
         // The link leads to a file with the right owner, mode and content in the same folder, so
         // being a link is the only thing wrong.
         fs::rename(config, folder / "planted.json");
         fs::create_symlink(folder / "planted.json", config);
       },
       f + " is a symbolic link, and tarvo reads the token only from a file itself: put the file in the link's place"},
      {"a named pipe", [&] {
         fresh(0600, 0700);
         fs::remove(config);
         // Opening a pipe for reading normally waits until someone writes to it, and nobody does
         // here. The command has to find out what the path is before it reads, or it would hang.
         ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
       },
       f + " is a named pipe (FIFO), not the Tarvo app's configuration: move it away, then sign in to the Tarvo app"},
      {"a folder", [&] {
         fresh(0600, 0700);
         fs::remove(config);
         fs::create_directory(config);
       },
       f + " is a folder, not the Tarvo app's configuration: move it away, then sign in to the Tarvo app"},
      {"over 1 MiB", [&] {
         fresh(0600, 0700);
         // 1 << 20 is 1,048,576 blanks, and the JSON in front takes the file just over 1 MiB.
         // Blanks after the object are valid JSON, so the size alone is at fault.
         testkit::writeFile(config, kept + std::string(1 << 20, ' '));
       },
       f + " is larger than 1 MiB, too large for the Tarvo app's configuration: move it away, then sign in to the "
           "Tarvo app"},
  };
  for (const auto& c : cases) {
    if (c.root && ::geteuid() != 0) continue;
    c.make();
    auto r = tarvo({"printers"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, errLine(c.err)) << c.name;
  }
  EXPECT_EQ(calls.load(), 0) << "the token was sent";
  fresh(0600, 0700);
  EXPECT_EQ(tarvo({"printers"}).status, 1);  // the counter answers no list, but it was asked
  // The same file with the right modes does reach the server, once. This gives the zero above its
  // meaning: the counter works and the address is right.
  EXPECT_EQ(calls.load(), 1);
  (*counter)->shutdown();
}

TEST_F(Shell, ResolversFindByThePartsRules) {
  auto c = client();
  const auto ctx = base::Context::background();
  // Gives the id found or the error's text as one string, so that a single comparison covers both
  // and a failure shows which came back. The lambdas for printers and prints below do the same.
  auto part = [&](std::string_view text) {
    auto e = cli::findPart(*c, ctx, text);
    return e ? e->id() : "error: " + e.error().text();
  };
  EXPECT_EQ(part("GEAR"), "e1");
  EXPECT_EQ(part("gear.stl"), "e1");
  EXPECT_EQ(part("gear.v2"), "0d0000000001");  // only the last extension comes off
  EXPECT_EQ(part("beef"), "beef00000001");     // an id's start wins over a whole name
  // With its extension the text starts no id any more, so the whole name decides, in any case of
  // letters. Compare the line above, where the bare word found the other part by its id.
  EXPECT_EQ(part("beef.STL"), "0c0000000001");
  // Not a whole name but a piece that only one part has. The next text fits two parts, and then
  // the error lists both with the first eight characters of their ids.
  EXPECT_EQ(part("bracket-l"), "0f0000000001");
  EXPECT_EQ(part("brackets/"),
            "error: \"brackets/\" could be: Parts/brackets/bracket-long.stl (0f000000), Parts/brackets/bracket.stl "
            "(0e000000)");
  EXPECT_EQ(part(""), "error: the part's name is empty: tarvo parts lists them");
  EXPECT_EQ(part(" "), "error: the part's name is empty: tarvo parts lists them");
  auto none = cli::findPart(*c, ctx, "Sprocket");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no part matches \"Sprocket\"");
  // The error keeps its type and the text searched for, so that a caller can tell "nothing
  // matches" from a failed call without reading the sentence.
  ASSERT_NE(base::as<cli::NoPart>(none.error()), nullptr);
  EXPECT_EQ(base::as<cli::NoPart>(none.error())->text, "Sprocket");

  auto printer = [&](std::string_view text) {
    auto p = cli::findPrinter(*c, ctx, text);
    return p ? p->name() : "error: " + p.error().text();
  };
  EXPECT_EQ(printer("BIRD"), "bird");
  EXPECT_EQ(printer("01S00C000000003"), "tall one");
  // Names match in any case, serial numbers only as written.
  EXPECT_EQ(printer("01s00c000000003"), "error: no printer \"01s00c000000003\"");
  // printerByID wants the whole serial: this one has 14 of the 15 characters and finds nothing,
  // although two printers start with it.
  EXPECT_EQ(cli::printerByID(*c, ctx, "01P00A00000000").error().text(), "no printer \"01P00A00000000\"");

  auto target = [&](std::vector<std::string> words) { return cli::target(*c, ctx, cli::parse(words)); };
  // The flag may be repeated and may hold a list. Blanks around a name are dropped, and so is the
  // empty entry after the last comma, so "B-2, bird," and "tall one" make three printers and not
  // four.
  auto three = target({"--printer", "B-2, bird,", "--printer", "tall one"});
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(std::vector<std::string>((*three)->printer_ids().begin(), (*three)->printer_ids().end()),
            (std::vector<std::string>{"01P00A000000001", "01P00A000000002", "01S00C000000003"}));
  // The three printers are two X1Cs and a P1S, so there is no one model and the answer is empty.
  // The next line names only the two X1Cs and gets their model.
  EXPECT_EQ(*cli::targetModel(*c, ctx, *three), "");
  EXPECT_EQ(*cli::targetModel(*c, ctx, *target({"--printer", "b-2,BIRD"})), "X1C");
  // A --model with nothing after the equals sign counts as not given, so it does not clash with
  // --any the way a named printer does below.
  EXPECT_TRUE((*target({"--any", "--model="}))->any());
  EXPECT_EQ(*cli::targetModel(*c, ctx, *target({"--model", "P1S"})), "P1S");
  // Two levels: the star opens the successful result, and the target inside it is empty because
  // the words name none. That is not an error.
  EXPECT_FALSE(*target({"--json"}));
  EXPECT_EQ(target({"--any", "--printer", "bird"}).error().text(),
            "--any is any printer: leave out --printer and --model, or leave out --any");
  EXPECT_EQ(target({"--printer", "bird", "--model", "X1C"}).error().text(),
            "--printer names printers and --model a model: give one of them");
  EXPECT_EQ(target({"--printer", "bird,crow"}).error().text(), "no printer \"crow\"");

  // Beds: a whole id, a start shared by several, and one nothing starts.
  std::map<char, std::vector<std::string>> byFirst;
  auto all = cli::call(ctx, c->bedSvc, &BedServiceClient::ListBeds, v1::ListBedsRequest{});
  ASSERT_TRUE(all) << all.error().text();
  for (const auto& b : all->beds()) byFirst[b.id()[0]].push_back(b.id());
  // On a tie the first group wins, which is fine, since the test needs only one character shared
  // by enough beds.
  auto most = std::max_element(byFirst.begin(), byFirst.end(),
                               [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  // If an id starts with one of 16 hex digits, 96 beds could be spread six to a digit, and the
  // 97th makes a seventh somewhere. Seven are more than the five the message names, so the "..."
  // has to appear.
  ASSERT_GE(most->second.size(), 7u);
  std::vector<std::string> five;
  // The message names the first five in the order ListBeds gives them, each cut to eight
  // characters, while the count in front covers the whole group.
  for (size_t i = 0; i < 5; ++i) five.push_back(most->second[i].substr(0, 8));
  auto several = cli::findBed(*c, ctx, std::string(1, most->first));
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().text(), fmt::format("{} beds start \"{}\" ({}, ...): say more of the id",
                                                most->second.size(), most->first, fmt::join(five, ", ")));
  EXPECT_EQ(cli::findBed(*c, ctx, beds[3])->title(), "Bed 3");
  EXPECT_EQ(cli::findBed(*c, ctx, beds[3].substr(0, 11))->id(), beds[3]);
  EXPECT_EQ(cli::findBed(*c, ctx, "zz").error().text(), "no bed starts \"zz\": tarvo beds lists them");

  // Prints: the queue's (one waits, one was taken off) and the history's (two run).
  v1::EnqueueRequest q;
  q.add_bed_ids(sliced[0]);
  q.add_bed_ids(sliced[1]);
  q.set_count(1);
  auto queued = cli::call(ctx, c->queueSvc, &QueueServiceClient::Enqueue, q);
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_EQ(queued->jobs_size(), 2);
  // The first print is taken off before it starts and the second is left waiting, which gives the
  // lookups below a print in each state.
  const std::string waiting = queued->jobs(1).id(), canceled = queued->jobs(0).id();
  v1::CancelJobRequest cancel;
  cancel.set_job_id(canceled);
  ASSERT_TRUE(cli::call(ctx, c->queueSvc, &QueueServiceClient::CancelJob, cancel));
  auto job = [&](std::string_view text) {
    auto j = cli::findJob(*c, ctx, text);
    return j ? j->id() : "error: " + j.error().text();
  };
  EXPECT_EQ(job(waiting.substr(0, 5)), waiting);
  EXPECT_EQ(job(running.substr(0, 5)), running);
  EXPECT_EQ(job(external), external);
  // One taken off before it started is in neither list: its id finds it, and so
  // does the start of it.
  EXPECT_EQ(job(canceled), canceled);
  EXPECT_EQ(job(canceled.substr(0, 8)), canceled);
  EXPECT_EQ(job(canceled.substr(0, 5)), canceled);
  EXPECT_EQ(job("zzzz"), "error: no print starts \"zzzz\": tarvo queue and tarvo history list them");
  // Several that start alike are named, so that one can be told.
  const std::string alike = job("");
  // An empty text is a start of every id, so it matches several prints. The number is left open in
  // the pattern, and the next line checks that each is named by eight characters of its id and its
  // title.
  EXPECT_TRUE(RE2::FullMatch(alike, R"(error: [0-9]+ prints start "" \(.+\): say more of the id)")) << alike;
  EXPECT_NE(alike.find(running.substr(0, 8) + " Sliced 2"), std::string::npos) << alike;

  // Where the queued beds stand, as every bed line says it.
  auto bed = cli::findBed(*c, ctx, queued->jobs(1).bed_id());
  ASSERT_TRUE(bed);
  // First in line: the print queued before it was canceled, and the one already running on B-2
  // does not count as waiting.
  EXPECT_EQ(cli::standingWord(*c, ctx, *bed), "queued #1");
  EXPECT_EQ(cli::standingWord(*c, ctx, *cli::findBed(*c, ctx, sliced[2])), "printing on B-2");
  EXPECT_TRUE(cli::bedLine(*c, ctx, *bed).starts_with(bed->id().substr(0, 8) + "  Sliced ")) << cli::bedLine(*c, ctx, *bed);
  // Seed::bed's summary shown short: 1800 seconds are 30 minutes, and 12.5 grams appear as 12. A
  // line that ends with the bed still being sliced is accepted as well.
  EXPECT_TRUE(cli::bedLine(*c, ctx, *bed).ends_with("30 min, 12 g") || cli::bedLine(*c, ctx, *bed).ends_with("slicing"))
      << cli::bedLine(*c, ctx, *bed);
}

TEST_F(Shell, EveryCallCarriesTheTokenAndWhoAddsAsTheServerRecordsIt) {
  const auto ctx = base::Context::background();
  // Makes a bed with a client that finds its settings in the given environment, and returns the
  // name the server stored for whoever added it. Env must live through the call, and it puts the
  // test's variables back before the next one.
  auto made = [&](const std::map<std::string, std::string>& env) {
    Env e(env);
    auto c = cli::dial();
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return std::string("no client");
    v1::CreateBedRequest req;
    req.set_name("made by");
    auto bed = cli::call(ctx, (*c)->bedSvc, &BedServiceClient::CreateBed, req);
    EXPECT_TRUE(bed) << bed.error().text();
    return bed ? bed->bed().added_by() : "no bed";
  };
  const std::map<std::string, std::string> base{{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}};
  auto with = [&](std::map<std::string, std::string> more) {
    // insert does not replace keys already there, so what the caller gives wins over the base.
    more.insert(base.begin(), base.end());
    return more;
  };
  // Without the header the server records the token's name.
  EXPECT_EQ(made(base), "ann");
  // Runs of blanks and tabs become one blank and the ends are trimmed before the name is sent.
  EXPECT_EQ(made(with({{"TARVO_BY", "  Ann\tat   the bench "}})), "Ann at the bench");
  // Blanks and a control character leave nothing of a name, so TARVO_BY counts as not given and
  // the next sign, the GitHub variable, decides.
  EXPECT_EQ(made(with({{"TARVO_BY", " \t\x01 "}, {"GITHUB_ACTIONS", "true"}})), "GitHub Actions");
  EXPECT_EQ(made(with({{"CODEX_SANDBOX", "1"}})), "agent");
  EXPECT_EQ(made(with({{"CLAUDECODE", "1"}})), "agent");

  // Through the app's bridge the headers reach the server the same way.
  appstandin::App account(appFolder(), {.server = serve->url(),
                                        .token = app,
                                        .account = true,
                                        .bridgeToken = "bridge-secret-1",
                                        .record = dir / "calls"});
  // No TARVO_SERVER here: with HOME alone, the client takes its way from the app's folder and goes
  // through the bridge, whose first record then shows the header.
  EXPECT_EQ(made({{"HOME", home().string()}, {"TARVO_BY", "Bea"}}), "Bea");
  json call = json::parse(testkit::readFile(dir / "calls" / "0001.json"));
  EXPECT_EQ(call["headers"].value("Tarvo-By", ""), "Bea") << call;
}

TEST_F(Shell, APartFileIsSentOnceAndNamedWhole) {
  appstandin::App account(appFolder(), {.server = serve->url(),
                                        .token = app,
                                        .device = "bench pc",
                                        .account = true,
                                        .bridgeToken = "bridge-secret-1",
                                        .record = dir / "calls"});
  Env e({{"HOME", home().string()}});
  auto c = cli::dial();
  ASSERT_TRUE(c) << c.error().text();
  const auto ctx = base::Context::background();
  const std::string bytes = "solid a\nendsolid a\n";
  testkit::writeFile(dir / "my part & co.STL", bytes);
  const std::string sha = base::sha256Hex(bytes);

  auto first = cli::sendFile(**c, ctx, (dir / "my part & co.STL").string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name(), "my part & co.STL");
  EXPECT_EQ(first->sha256(), sha);
  EXPECT_EQ(first->size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(first->path(), (dir / "my part & co.STL").string());
  // The device comes from the app's configuration, not from this computer's name.
  EXPECT_EQ(first->device(), "bench pc");
  // A link to the file is sent as the file.
  fs::create_symlink(dir / "my part & co.STL", dir / "link.stl");
  auto second = cli::sendFile(**c, ctx, (dir / "link.stl").string());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->sha256(), sha);

  std::vector<std::string> seen;
  // Reads the records in call order, starting at 0001, and stops at the first number that has no
  // file.
  for (int i = 1; fs::exists(dir / "calls" / fmt::format("{:04}.json", i)); ++i) {
    json call = json::parse(testkit::readFile(dir / "calls" / fmt::format("{:04}.json", i)));
    seen.push_back(fmt::format("{} {}", call["status"].get<int>(), call["path"].get<std::string>()));
  }
  // The client first asks for the content by its hash. For the first file that gives 404, so the
  // bytes are uploaded; for the link the hash is known, 200 comes back and nothing is sent again.
  // In the query a blank becomes + and & becomes %26, or the name would end at the &.
  EXPECT_EQ(seen, (std::vector<std::string>{"404 /blobs/" + sha, "201 /blobs/" + sha + "?kind=part&name=my+part+%26+co.STL",
                                            "200 /blobs/" + sha}));

  // This file does not exist, yet the answer is about its kind: the name alone is enough to refuse
  // it, before anything is opened. The .stl below passes that check and fails on opening.
  auto sliced = cli::sendFile(**c, ctx, (dir / "plate.gcode.3mf").string());
  ASSERT_FALSE(sliced);
  EXPECT_TRUE(sliced.error().text().starts_with("plate.gcode.3mf is a sliced file")) << sliced.error().text();
  auto missing = cli::sendFile(**c, ctx, (dir / "missing.stl").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();
}

// ---- No server at all: links, and handing them to the app ----

TEST(ShellLinks, LinkPrintsAndOpenHandsEachFormToTheApp) {
  testkit::TempDir dir;
  const fs::path got = dir / "opened";
  // Plays the app: it adds the link it was opened with as one line to the file got, so the test
  // can read later what was handed over and in which order.
  testkit::writeFile(dir / "open.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + got.string() + "'\n");
  fs::permissions(dir / "open.sh", fs::perms::owner_all);
  testkit::writeFile(dir / "data/applications/tarvo-test.desktop",
                     "[Desktop Entry]\nType=Application\nName=Tarvo stand-in\nExec=" + (dir / "open.sh").string() +
                         " %u\nMimeType=x-scheme-handler/tarvo;\nNoDisplay=true\n");
  // Makes the script's desktop entry the default for tarvo: links. Both files lie in folders that
  // only this test's XDG variables point to, so the desktop settings of whoever runs the test stay
  // as they are.
  testkit::writeFile(dir / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/tarvo=tarvo-test.desktop\n");
  testkit::ProcessOptions o;
  // XDG_DATA_DIRS names a folder that does not exist, so a tarvo app installed on the computer is
  // not found. BROWSER is a program that just fails, so falling back to a browser opens nothing.
  o.env = {{"HOME", dir.path().string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"XDG_CONFIG_HOME", (dir / "config").string()},
           {"XDG_DATA_DIRS", (dir / "none").string()},
           {"DISPLAY", ":99"},
           {"BROWSER", "/bin/false"}};
  o.unset = {"TARVO_SERVER", "TARVO_TOKEN"};
  auto run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), testkit::tarvoBin());
    return testkit::runProcess(words, o);
  };
  const std::string doc = "0123456789abcdef01234567", el = "fedcba9876543210fedcba98";
  const std::string address = "https://cad.onshape.com/documents/" + doc + "/w/" + doc + "/e/" + el + "?x=1";
  // The three kinds of text a person may give: a uid, which is put in lower case; an Onshape
  // address, whose own query x=1 is dropped and whose part comes from the flag; and a tarvo link,
  // which passes unchanged.
  const std::vector<std::pair<std::vector<std::string>, std::string>> forms = {
      {{"G4291Y"}, "tarvo://uid/g4291y"},
      {{address, "--part", "JHD"}, "tarvo://onshape/documents/" + doc + "/w/" + doc + "/e/" + el + "?part=JHD"},
      {{"tarvo://bed/0a1b2c3d4e5f"}, "tarvo://bed/0a1b2c3d4e5f"},
  };
  std::string opened;
  for (const auto& [words, link] : forms) {
    auto words2 = words;
    words2.insert(words2.begin(), "link");
    auto printed = run(words2);
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, link + "\n");
    // run() takes its words by value and puts the program's path into its own copy, so the first
    // word here is still the subcommand.
    words2[0] = "open";
    auto handed = run(words2);
    EXPECT_EQ(handed.status, 0) << handed.err;
    EXPECT_EQ(handed.out, "");
    opened += link + "\n";
  }
  // Each link once and in the order given. The runs of "link" left no line here, so printing a
  // link does not open it.
  EXPECT_EQ(testkit::readFile(got), opened);

  EXPECT_EQ(run({"link"}).err, "tarvo: say which what to show (an Onshape address, a tarvo link or a uid)\n");
  EXPECT_EQ(run({"open", "not a uid"}).err, "tarvo: not an Onshape address, a tarvo link or a uid: \"not a uid\"\n");
  // No app registered for tarvo:// links: that is said, not the opener's words, and
  // the link is printed to be opened elsewhere.
  fs::remove(dir / "config/mimeapps.list");
  // Both have to go: the list names the default, and the desktop entry itself declares that it
  // takes these links.
  fs::remove(dir / "data/applications/tarvo-test.desktop");
  auto unopened = run({"open", "g4291y"});
  EXPECT_EQ(unopened.status, 1);
  EXPECT_EQ(unopened.out, "tarvo://uid/g4291y\n");
  EXPECT_EQ(unopened.err,
            "tarvo: nothing on this computer opens tarvo:// links, so tarvo://uid/g4291y was not opened: install the "
            "tarvo app here, or open the link where it is installed\n");
}


// ---- Finding and joining a real tarvo host, in network namespaces of the test's own ----

// A network of its own with only its loopback up: its port 7850 is free whatever else runs.
class Netns {
 public:
  // The process id keeps test runs at the same time apart, and the counter keeps the namespaces of
  // one run apart. ok is true only if the namespace was made and its loopback is up.
  Netns() {
    name = fmt::format("tvsh{}{}", ::getpid(), counter()++);
    ok = sh("ip netns add " + name + " && ip -n " + name + " link set lo up") == 0;
  }
  ~Netns() {
    if (ok) sh("ip netns del " + name + " 2>/dev/null");
  }
  std::string name;
  bool ok = false;

 private:
  static int& counter() {
    // One count for all objects in the process; the first namespace gets 0 and the second 1.
    static int n = 0;
    return n;
  }
  static int sh(const std::string& cmd) { return testkit::runProcess({"/bin/sh", "-c", cmd}).status; }
};

// Follows one computer from finding nobody, through finding a host, making a code and joining with
// it, to using what the join kept. The steps depend on each other: a code works once, so the
// second join needs the one made in between, and that is asked for through the connection the
// first join stored.
TEST(ShellJoin, FindCodeAndJoinARealHost) {
  if (::getuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // net will hold the host; empty stays without one, so that the answers for "nobody there" can be
  // checked whatever runs elsewhere.
  Netns net, empty;
  if (!net.ok || !empty.ok) GTEST_SKIP() << "network namespaces cannot be made here";
  testkit::TempDir dir;
  const fs::path data = dir / "data";

  testkit::ProcessOptions o;
  o.unset = outside();
  o.env = {{"HOME", (dir / "joiner").string()}};
  std::vector<std::string> secrets;
  auto run = [&](const Netns& ns, std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
    // A copy, so that a variable given for one run is gone in the next.
    testkit::ProcessOptions with = o;
    for (auto& [k, v] : env) with.env[k] = v;
    words.insert(words.begin(), {"/usr/sbin/ip", "netns", "exec", ns.name, testkit::tarvoBin()});
    auto r = testkit::runProcess(words, with);
    for (const auto& s : secrets) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << "a token was printed: " << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << "a token was printed: " << r.err;
    }
    return r;
  };

  // Nothing answers on an empty network.
  auto nobody = run(empty, {"find"});
  EXPECT_EQ(nobody.out,
            "No tarvo answered on this network. One on another network (through a VPN) is joined by its address: "
            "tarvo join ADDRESS CODE\n");
  EXPECT_EQ(run(empty, {"find", "--json"}).out, "[]\n");
  // A single word is taken as the code, which means that the host must first be found on the
  // network. Two words give an address as well, and three are refused with the usage.
  EXPECT_EQ(run(empty, {"join", "123456"}).err,
            errLine("no tarvo answered on this network: name its address (tarvo join ADDRESS CODE)"));
  EXPECT_EQ(run(empty, {"join", "a", "b", "c"}).err,
            errLine("say the code made on the tarvo (tarvo join CODE), and its address when it is on another "
                    "network (tarvo join ADDRESS CODE)"));

  // The host, on port 7850 of its network, where discovery finds it.
  fs::create_directories(dir / "hosthome");
  // The host gets a home of its own. With the joiner's home, a config.json written by the host
  // could be mistaken for the one that join has to write.
  printersim::Process host({"/usr/bin/env", "HOME=" + (dir / "hosthome").string(), "ip", "netns", "exec", net.name,
                            testkit::tarvoBin(), "host", "-data", data.string()},
                           dir / "host.log");
  // The host writes its address file when it has started; nothing may be asked of it before. The
  // limit is generous for a slow machine, and the log explains a host that never got there.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(data / "server.address"); }, 60s))
      << testkit::readFile(dir / "host.log");
  // Trimmed because a newline from the file would make the search for the token in later output
  // miss it.
  secrets.push_back(std::string(base::trim(testkit::readFile(data / "app.token"))));
  const std::string version(base::trim(testkit::runProcess({testkit::tarvoBin(), "version"}).out));
  // The host runs on this same computer, so the name it announces is the one this process works
  // out.
  const std::string name = cli::thisComputer();

  auto found = run(net, {"find"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, fmt::format("{:<20} {:<28} {}\n", name, "http://127.0.0.1:7850", version));
  json list = json::parse(run(net, {"find", "--json"}).out);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["address"], "http://127.0.0.1:7850");
  EXPECT_EQ(list[0]["name"], name);
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 12u);

  // A code made from the server's data folder, as on the server's own computer.
  auto made = run(net, {"code", "--data", data.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string code;
  ASSERT_TRUE(RE2::PartialMatch(made.out, R"(^Code (\d{3}) (\d{3}), good for 10 minutes, once\.\n\n)")) << made.out;
  // Read as text and not as a number, so that a code with zeros in front keeps its six digits.
  RE2::PartialMatch(made.out, R"(Or on its command line: tarvo join (\d{6})\n)", &code);
  EXPECT_EQ(made.out.substr(made.out.find("\n\n") + 2),
            "On the other computer, in tarvo's Settings: This computer, Use a tarvo on another computer,\nchoose " +
                name + " and type the code. Or on its command line: tarvo join " + code + "\n");

  // A wrong code: the server's own sentence, and nothing kept.
  const fs::path config = dir / "joiner" / ".config" / "tarvo" / "config.json";
  // A code that is certain to be wrong: six zeros, unless that happens to be the right one. The
  // right code still works after this, so one wrong try does not use it up.
  auto wrong = run(net, {"join", code == "000000" ? "111111" : "000000"});
  EXPECT_EQ(wrong.err, errLine("that code is not right, or it has run out: make a new one on the tarvo"));
  EXPECT_FALSE(fs::exists(config));

  // The right one, found over UDP.
  auto joined = run(net, {"join", code, "--name", "Bench PC"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out, "Joined the tarvo on " + name +
                            " at http://127.0.0.1:7850. This computer's tarvo command, and its tarvo app if it has one, "
                            "use it now.\n");
  json kept = json::parse(testkit::readFile(config));
  // The join was given a token of its own; from here on, no run may print that one either.
  secrets.push_back(kept.value("token", ""));
  EXPECT_EQ(kept.value("server", ""), "http://127.0.0.1:7850");
  EXPECT_EQ(kept.value("device", ""), "Bench PC");
  // The default is true, so a file without the field fails this check as well: hosting must be
  // written down as false.
  EXPECT_EQ(kept.value("hosting", true), false);
  struct stat st{};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // Owner-only rights are what the reader demands of this file; with wider ones the next command
  // would refuse it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::readFile(config), kept.dump(2) + "\n");  // sorted keys, two blanks

  // This computer now uses it: a listing, and a code made through it in JSON.
  auto listed = run(net, {"printers"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  auto again = run(net, {"code", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  json code2 = json::parse(again.out);
  EXPECT_EQ(again.out, code2.dump() + "\n") << "one line of JSON";
  EXPECT_EQ(code2["code"].get<std::string>().size(), 6u);
  EXPECT_EQ(code2["name"], name);

  // By address, with TARVO_SERVER set in the shell.
  auto byAddress = run(net, {"join", "127.0.0.1", code2["code"]}, {{"TARVO_SERVER", "http://elsewhere:1"}});
  // TARVO_SERVER points at a host that is not there, and the join still succeeds, so the address
  // given on the command line is the one used. The variable only leads to the warning below.
  ASSERT_EQ(byAddress.status, 0) << byAddress.err;
  EXPECT_TRUE(byAddress.out.ends_with(
      "use it now.\nTARVO_SERVER is set in this shell, and wins over what was kept: unset it to use this tarvo.\n"))
      << byAddress.out;
  // This join gave no --name: the name from the first one is kept and not replaced by a default.
  EXPECT_EQ(json::parse(testkit::readFile(config)).value("device", ""), "Bench PC");
  secrets.push_back(json::parse(testkit::readFile(config)).value("token", ""));
  // Runs without TARVO_SERVER again, so it uses the token the second join stored.
  EXPECT_EQ(run(net, {"printers"}).status, 0);
  // Stops the host while its namespace and data folder are still there; both are removed when the
  // test ends.
  host.stop();
}

}  // namespace
}  // namespace tarvo
