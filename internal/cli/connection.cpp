// Reaching a server: the environment, the app's bridge or the app's own server; the
// client record with its stubs and the headers every call carries.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/addedby/addedby.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/cli/shell.h"
#include "internal/hop/hop.h"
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

// The refusals of one of the app's files name what the file should be and the way
// out.
struct FileWords {
  std::string_view what;    // "the Tarvo app's configuration"
  std::string_view wayOut;  // "sign in to the Tarvo app"
};
constexpr FileWords kConfigWords{"the Tarvo app's configuration", "sign in to the Tarvo app"};
constexpr FileWords kBridgeWords{"the Tarvo app's connection", "reopen the Tarvo app"};

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

// One of the app's files as read.
struct AppFile {
  bool exists = false;
  std::optional<json> object;  // none when the text is no JSON object
  std::string unreadable;      // then, why
  struct stat st{};
};

// Reads one of the app's files. No file there (or one this user may not read) is
// not an error; what is no regular file, a file over 1 MiB and a symbolic link are
// refused as what they are, without reading a byte (a named pipe would block).
base::Result<AppFile> readAppFile(const fs::path& path, const FileWords& words) {
  AppFile f;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return f;
  const std::string p = path.string();
  if (S_ISLNK(st.st_mode)) {
    return base::failf("{} is a symbolic link, and tarvo reads the token only from a file itself: put the file in "
                       "the link's place",
                       p);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::failf("{} is {}, not {}: move it away, then {}", p, kindOf(st.st_mode), words.what, words.wayOut);
  }
  const auto tooLarge = [&] {
    return base::failf("{} is larger than 1 MiB, too large for {}: move it away, then {}", p, words.what, words.wayOut);
  };
  if (st.st_size > static_cast<off_t>(kConfigMax)) return tooLarge();
  // Opened without following a link and without waiting, then held to what lstat saw:
  // a file swapped in between is refused as the new thing it is.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return f;
  if (::fstat(fd.get(), &f.st) != 0) return f;
  if (!S_ISREG(f.st.st_mode) || f.st.st_ino != st.st_ino || f.st.st_dev != st.st_dev) {
    return base::failf("{} changed while it was read: try again", p);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return f;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kConfigMax) return tooLarge();
  }
  f.exists = true;
  if (auto st2 = base::checkJson(text); !st2) {
    f.unreadable = st2.error().text();
    return f;
  }
  try {
    json j = json::parse(text);
    if (j.is_object()) {
      f.object = std::move(j);
    } else {
      f.unreadable = "not a JSON object";
    }
  } catch (const json::exception& e) {
    f.unreadable = e.what();
  }
  return f;
}

// A file whose token tarvo sends must be this user's alone, in a folder no one else
// may change, as ssh keeps its keys: another user could otherwise read the token, or
// put a server of theirs in place and be sent it.
base::Status privateFile(const fs::path& path, const AppFile& f) {
  const std::string p = path.string();
  if (f.st.st_uid != ::getuid()) {
    return base::failf("{} belongs to another user (uid {}), and tarvo would send its token: make it yours (chown), "
                       "or move it away and sign in to the Tarvo app again",
                       p, f.st.st_uid);
  }
  if ((f.st.st_mode & 077) != 0) {
    return base::failf("{} can be read or changed by other users (mode {:04o}), and it holds the token tarvo sends: "
                       "chmod 600 {}",
                       p, f.st.st_mode & 07777, shellWord(p));
  }
  const fs::path folder = path.parent_path();
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0) return base::ok();
  if (dir.st_uid != ::getuid() && dir.st_uid != 0) {
    return base::failf("{} belongs to another user (uid {}), who could put another server and token in it: use a "
                       "folder of your own",
                       folder.string(), dir.st_uid);
  }
  if ((dir.st_mode & 022) != 0) {
    return base::failf("{} can be changed by other users (mode {:04o}), who could put another server and token in "
                       "it: chmod 700 {}",
                       folder.string(), dir.st_mode & 07777, shellWord(folder.string()));
  }
  return base::ok();
}

}  // namespace

base::Result<std::optional<json>> readAppConfig(const fs::path& path) {
  auto f = TARVO_TRY(readAppFile(path, kConfigWords));
  if (!f.exists) return std::optional<json>();
  if (!f.object) return base::failf("{}: {}", path.string(), f.unreadable);
  return f.object;
}

namespace {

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
  const fs::path path = folder / "client-api.json";
  auto read = TARVO_TRY(readAppFile(path, kBridgeWords));
  if (!read.exists) return base::fail("open the signed-in Tarvo app to use its account from the command line");
  const auto invalid = [] { return base::fail("invalid Tarvo app connection; reopen the app"); };
  if (!read.object) return invalid();
  const json& j = *read.object;
  auto server = textKey(j, "server");
  auto token = textKey(j, "token");
  if (!server || !token || token->empty()) return invalid();
  // Only this computer's loopback, by number: a bridge elsewhere would be handed the token.
  auto a = base::parseUrl(*server);
  if (!a || a->scheme != "http" || a->hostname() != "127.0.0.1" || a->port().empty() ||
      a->hasUser || !a->rawPath.empty() || server->find_first_of("?#") != std::string::npos) {
    return invalid();
  }
  TARVO_TRY(privateFile(path, read));
  return Connection{*server, *token, hop::Via{true, false, *server}};
}

}  // namespace

