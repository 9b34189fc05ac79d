// What an outside battery sent the programs, sent again: sign-ins flooded from other
// addresses, over-long search texts, keys and tokens that would break a header, and
// names that would show on a terminal as other names.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tarvo/cloud_process.h"
#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tools/standins/standin.h"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- Sign-ins flooded from other addresses

// One answer, read to the end of its connection.
struct Raw {
  int status = 0;
  std::string head, body;

  // The first value of a header, or empty.
  std::string header(std::string_view name) const {
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      std::string_view line = std::string_view(head).substr(at + 2);
      line = line.substr(0, line.find("\r\n"));
      auto colon = line.find(':');
      if (colon != std::string_view::npos && base::toLower(line.substr(0, colon)) == base::toLower(name)) {
        return std::string(base::trim(line.substr(colon + 1)));
      }
    }
    return "";
  }
  // The value a Set-Cookie gives the cookie name, or empty.
  std::string cookie(std::string_view name) const {
    const std::string key = "set-cookie: " + std::string(name) + "=";
    const std::string lower = base::toLower(head);
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
      if (at < 2 || head.compare(at - 2, 2, "\r\n") != 0) continue;
      size_t from = at + key.size();
      return head.substr(from, head.find_first_of(";\r", from) - from);
    }
    return "";
  }
};

// GET target on 127.0.0.1:port over a connection from the loopback address from, as
// a browser on another computer would come.
Raw getFrom(const std::string& from, int port, const std::string& target, const std::string& cookies = "") {
  Raw out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "no connection from " << from;
    ::close(fd);
    return out;
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", target, port);
  if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
  req += "\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);  // a failed send shows as no answer
  std::string got;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(30 * testkit::busyFactor()));
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return out;
  out.head = got.substr(0, end);
  out.body = got.substr(end + 4);
  out.status = static_cast<int>(base::parseInt(out.head.substr(9, 3)).value_or(0));
  if (base::toLower(out.header("Transfer-Encoding")) == "chunked") {
    std::string body;
    for (size_t at = 0;;) {
      size_t eol = out.body.find("\r\n", at);
      auto size = base::parseUint(out.body.substr(at, eol - at), 16);
      if (eol == std::string::npos || !size || *size == 0) break;
      body += out.body.substr(eol + 2, *size);
      at = eol + 2 + *size + 2;
    }
    out.body = body;
  }
  return out;
}

