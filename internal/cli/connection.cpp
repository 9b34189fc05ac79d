// Reaching a server: the environment, the app's bridge or the app's own server; the
// client record with its stubs and the headers every call carries.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/addedby/addedby.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/hop/transport.h"
#include "internal/http/http.h"
#include "internal/layout/layout.h"
#include "internal/longcall/longcall.h"
#include "tarvo/v1/tarvov1connect/stats.stats_service.connect.h"
#include "tarvo/v1/tarvov1connect/tags.tag_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

extern char** environ;

namespace tarvo::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The app's files are small; anything larger is not the app's.
constexpr size_t kConfigMax = 1 << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path home() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

void dropSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

// A JSON object from a file of the app's; nullopt when the file cannot be read, an
// error when what it holds is no JSON object.
base::Result<std::optional<json>> readObject(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<json>();
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kConfigMax)) return std::optional<json>();
  auto text = base::readFile(path);
  if (!text) return std::optional<json>();
  TARVO_TRY(base::checkJson(*text));
  try {
    json j = json::parse(*text);
    if (!j.is_object()) return base::fail("not a JSON object");
    return std::optional<json>(std::move(j));
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
}

// A text key: "" when absent or null, nullopt when it holds something else.
std::optional<std::string> textKey(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> boolKey(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

base::Result<Connection> bridge(const fs::path& folder) {
  auto read = readObject(folder / "client-api.json");
  if (read && !*read) return base::fail("open the signed-in Tarvo app to use its account from the command line");
  const auto invalid = [] { return base::fail("invalid Tarvo app connection; reopen the app"); };
  if (!read) return invalid();
  const json& j = **read;
  auto server = textKey(j, "server");
  auto token = textKey(j, "token");
  if (!server || !token || token->empty()) return invalid();
  // Only this computer's loopback, by number: a bridge elsewhere would be handed the token.
  auto a = parseAddress(*server);
  if (!a || a->scheme != "http" || a->host != "127.0.0.1" || a->port.empty() || a->hasUser || !a->path.empty() ||
      a->hasQuery || a->hasFragment) {
    return invalid();
  }
  return Connection{*server, *token, hop::Via{true, false, *server}};
}

}  // namespace

fs::path appConfigDir() {
#ifdef __APPLE__
  return home() / "Library" / "Application Support" / "tarvo";
#else
  std::string xdg = env("XDG_CONFIG_HOME");
  fs::path base = !xdg.empty() && xdg.front() == '/' ? fs::path(xdg) : home() / ".config";
  return base / "tarvo";
#endif
}

fs::path appConfigPath() { return appConfigDir() / "config.json"; }

base::Result<Connection> connection(const fs::path& configPath, std::string_view envServer,
                                    std::string_view envToken) {
  if (!envServer.empty()) {
    if (envToken.empty()) return base::fail("set both TARVO_SERVER and TARVO_TOKEN");
    std::string server(envServer);
    dropSlashes(server);
    return Connection{server, std::string(envToken), hop::Via{false, false, server}};
  }
  if (!envToken.empty()) return base::fail("set both TARVO_SERVER and TARVO_TOKEN");

  auto read = readObject(configPath);
  if (read && !*read) return base::fail("sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN");
  if (!read) return base::fail("invalid Tarvo app configuration");
  const json& j = **read;
  auto server = textKey(j, "server");
  auto token = textKey(j, "token");
  auto account = boolKey(j, "account");
  if (!server || !token || !account || !textKey(j, "device") || !boolKey(j, "hosting")) {
    return base::fail("invalid Tarvo app configuration");
  }
  if (*account) return bridge(configPath.parent_path());
  if (server->empty() || token->empty() || token->starts_with("encrypted:")) {
    return base::fail("connect the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN");
  }
  dropSlashes(*server);
  return Connection{*server, *token, hop::Via{false, true, *server}};
}

std::string thisComputer() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "computer";
  std::string_view name(buf);
  std::string out = base::toLower(name.substr(0, name.find('.')));
  return out.empty() ? "computer" : out;
}

std::string deviceName() {
  auto read = readObject(appConfigPath());
  if (read && *read) {
    if (auto d = textKey(**read, "device"); d && !d->empty()) return *d;
  }
  return thisComputer();
}