// The server's clock as its answers' "Date" says it: this computer's clock moved by
// how far the server's is from it. A Date says whole seconds, so while this
// computer's time falls within the second the server names (or the next, the answer
// being on its way), the two agree and this computer's is kept, to the millisecond.
class ServerTime final : public base::Clock, public http::Sender {
 public:
  explicit ServerTime(std::shared_ptr<http::Sender> next) : next_(std::move(next)) {}

  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context& ctx,
                                                           http::ClientRequest req) override {
    auto res = next_->send(ctx, std::move(req));
    if (res) {
      if (auto date = base::parseHttpDate((*res)->header.get("Date"))) learn(*date);
    }
    return res;
  }
  int64_t nowMs() const override { return local().nowMs() + offset_.load(); }
  base::SteadyTime steadyNow() const override { return local().steadyNow(); }
  base::Timer at(base::SteadyTime when, std::function<void()> fn) const override {
    return local().at(when, std::move(fn));
  }
  bool known() const { return known_.load(); }

 private:
  static const base::Clock& local() { return base::systemClock(); }
  void learn(int64_t dateMs) {
    const int64_t here = local().nowMs();
    // The answer left the server within the second it names, a moment before it came.
    const bool same = here >= dateMs && here < dateMs + 2000;
    offset_.store(same ? 0 : dateMs + 500 - here);
    known_.store(true);
  }

  std::shared_ptr<http::Sender> next_;
  std::atomic<int64_t> offset_{0};
  std::atomic<bool> known_{false};
};

void keepServerTime(Client& c) {
  c.serverTime = std::make_shared<ServerTime>(c.http);
  c.http = c.serverTime;
  c.clock = c.serverTime.get();
}

int64_t Client::serverNow(const base::Context& ctx) {
  if (serverTime && clock == serverTime.get() && !serverTime->known()) {
    // The cheapest procedure, for its answer's Date alone: a server that cannot be
    // asked leaves this computer's time, and the command's own call then says what
    // is wrong.
    auto [asking, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
    (void)call(asking, pairSvc(*this), &tarvov1connect::PairServiceClient::About, v1::AboutRequest{});
    cancel();
  }
  return clock->nowMs();
}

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
    // Said here in its own name: a call would word it as the HTTP client's refusal of a URL.
    if (auto u = base::parseUrl(server); !u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty()) {
      return base::failf("TARVO_SERVER is {}, which is no server's address: set it to the server's http:// or https:// "
                         "address, such as http://127.0.0.1:7850",
                         base::quote(envServer));
    }
    // A server of its own, named "the tarvo server" in failures as the app's own is,
    // unless the token is one of the account server's device credentials.
    const bool own = !envToken.starts_with("tarvocloud_");
    return Connection{server, std::string(envToken), hop::Via{false, own, server, true}};
  }
  if (!envToken.empty()) return base::fail("set both TARVO_SERVER and TARVO_TOKEN");

  auto read = TARVO_TRY(readAppFile(configPath, kConfigWords));
  if (!read.exists) return base::fail("sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN");
  if (!read.object) return base::fail("invalid Tarvo app configuration");
  const json& j = *read.object;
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
  TARVO_TRY(privateFile(configPath, read));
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
  // Only its name is read here: a file refused for the token still names the computer.
  auto read = readAppFile(appConfigPath(), kConfigWords);
  if (read && read->object) {
    if (auto d = textKey(*read->object, "device"); d && !d->empty()) return *d;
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

base::Result<std::unique_ptr<http::ClientResponse>> sendBytes(Client& c, const base::Context& ctx,
                                                             http::ClientRequest req) {
  auto res = c.http->send(ctx, std::move(req));
  if (!res) {
    if (ctx.done() || base::is(res.error(), http::ErrHeaderBreak)) return res;
    // The naming transport words it for a byte route, with the HTTP client's text after it.
    const base::Error* cause = res.error().cause();
    const hop::Naming n = hop::unreachable(c.via, cause ? *cause : res.error());
    return base::fail(base::Error(base::Code::Unavailable, n.link.says(n.sentence)));
  }
  const int status = (*res)->status;
  if (status != 401 && status != 403) return res;
  const hop::Naming n = hop::refused(c.via, status, (*res)->readPrefix(200));
  const base::Code code = status == 403 ? base::Code::PermissionDenied : base::Code::Unauthenticated;
  return base::fail(base::Error(code, n.link.says(n.sentence)));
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
  keepServerTime(*c);
  std::vector<connect::Option> o{connect::withInterceptors(
      {bearer(conn.token), byHeader(std::move(by)), longcall::Follow()})};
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
                                                  {connect::withInterceptors({bearer(c.token)})});
}

std::shared_ptr<tarvov1connect::PairServiceClient> pairSvc(const Client& c) {
  return tarvov1connect::NewPairServiceClient(c.http, c.server,
                                              {connect::withInterceptors({bearer(c.token)})});
}


}  // namespace tarvo::cli