// Anyone may start a sign-in and send its callback back, with a wrong state, with its
// own state and a code the identity service never gave, or with no code: none of it
// may take the room that a person's sign-in from another address needs. The record of
// finished sign-ins is cut to a few places, so that a short flood would fill it.
TEST(HostileInput, AnonymousSignInsTakeNoRoomFromAPersonsSignIn) {
  testkit::TempDir dir;
  standins::Standin id{"identity"};
  id.control("POST", "accounts", json::array({{{"account", "acct-ada"}, {"handle", "ada"}}}));
  id.control("POST", "tokens", {{"auto", "acct-ada"}});
  constexpr int kPlaces = 16;
  CloudProcess cloud(dir.path(), {{"TARVO_CLOUD_SESSION_KEY", kSessionKey},
                                  {"TARVO_IDENTITY_URL", id.url()},
                                  {"TARVO_IDENTITY_CA", id.caFile()},
                                  {"TARVO_CLOUD_USED_SIGNINS", std::to_string(kPlaces)}});
  const int port = std::stoi(cloud.base().substr(cloud.base().rfind(':') + 1));

  // Each address sends every kind of callback, several times the record's places in all.
  struct Kind {
    const char* what;
    std::function<std::string(const std::string& state)> query;
    int status;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {"a wrong state",
       [](const std::string& state) {
         return "state=" + std::string(state.size(), state[0] == 'A' ? 'B' : 'A') + "&code=x";
       },
       400, "this sign-in did not start here; start again\n"},
      {"a code the identity service never gave", [](const std::string& state) { return "state=" + state + "&code=x"; },
       403, "that sign-in is not valid; start again\n"},
      {"no code", [](const std::string& state) { return "state=" + state; }, 400, "no code; start again\n"},
  };
  std::vector<std::jthread> flood;
  for (const std::string from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    flood.emplace_back([&, from] {
      for (int round = 0; round < kPlaces / 2; ++round) {
        for (const auto& k : kinds) {
          auto start = getFrom(from, port, "/auth/signin?dest=/");
          ASSERT_EQ(start.status, 303) << start.head;
          const std::string state = base::queryValue(base::parseUrl(start.header("Location"))->rawQuery, "state");
          auto back = getFrom(from, port, "/auth/callback?" + k.query(state),
                              "session-signin=" + start.cookie("session-signin"));
          ASSERT_EQ(back.status, k.status) << k.what << " from " << from << ": " << back.body;
          ASSERT_EQ(back.body, k.body) << k.what;
        }
      }
    });
  }
  flood.clear();

  // A person signs in from another address.
  const std::string person = "127.0.0.6";
  auto start = getFrom(person, port, "/auth/signin?dest=/");
  ASSERT_EQ(start.status, 303) << start.head;
  http::ClientOptions o;
  o.caFile = id.caFile();
  http::Client browser(o);
  http::ClientRequest page;
  page.method = "GET";
  page.url = start.header("Location");
  auto approved = browser.send(base::Context::background(), std::move(page));
  ASSERT_TRUE(approved) << approved.error().text();
  const std::string back((*approved)->header.get("Location"));
  ASSERT_TRUE(back.starts_with(cloud.base() + "/auth/callback?")) << back;
  auto done =
      getFrom(person, port, back.substr(cloud.base().size()), "session-signin=" + start.cookie("session-signin"));
  EXPECT_EQ(done.status, 303) << done.body;
  const std::string session = done.cookie("session");
  ASSERT_FALSE(session.empty()) << done.head;
  auto me = json::parse(getFrom(person, port, "/auth/me", "session=" + session).body, nullptr, false);
  EXPECT_EQ(me.value("signed_in", false), true) << me;
  EXPECT_EQ(me.value("handle", ""), "ada") << me;
}

// ---- tarvo serve, its procedures, its agent and its shell