std::shared_ptr<connect::Interceptor> bearer(std::string token) {
  return connect::unaryInterceptor([token = std::move(token)](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [next = std::move(next), token](const base::Context& ctx, connect::AnyRequest& req) {
      req.header.set("Authorization", "Bearer " + token);
      return next(ctx, req);
    };
  });
}

std::shared_ptr<connect::Interceptor> byHeader(std::string by) {
  return connect::unaryInterceptor([by = std::move(by)](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [next = std::move(next), by](const base::Context& ctx, connect::AnyRequest& req) {
      if (!by.empty()) req.header.set("Tarvo-By", by);
      return next(ctx, req);
    };
  });
}

std::shared_ptr<connect::Interceptor> rpcWords() {
  return connect::unaryInterceptor([](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [next = std::move(next)](const base::Context& ctx,
                                    connect::AnyRequest& req) -> base::Result<std::unique_ptr<connect::AnyResponse>> {
      auto res = next(ctx, req);
      if (res || !res.error().hasCode()) return res;
      const base::Code code = res.error().code();
      base::Error worded(code, fmt::format("{}: {}", base::codeName(code), res.error().text()));
      // The original stays the cause: its details and metadata are still found.
      return base::fail(base::withCause(std::move(worded), std::move(res.error())));
    };
  });
}

std::unique_ptr<Client> clientOf(const Connection& conn, std::string device, std::string by) {
  auto c = std::make_unique<Client>();
  c->server = conn.server;
  c->token = conn.token;
  c->via = conn.via;
  c->device = std::move(device);
  http::ClientOptions opts;
  opts.timeout = std::chrono::minutes(10);
  c->http = std::make_shared<hop::Transport>(std::make_shared<http::Client>(opts), conn.via);
  std::vector<connect::Option> o{connect::withInterceptors(
      {rpcWords(), bearer(conn.token), byHeader(std::move(by)), longcall::Follow()})};
  using namespace tarvov1connect;
  c->printersSvc = NewPrinterServiceClient(c->http, c->server, o);
  c->queueSvc = NewQueueServiceClient(c->http, c->server, o);
  c->historySvc = NewHistoryServiceClient(c->http, c->server, o);
  c->statsSvc = NewStatsServiceClient(c->http, c->server, o);
  c->librarySvc = NewLibraryServiceClient(c->http, c->server, o);
  c->sliceSvc = NewSliceServiceClient(c->http, c->server, o);
  c->taskSvc = NewTaskServiceClient(c->http, c->server, o);
  c->bedSvc = NewBedServiceClient(c->http, c->server, o);
  c->folderSvc = NewFolderServiceClient(c->http, c->server, o);
  c->onshapeSvc = NewOnshapeServiceClient(c->http, c->server, o);
  c->tagSvc = NewTagServiceClient(c->http, c->server, o);
  c->lay = std::make_shared<layout::Client>(c->bedSvc, c->librarySvc, layout::Blobs(c->server, c->token, c->http));
  return c;
}

base::Result<std::unique_ptr<Client>> dial() {
  auto conn = TARVO_TRY(connection(appConfigPath(), env("TARVO_SERVER"), env("TARVO_TOKEN")));
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  return clientOf(conn, deviceName(), addedby::FromEnv(vars));
}

std::shared_ptr<tarvov1connect::SettingsServiceClient> settingsSvc(const Client& c) {
  return tarvov1connect::NewSettingsServiceClient(c.http, c.server,
                                                  {connect::withInterceptors({rpcWords(), bearer(c.token)})});
}

std::shared_ptr<tarvov1connect::PairServiceClient> pairSvc(const Client& c) {
  return tarvov1connect::NewPairServiceClient(c.http, c.server,
                                              {connect::withInterceptors({rpcWords(), bearer(c.token)})});
}

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char ch = scheme[i];
    bool ok = std::isalpha(static_cast<unsigned char>(ch)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.'));
    if (!ok) return std::nullopt;
  }
  a.scheme = base::toLower(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    a.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    a.hasQuery = true;
    a.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    a.path = rest;
    return a;
  }
  rest = rest.substr(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    a.hasUser = true;
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::nullopt;
      a.port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    a.host = authority.substr(0, pc);
    a.port = authority.substr(pc + 1);
    if (a.host.find(':') != std::string::npos) return std::nullopt;
  } else {
    a.host = authority;
  }
  for (char ch : a.port) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return a;
}

}  // namespace tarvo::cli
