// Finding, joining and pairing: find lists the tarvos answering on this network, code
// makes a six-digit code on a computer that uses a tarvo, and join gives that code to
// the tarvo and keeps the token it answers with in the app's config.json.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/discover/discover.h"
#include "internal/hop/transport.h"
#include "internal/http/http.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.pair_service.connect.h"

namespace tarvo::cli {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Where discovery asks, and how long it waits for answers.
constexpr int kPort = 7850;
constexpr auto kWait = 1500ms;
// The folder of the system service's host.
constexpr std::string_view kServiceData = "/var/lib/tarvo";

void put(std::FILE* out, std::string_view text) { writeLine(out, text); }

// A port as typed: digits alone, 1 to 65535.
bool isPort(std::string_view port) {
  auto n = base::parseInt(port);
  return n && *n >= 1 && *n <= 65535 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::vector<discover::Tarvo>> ask() {
  return discover::Find(base::Context::background(), kPort, kWait);
}

bool isLink(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

base::Result<std::string> serverAddress(std::string_view typed) {
  auto refused = [&] {
    return base::failf("{} is not a tarvo's address: give its host, host:port or http://host:port", base::quote(typed));
  };
  std::string s(base::trim(typed));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto sep = s.find("://");
  std::string scheme = base::toLower(s.substr(0, sep)), rest = s.substr(sep + 3);
  if ((scheme != "http" && scheme != "https") || rest.empty() || rest.find_first_of("/?#@ \t") != std::string::npos) {
    return refused();
  }
  std::string host, port;
  if (rest.starts_with("[")) {
    // A bracketed host is closed, and only a port may follow it.
    auto close = rest.find(']');
    if (close == std::string::npos) return refused();
    host = rest.substr(1, close - 1);
    std::string_view after = std::string_view(rest).substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return refused();
      port = after.substr(1);
    }
  } else if (rest.find(']') != std::string::npos) {
    return refused();
  } else if (auto colon = rest.find(':'); colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    host = rest;  // a name, or an IPv6 address without brackets
  }
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return refused();
  if (!port.empty() || rest.ends_with(":")) {
    if (!isPort(port)) return refused();
  } else {
    port = "7850";
  }
  std::string address = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (!base::parseUrl(address)) return refused();
  return address;
}

base::Status keepServer(std::string_view address, std::string_view token, std::string_view name) {
  const fs::path path = appConfigPath();
  // A link here could point the token at any file this user may change; the rename
  // of the atomic write replaces a link made meanwhile and never follows one.
  if (isLink(path)) return base::failf("{} is a symbolic link: tarvo does not write through it", path.string());
  // What else it holds stays; a folder or a named pipe in its place is said, not read.
  json j = TARVO_TRY(readAppConfig(path)).value_or(json::object());
  j["server"] = std::string(address);
  j["token"] = std::string(token);
  j["hosting"] = false;
  if (auto d = j.find("device"); d == j.end() || !d->is_string() || d->get<std::string>().empty()) {
    j["device"] = std::string(name);
  }
  TARVO_TRY(base::mkdirAll(path.parent_path(), 0700));
  // nlohmann's objects keep their keys sorted.
  return base::writeFileAtomic(path, j.dump(2) + "\n", 0600);
}

base::Result<std::unique_ptr<Client>> dialData(const fs::path& dir) {
  const fs::path addressFile = dir / "server.address";
  if (::access(addressFile.c_str(), R_OK) != 0 && errno == EACCES) {
    return base::failf("{} is the service's: run it with sudo", dir.string());
  }
  auto address = base::readFile(addressFile);
  if (!address) return base::failf("no tarvo keeps its data in {}", dir.string());
  auto token = base::readFile(dir / "app.token");
  if (!token) return base::fail(base::wrap(token.error(), "{} has no token to use", dir.string()));
  auto c = std::make_unique<Client>();
  c->server = base::trim(*address);
  while (!c->server.empty() && c->server.back() == '/') c->server.pop_back();
  c->token = base::trim(*token);
  c->via = hop::Via{false, true, c->server};
  http::ClientOptions opts;
  opts.timeout = 60s;
  c->http = std::make_shared<http::Client>(opts);
  keepServerTime(*c);
  return c;
}

base::Status findTarvos(std::FILE* out, const Args& a) {
  auto found = TARVO_TRY(ask());
  if (a.flag("json")) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : found) {
      list.push_back(nlohmann::ordered_json{{"name", t.Name}, {"id", t.ID}, {"version", t.Version}, {"address", t.Address}});
    }
    writeJsonLine(out, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return base::ok();
  }
  for (const auto& t : found) put(out, fmt::format("{} {} {}", pad(t.Name, 20), pad(t.Address, 28), t.Version));
  if (found.empty()) {
    put(out,
        "No tarvo answered on this network. One on another network (through a VPN) is joined by its address: tarvo "
        "join ADDRESS CODE");
  }
  return base::ok();
}

base::Status join(std::FILE* out, const Args& a) {
  std::string address, code;
  if (a.words.size() == 1) {
    code = a.words[0];
    auto found = TARVO_TRY(ask());
    if (found.empty()) return base::fail("no tarvo answered on this network: name its address (tarvo join ADDRESS CODE)");
    if (found.size() > 1) {
      std::vector<std::string> each;
      for (const auto& t : found) each.push_back(fmt::format("{} ({})", t.Name, t.Address));
      return base::failf("several tarvos answered: {}; name one (tarvo join ADDRESS CODE)", fmt::join(each, ", "));
    }
    address = found[0].Address;
  } else if (a.words.size() == 2) {
    address = TARVO_TRY(serverAddress(a.words[0]));
    code = a.words[1];
  } else {
    return base::fail(
        "say the code made on the tarvo (tarvo join CODE), and its address when it is on another network (tarvo join "
        "ADDRESS CODE)");
  }
  std::string name = a.last("name");
  if (name.empty()) name = thisComputer();

  http::ClientOptions opts;
  opts.timeout = 30s;
  // A server out of reach is named as every command of the shell names it: the
  // naming transport's sentence of the address typed here.
  auto sender = std::make_shared<hop::Transport>(std::make_shared<http::Client>(opts),
                                                 hop::Via{.Bridge = false, .Standalone = true, .Server = address,
                                                          .FromEnv = true});
  auto stub = tarvov1connect::NewPairServiceClient(sender, address);
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 30s);
  v1::JoinRequest req;
  req.set_code(code);
  req.set_name(name);
  auto res = stub->Join(ctx, connect::Request<v1::JoinRequest>(std::move(req)));
  const bool late = ctx.done();
  cancel();
  if (!res) {
    const auto* answer = base::as<http::Headers>(res.error());
    // The transport's own answer for a server it could not reach, or one of the
    // server's own: the sentence, its code kept for --json.
    if (answer) return base::fail(base::Error(res.error().code(), res.error().text()));
    if (late) return base::failf("the tarvo at {} did not answer within {}", address, base::duration(30s));
    return base::fail(res.error());
  }
  TARVO_TRY(keepServer(address, res->msg.token(), name));
  put(out, fmt::format("Joined the tarvo on {} at {}. This computer's tarvo command, and its tarvo app if it has one, "
                       "use it now.",
                       res->msg.name(), address));
  if (const char* s = std::getenv("TARVO_SERVER"); s && *s) {
    put(out, "TARVO_SERVER is set in this shell, and wins over what was kept: unset it to use this tarvo.");
  }
  return base::ok();
}

