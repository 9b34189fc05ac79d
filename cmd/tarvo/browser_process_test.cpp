// The browser extension's native messaging as a real Chromium runs it: the test
// extension of tools/browserext, loaded unpacked into headless Chromium, opens the
// host named in its profile's NativeMessagingHosts and the test reads what the
// extension got back over the DevTools protocol.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kHostName = "com.tarvo.test";
const std::string kExtension = std::string(TARVO_SOURCE_DIR) + "/tools/browserext";

// Chromium's id of an unpacked extension with a "key": the first 16 bytes of the
// SHA-256 of the DER public key, each hex digit written as a letter a to p.
std::string extensionId(const fs::path& manifest) {
  json m = json::parse(testkit::readFile(manifest), nullptr, false);
  auto der = base::base64Decode(m.value("key", ""));
  EXPECT_TRUE(der.has_value());
  std::string hex = base::sha256Hex(der.value_or("")).substr(0, 32), id;
  for (char c : hex) id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return id;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The host program Chromium starts: a script that notes its arguments and runs argv
// with exactly env, its standard error in dir/host.err.
fs::path hostScript(const fs::path& dir, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  std::string text = "#!/bin/sh\necho \"$@\" >> " + shellQuote((dir / "host.args").string()) + "\nexec env -i";
  for (const auto& [k, v] : env) text += " " + k + "=" + shellQuote(v);
  for (const auto& a : argv) text += " " + shellQuote(a);
  text += " \"$@\" 2>>" + shellQuote((dir / "host.err").string()) + "\n";
  fs::path p = dir / "host.sh";
  testkit::writeFile(p, text);
  ::chmod(p.c_str(), 0700);
  return p;
}

// Headless Chromium with the test extension loaded and its page open, the host
// registered in the profile, and the DevTools driver attached to the page.
class ExtensionBrowser {
 public:
  ExtensionBrowser(const fs::path& dir, const fs::path& host) : profile_(dir / "profile") {
    fs::path ext = dir / "ext";
    fs::copy(kExtension, ext, fs::copy_options::recursive);
    origin = "chrome-extension://" + extensionId(ext / "manifest.json") + "/";
    json manifest = {{"name", kHostName},
                     {"description", "tarvo under test"},
                     {"path", host.string()},
                     {"type", "stdio"},
                     {"allowed_origins", {origin}}};
    testkit::writeFile(profile_ / "NativeMessagingHosts" / (kHostName + ".json"), manifest.dump());
    chromium_ = std::make_unique<testkit::Child>(std::vector<std::string>{
        testkit::kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile_.string(), "--load-extension=" + ext.string(),
        "--disable-extensions-except=" + ext.string(), "--remote-debugging-port=0", "about:blank"});
    auto portFile = profile_ / "DevToolsActivePort";
    if (!testkit::eventually([&] { return testkit::readFile(portFile).find('\n') != std::string::npos; }, 120s)) {
      ADD_FAILURE() << "chromium did not open its DevTools port";
      return;
    }
    std::string port = testkit::readFile(portFile);
    port = port.substr(0, port.find('\n'));
    driver_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/node", testkit::peersDir() + "/cdp.mjs", port}, /*pipes=*/true);
    json page = run({{"op", "goto"}, {"url", origin + "talk.html"}}, 120s);
    EXPECT_EQ(page.value("url", ""), origin + "talk.html") << page.dump();
  }

  json run(const json& cmd, std::chrono::seconds limit) {
    if (!driver_) return json::object();
    std::string line = driver_->ask(cmd.dump(), limit);
    json out = json::parse(line, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << "no answer to " << cmd.dump().substr(0, 300);
    EXPECT_FALSE(out.contains("error")) << cmd.dump().substr(0, 300) << ": " << out.dump();
    return out.is_discarded() ? json::object() : out;
  }
  json eval(const std::string& expr, std::chrono::seconds limit = 60s) {
    return run({{"op", "eval"}, {"expr", expr}}, limit + 30s).value("value", json());
  }

  void connect() { eval(fmt::format("connect({}), true", json(kHostName).dump())); }
  void send(const json& message) { eval(fmt::format("send({}), true", message.dump())); }
  // The events up to the answer to request id, or to the disconnect.
  json answer(const std::string& id, std::chrono::seconds limit = 120s) {
    return eval(fmt::format("answer({}, {})", json(id).dump(), limit.count() * 1000), limit);
  }
  // The next event, with a message given only by its size.
  json nextSized(std::chrono::seconds limit = 120s) {
    return eval(fmt::format("next({}).then(e => ({{size: e.size, disconnect: e.disconnect, timeout: e.timeout}}))",
                            limit.count() * 1000),
                limit);
  }

  std::string origin;

 private:
  fs::path profile_;
  std::unique_ptr<testkit::Child> chromium_;
  std::unique_ptr<testkit::Child> driver_;
};

// Chromium's own limit on what a host sends, whatever the host: 1 MiB of JSON is
// delivered, a byte more and the browser drops the connection.
TEST(BrowserProcess, ChromiumDropsTheHostOverOneMebibyte) {
  TARVO_NEED_BROWSER();
  testkit::TempDir dir;
  auto host = hostScript(dir.path(), {"/usr/bin/python3", kExtension + "/sizedhost.py"}, {});
  ExtensionBrowser b(dir.path(), host);
  b.connect();
  b.send({{"sizes", {1048576, 1048577}}});

  json first = b.nextSized();
  EXPECT_EQ(first.value("size", 0), 1048576) << first.dump();
  json second = b.nextSized();
  EXPECT_FALSE(second.contains("size")) << second.dump();
  EXPECT_EQ(second.value("disconnect", ""), "Error when communicating with the native messaging host.")
      << second.dump() << testkit::readFile(dir / "host.err");
  // The browser names the caller to the host by its origin, first.
  EXPECT_EQ(testkit::readFile(dir / "host.args"), b.origin + "\n");
}

}  // namespace
}  // namespace tarvo::cmd
