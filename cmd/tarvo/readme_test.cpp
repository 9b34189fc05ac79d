// What the README shows a new user, run as they would run it: every tarvo command it
// names does its job in this build, and its curl line works from any folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <set>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t end = s.find(sep, at);
    out.emplace_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

struct Shown {
  std::string line;  // as the README writes it
  bool fenced;       // a line of a code block, rather than a name in the text
};

// The commands the README shows: the lines of its code blocks (a trailing backslash
// joins the next line) and the `tarvo ...` spans of its text.
std::vector<Shown> shownCommands(const std::string& readme) {
  std::vector<Shown> out;
  bool inBlock = false;
  std::string pending;
  for (auto line : split(readme, '\n')) {
    std::string l(line);
    if (l.starts_with("```")) {
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) {
      std::string_view t = base::trim(l);
      if (t.ends_with("\\")) {
        pending += std::string(t.substr(0, t.size() - 1));
        continue;
      }
      std::string whole = pending + std::string(t);
      pending.clear();
      if (whole.starts_with("tarvo ") || whole.starts_with("curl ")) out.push_back({whole, true});
      continue;
    }
    re2::StringPiece in(l);
    std::string span;
    while (RE2::FindAndConsume(&in, R"(`(tarvo [^`]*)`)", &span)) out.push_back({span, false});
  }
  return out;
}