base::Status makeCode(std::FILE* out, const Args& a) {
  auto usual = dial();
  const std::string data = a.last("data");
  std::unique_ptr<Client> c;
  if (!data.empty() || !usual) {
    auto fromData = dialData(data.empty() ? fs::path(kServiceData) : fs::path(data));
    if (!fromData) {
      if (data.empty() && !usual) {
        return base::failf("{} (and {})", usual.error().text(), fromData.error().text());
      }
      return base::fail(std::move(fromData.error()));
    }
    c = std::move(*fromData);
  } else {
    c = std::move(*usual);
  }
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 30s);
  auto made = call(ctx, pairSvc(*c), &tarvov1connect::PairServiceClient::MakeCode, v1::MakeCodeRequest{});
  cancel();
  if (!made) return base::fail(std::move(made.error()));
  if (a.flag("json")) {
    writeJsonLine(out, TARVO_TRY(wire::toJsonLine(*made)));
    return base::ok();
  }
  const std::string& code = made->code();
  const double left = static_cast<double>(made->expires_at_ms() - c->clock->nowMs()) / 60'000.0;
  put(out, fmt::format("Code {} {}, good for {} minutes, once.", code.substr(0, 3), code.substr(std::min<size_t>(3, code.size())),
                       static_cast<int64_t>(std::round(left))));
  put(out, "");
  put(out, "On the other computer, in tarvo's Settings: This computer, Use a tarvo on another computer,");
  put(out, fmt::format("choose {} and type the code. Or on its command line: tarvo join {}", made->name(), code));
  if (!made->addresses().empty()) {
    put(out, "");
    put(out, "From another network (through a VPN), the tarvo's address is one of:");
    for (const auto& addr : made->addresses()) put(out, "  " + addr);
  }
  return base::ok();
}

}  // namespace tarvo::cli
