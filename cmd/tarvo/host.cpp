// tarvo host: everything on one computer. The server, its own agent for the
// printers of this network, a slicing worker once Bambu Studio is here, token
// files for the app and the agent, an address file and a ready line for whoever
// started it, and discovery so that other computers can find it.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "cmd/tarvo/modes.h"
#include "internal/agent/agent.h"
#include "internal/base/executor.h"
#include "internal/base/files.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/blob/assets.h"
#include "internal/blob/blob.h"
#include "internal/blob/local.h"
#include "internal/discover/discover.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/server/start.h"
#include "internal/server/settings/settings.h"
#include "internal/server/storage/storage.h"
#include "internal/slicer/install.h"
#include "internal/store/store.h"

namespace tarvo::cmd {

namespace fs = std::filesystem;

namespace {

// Where a host listens when nothing else is said, and where discovery answers.
constexpr int kHostPort = 7850;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The listener of a host, and whether other computers can find it.
struct Listening {
  std::unique_ptr<http::Server> server;
  bool found = false;
  std::string address;
};

// What the host's own agent is given.
struct HostAgent {
  std::string server;
  std::string token;  // a secret: never logged
  fs::path printersFile;
  fs::path workDir;
};

bool unspecifiedHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

}  // namespace

bool loopbackAlone(std::string_view listen) {
  std::string_view host = listen.substr(0, listen.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

namespace {

// The port of this computer alone the folder's host listened on last time, from the
// address file it wrote then; 0 when there is none.
int lastLocalPort(const fs::path& addressFile) {
  auto text = base::readFile(addressFile);
  if (!text) return 0;
  std::string_view t = base::trim(*text);
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!t.starts_with(prefix)) return 0;
  auto port = base::parseInt(t.substr(prefix.size()));
  if (!port || *port <= 0 || *port > 65535 || *port == kHostPort) return 0;
  return static_cast<int>(*port);
}

// Without -listen: port 7850 of every network, where other computers find the host;
// when that is taken, this computer alone, on the port it had last time when that is
// free (so that what was pointed at it keeps working), else on any free port.
base::Result<Listening> hostListen(std::string_view listen, http::Handler h, const http::ServerOptions& opts,
                                   const fs::path& addressFile, const base::Logger& log) {
  if (!listen.empty()) {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return base::failf("listen tcp: address {}: missing port in address", listen);
    auto listened = http::Server::listen(listen, h, opts);
    if (!listened) return base::fail(listenFailed(listen, std::move(listened.error())));
    auto srv = std::move(*listened);
    bool found = unspecifiedHost(listen.substr(0, colon)) && listen.substr(colon + 1) == std::to_string(kHostPort);
    std::string addr = std::string(listen.substr(0, colon)) + ":" + std::to_string(srv->port());
    return Listening{std::move(srv), found, addr};
  }
  std::string all = ":" + std::to_string(kHostPort);
  auto open = http::Server::listen(all, h, opts);
  if (open) return Listening{std::move(*open), true, all};
  std::unique_ptr<http::Server> srv;
  if (int last = lastLocalPort(addressFile); last != 0) {
    if (auto again = http::Server::listen("127.0.0.1:" + std::to_string(last), h, opts)) srv = std::move(*again);
  }
  if (!srv) srv = TARVO_TRY(http::Server::listen("127.0.0.1:0", h, opts));
  std::string addr = srv->address();
  log.warn(fmt::format("port {} is taken: this tarvo listens on this computer alone, where other computers cannot "
                       "find or join it (free the port, or choose one with -listen)",
                       kHostPort),
           "listen", addr, "error", open.error());
  return Listening{std::move(srv), false, addr};
}

// The Bambu Studio to slice with: the one "TARVO_BAMBU_STUDIO" names, or empty when
// one is in the usual places; a failure when there is none.
base::Result<std::string> installedStudio() {
  if (std::string path = env("TARVO_BAMBU_STUDIO"); !path.empty()) {
    TARVO_TRY(slicer::Open(path));
    return path;
  }
  TARVO_TRY(slicer::Find());
  // Found in the usual places: the worker finds the same one itself.
  return std::string();
}

// Runs the host's agent until stop: built again at once when its run ends, after
// retry when it cannot be built, and with a worker once Bambu Studio is found
// (looked for every lookEvery while it is not).
void runHostAgent(const base::Context& stop, const HostAgent& ha, const base::Logger& log,
                  std::chrono::milliseconds retry = std::chrono::seconds(60),
                  std::chrono::milliseconds lookEvery = std::chrono::seconds(30)) {
  while (!stop.done()) {
    auto studio = installedStudio();
    agent::Config cfg;
    cfg.server = ha.server;
    cfg.printersFile = ha.printersFile.string();
    cfg.token = ha.token;
    // With Bambu Studio here the agent also slices: it offers its worker and the
    // slicer's catalogue when it connects.
    if (studio) cfg.worker = agent::WorkerConfig{*studio, ha.workDir.string()};
    bool worker = cfg.worker.has_value();
    auto a = agent::Agent::create(cfg, versionText(), log);
    if (!a && worker) {
      // A worker that cannot start must not keep the printers from being served.
      log.error("the slicing worker cannot start: printers only", "error", a.error());
      cfg.worker.reset();
      worker = false;
      a = agent::Agent::create(std::move(cfg), versionText(), log);
    }
    if (!a) {
      log.error("the agent cannot start", "error", a.error());
      (void)stop.sleep(retry);  // a stop ends the sleep and the loop
      continue;
    }
    log.info("host agent starting", "printers", ha.printersFile.string(), "worker", worker);
    auto [child, cancel] = base::Context::withCancel(stop);
    std::jthread watcher;
    if (!studio) {
      log.info("Bambu Studio is not installed: printers only until it is");
      watcher = std::jthread([&log, c = child, cancel = cancel, lookEvery] {
        while (c.sleep(lookEvery)) {
          if (installedStudio()) {
            log.info("Bambu Studio is installed now: slicing here");
            cancel();
            return;
          }
        }
      });
    }
    const auto began = std::chrono::steady_clock::now();
    if (auto st = (*a)->run(child); !st && !stop.done()) log.warn("the agent stopped", "error", st.error());
    const bool ownEnd = !child.done();
    cancel();
    if (watcher.joinable()) watcher.join();
    // The run ended the agent's commands and cameras; the agent goes here.
    a->reset();
    if (stop.done()) return;
    // An agent whose run ends by itself at once is built again, but not in a busy loop.
    if (ownEnd && std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
      (void)stop.sleep(std::chrono::seconds(1));  // a stop ends the sleep and the loop
    }
  }
}

// Whether this host may replace its own program, and why not: only a host that a
// system service manager runs from the service's program file (DATA/bin/tarvo) may.
std::pair<bool, std::string> mayUpdate(bool withApp, const fs::path& program) {
  if (withApp) return {false, "Update this host through its desktop app"};
  std::error_code ec;
  fs::path running = fs::canonical("/proc/self/exe", ec);
  if (!ec && running == program && !env("INVOCATION_ID").empty()) return {true, ""};
  return {false, "Reinstall the service once to enable host updates from the app"};
}

// A task of the host: on every way out of the mode the stop is given before the
// task is joined, so that no return waits on a task that waits on the stop.
struct Task {
  base::CancelFunc stop;
  std::jthread thread;
  ~Task() { stop(); }
};

}  // namespace

namespace {

// The mode itself; stopping is set as soon as a stop can be asked for.
base::Status hostRun(const Args& args, base::Logger& log, std::optional<base::Context>& stopping) {
  base::FlagSet flags("host");
  auto& data = flags.string("data", "", "where everything is kept");
  auto& listen = flags.string(
      "listen", "",
      "the address to listen on (default :7850, or else a port of this computer alone: the one it had last time "
      "when free)");
  auto& withApp =
      flags.boolean("with-app", false, "started by the app: leave when it is gone (its end of stdin closes)");
  TARVO_TRY(parseFlags(flags, args));
  if (data.empty()) return base::fail("host needs -data");
  const fs::path dir = fs::absolute(data);
  const fs::path serverDir = dir / "server", workDir = dir / "work";
  TARVO_TRY(makeDataFolder(data, serverDir));
  TARVO_TRY(makeDataFolder(data, workDir));


  auto st = TARVO_TRY(server::KeptStore::open(serverDir, log));

  // A stop asked for: a signal, the app gone, or the restart after an update. The
  // tasks are stopped through stopNow too, on every way out of here.
  auto [asked, ask] = base::Context::withCancel(base::signalContext(base::Context::background()));
  auto [stop, stopNow] = base::Context::withCancel(asked);
  stopping = asked;
  Task stdinWatch{stopNow, {}};
  if (withApp) {
    // A pipe the stop writes to ends the wait on stdin as well.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return base::fail(base::pathError("pipe", "stdin", errno));
    auto wakeR = std::make_shared<base::Fd>(wake[0]);
    auto wakeW = std::make_shared<base::Fd>(wake[1]);
    stdinWatch.thread = std::jthread([&log, ask = ask, c = stop, wakeR, wakeW] {
      auto hook = c.onDone([wakeW] { (void)!::write(wakeW->get(), "x", 1); });  // a wake already pending is enough
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {wakeR->get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (c.done() || fds[1].revents) return;
        if (fds[0].revents == 0) continue;
        if (::read(0, buf, sizeof buf) > 0) continue;
        break;  // the end of stdin, or a read failure: the app is gone
      }
      log.info("the app that started tarvo is gone");
      ask();
    });
  }

  const std::string name = computerName();
  // Made and kept for the app; its text is not needed here.
  (void)TARVO_TRY(keepToken(stop, *st, dir / "app.token", name, "app"));
  const std::string agentToken = TARVO_TRY(keepToken(stop, *st, dir / "agent.token", name + " printers", "agent"));

  std::shared_ptr<blob::Store> bytes;
  std::shared_ptr<blob::Local> local;
  if (std::string url = env("TARVO_ASSETS_URL"); !url.empty()) {
    std::string key = env("TARVO_ASSETS_KEY");
    if (key.empty()) return base::fail("TARVO_ASSETS_URL needs TARVO_ASSETS_KEY");
    auto a = std::make_shared<blob::Assets>();
    a->Base = url;
    a->Namespace = "tarvo";
    a->Key = key;
    bytes = a;
  } else {
    local = TARVO_TRY(blob::Local::open(dir, nullptr, &log));
    bytes = local;
  }
  // Before the mover and the server start: nothing writes in the folders meanwhile.
  const auto held = TARVO_TRY(holdStoredFiles(stop, *st, *bytes, "data", log));
  Task localTask{stopNow, {}};
  if (local) localTask.thread = std::jthread([local, c = stop] { local->Run(c); });

  // The server's tasks run here; it goes after the server.
  base::ThreadExecutor serverTasks;
  // The handler reaches the server once it is built; nothing is served before.
  std::unique_ptr<server::Server> srv;
  http::Handler handler;
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.shutdownTimeout = std::chrono::seconds(5);
  std::atomic<server::Server*> ready{nullptr};
  std::mutex handlerMu;
  opts.routeBodyLimit = [&ready](std::string_view m, std::string_view p) -> uint64_t {
    server::Server* s = ready.load();
    return s ? s->bodyLimit(m, p) : server::kReadMaxBytes;
  };
  opts.routeInline = [&ready](std::string_view p) {
    server::Server* s = ready.load();
    return s && s->runsInline(p);
  };
  auto lateHandler = [&ready, &handler, &handlerMu](http::Request& r, http::ResponseWriter& w) {
    if (ready.load() == nullptr) return http::error(w, "tarvo is still starting", 503);
    http::Handler h;
    {
      std::lock_guard g(handlerMu);
      h = handler;
    }
    h(r, w);
  };
  auto lis = TARVO_TRY(hostListen(listen, lateHandler, opts, dir / "server.address", log));
  const int port = lis.server->port();

  hostupdate::Config hu;
  hu.Name = name;
  hu.Version = versionText();
  hu.Executable = (dir / "bin" / "tarvo").string();
  // The makers' release host is a setting; the scheme and the feed's path are not.
  if (std::string host = env("TARVO_RELEASE_HOST"); !host.empty()) {
    hu.FeedURL = "https://" + host + std::string(hostupdate::kFeedPath);
  }
  // A private release host's certificates, as tarvo cloud takes them, in place of the system's.
  if (std::string ca = env("TARVO_RELEASE_CA"); !ca.empty()) {
    http::ClientOptions o;
    o.timeout = hostupdate::kClientTimeout;
    o.caFile = ca;
    hu.Client = o;
  }
  std::tie(hu.Enabled, hu.Reason) = mayUpdate(withApp, hu.Executable);
  // A clean stop: the service manager starts the replaced program.
  hu.Restart = ask;
  hu.Busy = [&ready](const base::Context& c) -> base::Status {
    server::Server* s = ready.load();
    if (!s) return base::fail("the host is still starting");
    auto why = TARVO_TRY(s->settings().hostUpdateBusy(c));
    if (!why.empty()) return base::fail(why);
    return {};
  };
  auto updates = std::make_shared<hostupdate::Manager>(std::move(hu));

  server::Config cfg;
  server::basics(cfg, serverTasks, st, bytes, serverDir, log);
  cfg.HostUpdate = updates;
  cfg.Name = name;
  cfg.Version = versionText();
  cfg.Port = port;
  cfg.LoopbackOnly = loopbackAlone(lis.address);
  watching(cfg, log);
  registryFrom(cfg);
  auto made = server::Server::New(stop, cfg);
  if (!made) {
    lis.server->shutdown();
    return base::fail(made.error());
  }
  srv = std::move(*made);
  {
    std::lock_guard g(handlerMu);
    handler = srv->Handler();
  }
  ready.store(srv.get());

  Task loop{stopNow, std::jthread([s = srv.get(), c = stop] { s->Run(c); })};

  log.info("hosting", "listen", lis.address, "found", lis.found, "version", versionText());

  Task answering{stopNow, {}};
  if (lis.found) {
    auto about = srv->settings().discovery();
    answering.thread = std::jthread([&log, about, c = stop] {
      if (auto r = discover::Answer(c, kHostPort, about); !r) {
        log.warn("other computers cannot find this tarvo", "error", r.error());
      }
    });
  }

  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  if (auto w = writePrivateFile(dir / "server.address", self + "\n"); !w) {
    lis.server->shutdown();
    return w;
  }

  HostAgent ha{self, agentToken, dir / "printers.json", workDir};
  Task agentTask{stopNow, std::jthread([&log, ha, c = stop] { runHostAgent(c, ha, log); })};

  std::string line = "{\"server\":\"" + self + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  stop.wait();
  lis.server->shutdown();
  log.info("host stopped");
  return {};
}

}  // namespace

base::Status hostMode(const Args& args, base::Logger& log) {
  std::optional<base::Context> stopping;
  auto result = hostRun(args, log, stopping);
  return endOfMode(stopping, std::move(result), log);
}

}  // namespace tarvo::cmd