// A program in the background, its standard output and error kept in files.
class Started {
 public:
  Started(const std::vector<std::string>& args, const fs::path& dir, const fs::path& home) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::setenv("HOME", home.c_str(), 1);
      ::unsetenv("TARVO_BAMBU_STUDIO");
      ::unsetenv("TARVO_ASSETS_URL");
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Started() { stop(SIGKILL); }
  // Until it ends or is ready: the host's and the demo's line on standard output, or
  // tarvo serve's "serving" in its log.
  bool readyOrDone() {
    return testkit::eventually(
        [&] {
          std::string o = out();
          return o.find('\n') != std::string::npos || err().find("msg=serving") != std::string::npos || exited();
        },
        90s);
  }
  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    reap(st);
    return true;
  }
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reap(st);
    return status_;
  }
  std::string out() const { return base::readFile(dir_ / "out").value_or(""); }
  std::string err() const { return base::readFile(dir_ / "err").value_or(""); }

 private:
  void reap(int st) {
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool serving(const std::string& word) { return word == "host" || word == "serve" || word == "demo"; }

TEST(Readme, EveryCommandItShowsWorksInThisBuild) {
  testkit::TempDir dir;
  const fs::path home = dir / "home", data = dir / "tarvo";
  fs::create_directories(home);
  const std::string readme = base::readFile(fs::path(TARVO_SOURCE_DIR) / "README.md").value_or("");
  const auto shown = shownCommands(readme);
  std::set<std::string> words;
  int n = 0;
  std::string url, token;  // the demo's, for the curl lines
  fs::path demoData;
  std::unique_ptr<Started> demo;
  std::vector<std::string> curls;
  std::set<std::string> seen;
  for (const auto& s : shown) {
    if (!s.fenced && !seen.insert(s.line).second) continue;  // named again in the text
    if (s.line.starts_with("curl ")) {
      curls.push_back(s.line);
      continue;
    }
    SCOPED_TRACE(s.line);
    auto shownWords = split(s.line, ' ');
    std::vector<std::string> args{testkit::tarvoBin()};
    for (size_t i = 1; i < shownWords.size(); ++i) {
      std::string w = shownWords[i];
      if (w.empty()) continue;
      if (w == "~/tarvo") w = data.string();
      if (w == "NAME") w = "reader";
      if (w == "FILE") w = (dir / "agent.json").string();
      args.push_back(w);
    }
    const std::string word = args.size() > 1 ? args[1] : "";
    words.insert(word);
    // A name in the text, with no folder: a folder of its own, on a port of its own.
    const bool own = !s.fenced && serving(word);
    const fs::path ownData = dir / ("own" + std::to_string(n));
    if (own) args.insert(args.end(), {"-data", ownData.string()});
    if (serving(word)) args.insert(args.end(), {"-listen", "127.0.0.1:0"});
    if (word == "serve" && own) args.insert(args.end(), {"-blobs", (dir / ("blobs" + std::to_string(n))).string()});
    if (word == "demo") {
      args.insert(args.end(), {"-bambu-studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()});
    }
    const fs::path at = dir / ("run" + std::to_string(n++));
    fs::create_directories(at);
    auto run = std::make_unique<Started>(args, at, home);
    if (serving(word)) {
      ASSERT_TRUE(run->readyOrDone()) << run->err();
    } else {
      ASSERT_TRUE(testkit::eventually([&] { return run->exited(); }, 90s)) << run->err();
    }
    const std::string said = run->out() + run->err();
    EXPECT_EQ(said.find("not in this build"), std::string::npos) << said;
    EXPECT_EQ(said.find("newer tarvo may have it"), std::string::npos) << said;
    if (serving(word)) {
      ASSERT_FALSE(run->exited()) << said;
      if (word != "serve") {
        EXPECT_NE(json::parse(run->out(), nullptr, false).value("server", ""), "") << said;
      }
      if (word == "demo" && !demo) {
        url = json::parse(run->out()).value("server", "");
        demoData = ownData;
        demo = std::move(run);
        continue;
      }
      EXPECT_EQ(run->stop(), 0) << run->err();
    } else if (word != "agent" && word != "check-colors") {
      // An agent needs printers or a worker to run for, and the colour report a
      // catalogue a worker brought; the others do their whole job here.
      EXPECT_EQ(run->stop(), 0) << said;
    }
  }
  for (const char* w : {"demo", "host", "serve", "admin", "token", "check-colors", "agent"}) {
    EXPECT_TRUE(words.contains(w)) << "the README no longer shows tarvo " << w;
  }

  // The curl lines, from a folder that is not the repository's, against the demo.
  ASSERT_TRUE(demo);
  ASSERT_FALSE(curls.empty());
  token = std::string(base::trim(base::readFile(demoData / "app.token").value_or("")));
  ASSERT_FALSE(token.empty());
  for (std::string c : curls) {
    SCOPED_TRACE(c);
    c = replaced(c, "TOKEN", token);
    c = replaced(c, "http://127.0.0.1:7850", url);
    if (c.find("SHA256") != std::string::npos) continue;
    testkit::ProcessOptions po;
    po.cwd = dir.path();
    auto r = testkit::runProcess({"/bin/sh", "-c", c + " --silent --show-error --fail"}, po);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
  }
  EXPECT_EQ(demo->stop(), 0) << demo->err();
}

// make run's script says how to point the shell client at the demo: its two export
// lines and the program it names, pasted into a shell in another folder, make tarvo
// talk to that demo. make run names the program from the clone's folder.
TEST(Readme, TheDemoScriptSaysHowToPointTheShellAtTheDemo) {
  testkit::TempDir dir;
  const fs::path home = dir / "home", run = dir / "run";
  fs::create_directories(home);
  fs::create_directories(run);
  // The script listens where TARVO_LISTEN says: a free port of this test's own.
  ::setenv("TARVO_LISTEN", "127.0.0.1:0", 1);
  Started demo({"/bin/bash", (fs::path(TARVO_SOURCE_DIR) / "scripts" / "demo").string(),
                fs::relative(testkit::tarvoBin(), run).string(), (dir / "data").string(),
                (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
               run, home);
  ::unsetenv("TARVO_LISTEN");
  std::vector<std::string> exports;
  std::string program;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        exports.clear();
        for (const auto& line : split(demo.out(), '\n')) {
          if (line.starts_with("    export TARVO_")) exports.push_back(std::string(base::trim(line)));
          RE2::PartialMatch(line, "paste these two lines, then (.+) help$", &program);
        }
        return exports.size() == 2 || demo.exited();
      },
      90s))
      << demo.out() << demo.err();
  ASSERT_EQ(exports.size(), 2u) << demo.out() << demo.err();
  EXPECT_TRUE(exports[0].starts_with("export TARVO_SERVER=http://127.0.0.1:")) << exports[0];
  EXPECT_TRUE(exports[1].starts_with("export TARVO_TOKEN=tarvo_")) << exports[1];
  ASSERT_FALSE(program.empty()) << demo.out();
  std::error_code ec;
  EXPECT_TRUE(fs::path(program).is_absolute() && fs::equivalent(program, testkit::tarvoBin(), ec)) << program;
  testkit::ProcessOptions po;
  po.cwd = dir.path();
  po.unset = {"TARVO_SERVER", "TARVO_TOKEN"};
  po.env = {{"HOME", home.string()}};
  auto r = testkit::runProcess({"/bin/sh", "-c", exports[0] + "\n" + exports[1] + "\n" + program + " printers --json"},
                               po);
  EXPECT_EQ(r.status, 0) << program << ": " << r.err;
  EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
  // The script stops the demo on its way out; its own status is the interrupted wait's.
  (void)demo.stop();
}

// An address another program holds: tarvo serve and tarvo demo name it and their
// -listen, and make run's script, which never starts the demo then, TARVO_LISTEN.
TEST(Readme, ATakenAddressIsNamedWithTheWayToAnother) {
  testkit::TempDir dir;
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  const std::string studio = (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string();
  const std::string tarvoSays =
      addr + " is taken by another program: stop that one, or choose another address with -listen (127.0.0.1:0 takes "
             "a free port)";
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string last;  // the last line on standard error
  } cases[] = {
      {{testkit::tarvoBin(), "serve", "-data", (dir / "serve").string(), "-listen", addr, "-blobs",
        (dir / "blobs").string()},
       {},
       "tarvo: " + tarvoSays},
      {{testkit::tarvoBin(), "demo", "-data", (dir / "demo").string(), "-listen", addr, "-bambu-studio", studio},
       {},
       "tarvo: " + tarvoSays},
      {{"/bin/bash", (fs::path(TARVO_SOURCE_DIR) / "scripts" / "demo").string(), testkit::tarvoBin(),
        (dir / "script").string(), studio},
       {{"TARVO_LISTEN", addr}},
       addr + " is taken by another program: stop that one, or choose another address with TARVO_LISTEN (make run "
              "TARVO_LISTEN=127.0.0.1:0 takes a free port)"},
  };
  for (const auto& c : cases) {
    testkit::ProcessOptions o;
    o.env = c.env;
    o.env["HOME"] = (dir / "home").string();
    o.unset = {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY", "TARVO_BAMBU_STUDIO"};
    if (!o.env.contains("TARVO_LISTEN")) o.unset.push_back("TARVO_LISTEN");
    auto r = testkit::runProcess(c.argv, o);
    const std::string line = fmt::format("{}", fmt::join(c.argv, " "));
    EXPECT_EQ(r.status, 1) << line << "\n" << r.err;
    std::string err(base::trim(r.err));
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last) << line << "\n" << r.err;
  }
  // The script says it before the demo makes anything.
  EXPECT_FALSE(fs::exists(dir / "script"));
  ::close(held);
}

// The procedures of the services tarvo serve serves that answer "unimplemented" (or
// whose path nothing answers), each called with an empty request by a caller of the role it takes.
// Streams are left out: they answer only once they end.
std::vector<std::string> unbuiltProcedures() {
  testkit::TempDir dir;
  testkit::ServeProcess serve(dir.path());
  EXPECT_NE(serve.port(), 0) << serve.log();
  if (serve.port() == 0) return {"tarvo serve did not start"};
  const std::string app = serve.mint("ann", "app"), agent = serve.mint("shop", "agent");
  google::protobuf::FileDescriptorSet schema;
  EXPECT_TRUE(schema.ParseFromString(base::readFile(testkit::descriptorSet()).value_or("")));
  std::vector<std::string> out;
  int called = 0;
  for (const auto& file : schema.file()) {
    if (file.package() != "tarvo.v1") continue;
    for (const auto& svc : file.service()) {
      // The account backend's, served by tarvo cloud.
      if (svc.name() == "ClientService" || svc.name() == "CloudAccountService") continue;
      for (const auto& m : svc.method()) {
        if (m.server_streaming()) continue;
        const std::string path = "/tarvo.v1." + svc.name() + "/" + m.name();
        http::Client c;
        http::ClientRequest req;
        req.method = "POST";
        req.url = serve.url() + path;
        req.header.set("Authorization", "Bearer " + (svc.name() == "AgentService" ? agent : app));
        req.header.set("Content-Type", "application/json");
        req.body = "{}";
        req.timeout = 20s;
        called++;
        // A call still at work when its time is up is built.
        auto res = c.send(base::Context::background(), std::move(req));
        if (!res) continue;
        const json body = json::parse((*res)->readAll().value_or(""), nullptr, false);
        const std::string code = body.is_object() ? body.value("code", "") : "";
        // A path no procedure answers is a 404 without an error of the protocol's.
        if (code == "unimplemented" || ((*res)->status == 404 && code.empty())) out.push_back(path);
      }
    }
  }
  EXPECT_GT(called, 100);
  return out;
}

// The README's account of this build, checked against the program: what it calls not
// built refuses, and it says procedures are not built exactly when some are.
TEST(Readme, WhatItSaysIsNotBuiltIsNot) {
  std::string text = base::readFile(fs::path(TARVO_SOURCE_DIR) / "README.md").value_or("");
  const size_t at = text.find("## What it does not do");
  ASSERT_NE(at, std::string::npos) << "the README no longer says what it does not do";
  text = replaced(text.substr(at, text.find("\n## ", at + 1) - at), "\n", " ");
  // The `...` spans between two phrases of the section.
  auto spans = [&](std::string_view from, std::string_view to) {
    std::set<std::string> out;
    size_t b = text.find(from), e = text.find(to, b);
    EXPECT_NE(e, std::string::npos) << "no \"" << from << "\" ... \"" << to << "\" in " << text;
    if (e == std::string::npos) return out;
    re2::StringPiece in(text.data() + b, e - b);
    std::string span;
    while (RE2::FindAndConsume(&in, "`([^`]*)`", &span)) out.insert(span);
    return out;
  };
  const std::map<std::string, std::vector<std::string>> refused = {{"service install", {"service", "install"}},
                                                                   {"service uninstall", {"service", "uninstall"}}};
  std::set<std::string> known;
  for (const auto& [name, args] : refused) known.insert(name);
  EXPECT_EQ(spans("Not in this build:", "which refuse"), known) << "the README's list and this test's differ";
  for (const auto& [name, args] : refused) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = testkit::runProcess(argv);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
  }

  const auto unbuilt = unbuiltProcedures();
  const bool says = text.find("unimplemented") != std::string::npos || text.find("not built yet") != std::string::npos;
  EXPECT_EQ(says, !unbuilt.empty()) << "the README says procedures are not built: " << says
                                    << "; not built: " << fmt::format("{}", fmt::join(unbuilt, " "));
}

}  // namespace
}  // namespace tarvo