class HostileInputServed : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;

  void SetUp() override {
    {
      // A part and a print, so that a search has rows to match.
      testkit::Seed s(dir / "data");
      s.printer("01P00A000000001", "B-2", "X1C");
      s.part("e1", "Parts/gear.stl", "gear.stl");
      auto job = s.st->ExternalJob(s.bg, "01P00A000000001", "From the SD card", "1", "task-1", 1'000);
      ASSERT_TRUE(job) << job.error().text();
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
  }
  std::pair<int, json> call(const std::string& path, const json& body) {
    return testkit::jsonCall(serve->url(), app, path, body);
  }
  // The tarvo program with these words, as a person's shell runs it.
  testkit::ProcessResult tarvo(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    testkit::ProcessOptions o;
    o.env = std::move(env);
    o.env.emplace("HOME", (dir / "home").string());
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    return testkit::runProcess(argv, o);
  }
};

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The engine takes a LIKE pattern of at most 50,000 bytes: a longer search text was
// an internal error. The limit counts characters, not bytes.
TEST_F(HostileInputServed, AnOverLongSearchTextIsRefusedWithItsLimit) {
  const std::string refusal = "the search text is longer than 1000 characters: search for a shorter part of it";
  struct Case {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"the battery's 50 KB", std::string(50'000, 'a'), 400},
      {"one character over", times("é", 1001), 400},
      {"at the limit, in two bytes each", times("é", 1000), 200},
      {"at the limit, each escaped", times("%", 1000), 200},
  };
  for (const char* path : {"/tarvo.v1.LibraryService/ListEntries", "/tarvo.v1.HistoryService/ListJobs"}) {
    for (const auto& c : cases) {
      auto [status, got] = call(path, {{"text", c.text}});
      EXPECT_EQ(status, c.status) << path << ", " << c.what << ": " << got;
      if (c.status == 400) {
        EXPECT_EQ(got.value("code", ""), "invalid_argument") << path << ", " << c.what;
        EXPECT_EQ(got.value("message", ""), refusal) << path << ", " << c.what;
      }
    }
  }
}

// A key that ends up in a header is refused when it is set, saying what is wrong with
// it, and nothing is kept.
TEST_F(HostileInputServed, AKeyThatWouldBreakAHeaderIsRefusedWhenSet) {
  struct Case {
    const char* path;
    json body;
    std::string message;
  } cases[] = {
      {"/tarvo.v1.SettingsService/SetReach",
       {{"address", "https://reach.example"}, {"key", "k3y\r\nX-Extra: 1"}},
       "the key holds a carriage return: give your app's key as one line"},
      {"/tarvo.v1.SettingsService/SetReach",
       {{"address", "https://reach.example"}, {"key", "k3y\nX-Extra: 1"}},
       "the key holds a line feed: give your app's key as one line"},
      {"/tarvo.v1.SettingsService/SetVision",
       {{"key", "sk-or-v1\r\nX-Extra: 1"}},
       "the key holds a carriage return: give the OpenRouter key as one line"},
  };
  for (const auto& c : cases) {
    auto [status, got] = call(c.path, c.body);
    EXPECT_EQ(status, 400) << c.path << " " << c.body << ": " << got;
    EXPECT_EQ(got.value("code", ""), "invalid_argument") << c.path;
    EXPECT_EQ(got.value("message", ""), c.message) << c.path;
  }
  auto [status, settings] = call("/tarvo.v1.SettingsService/GetSettings", json::object());
  ASSERT_EQ(status, 200) << settings;
  EXPECT_FALSE(settings["reach"].value("set", false)) << settings;
  EXPECT_FALSE(settings["vision"].value("keySet", false)) << settings;
}

// A token that would break the Authorization header can never work: the agent says so
// once and ends, instead of trying again as if the server were away.
TEST_F(HostileInputServed, AnAgentWhoseTokenWouldBreakAHeaderSaysSoAndStops) {
  const std::string token = serve->mint("shelf", "agent");
  const std::string file = (dir / "agent.token").string();
  testkit::writeFile(
      dir / "agent.json",
      json{{"server", serve->url()}, {"token_file", file}, {"printers_file", (dir / "printers.json").string()}}.dump());
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string tokenFile;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"a header after the token",
       {"agent", "-config", (dir / "agent.json").string()},
       token + "\r\nX-Extra: 1\n",
       {},
       "tarvo: agent: the token in " + file + " holds a carriage return: write the token on one line\n"},
      {"a second line",
       {"agent", "-config", (dir / "agent.json").string()},
       token + "\nanother\n",
       {},
       "tarvo: agent: the token in " + file + " holds a line feed: write the token on one line\n"},
      {"the app's agent given one",
       {"agent", "-onshape"},
       "",
       {{"TARVO_SERVER", serve->url()},
        {"TARVO_TOKEN", token + "\nX-Extra: 1"},
        {"TARVO_ONSHAPE_URL", "https://127.0.0.1:1"},
        {"TARVO_ONSHAPE_SECRET", "s"}},
       "tarvo: agent: the token holds a line feed: give the token on one line\n"},
  };
  for (const auto& c : cases) {
    testkit::writeFile(file, c.tokenFile);
    testkit::ProcessOptions o;
    o.env = c.env;
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = testkit::runProcess(argv, o);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// Bidirectional controls in a name reorder what follows them on a terminal: text
// listings show them escaped, --json keeps the name as it is.
TEST_F(HostileInputServed, NamesShowTheirBidirectionalControlsEscaped) {
  const std::map<std::string, std::string> env{{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}};
  // "photo", then a right-to-left override: the rest reads "exe.jpg" on a terminal.
  const std::string name = "photo\u202Egpj.exe \u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069";
  const std::string shown = "photo\\u202egpj.exe \\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069";
  auto made = tarvo({"folder", "new", name}, env);
  ASSERT_EQ(made.status, 0) << made.err;
  auto listed = tarvo({"folders"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const auto& r : {made, listed}) {
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    for (char32_t c : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
      std::string raw;
      base::appendRune(raw, c);
      EXPECT_EQ(r.out.find(raw), std::string::npos) << fmt::format("U+{:04X} in ", static_cast<uint32_t>(c)) << r.out;
    }
  }
  auto asJson = tarvo({"folders", "--json"}, env);
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  EXPECT_NE(asJson.out.find(name), std::string::npos) << asJson.out;
}

}  // namespace
}  // namespace tarvo::cmd
