// tarvo demo: a whole workshop on one computer. The server, an agent that drives five
// simulated printers as it drives real ones, a slicing worker, and a simulated person,
// all on a clock that replays the last days at speed; a first start can fill the
// server from a folder of parts.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "cmd/tarvo/modes.h"
#include "internal/agent/agent.h"
#include "internal/base/executor.h"
#include "internal/base/files.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/blob/local.h"
#include "internal/demo/demo.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/server/start.h"
#include "internal/slicer/install.h"
#include "internal/store/store.h"

namespace tarvo::cmd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A task of the demo: the stop is given before it is joined.
struct Task {
  base::CancelFunc stop;
  std::jthread thread;
  ~Task() {
    stop();
  }
};

std::string dayTime(demo::Time t) {
  std::string s = demo::clockText(t);
  // "2006-01-02T15:04:05..." as "2006-01-02 15:04:05".
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

}  // namespace

namespace {

// The mode itself; stopping is set as soon as a stop can be asked for.
base::Status demoRun(const Args& args, base::Logger& plainLog, std::optional<base::Context>& stopping) {
  base::FlagSet flags("demo");
  auto& data = flags.string("data", "", "where everything is kept");
  auto& listen = flags.string("listen", "127.0.0.1:0", "the address to listen on; port 0 takes a free one");
  auto& studio = flags.string(
      "bambu-studio", "",
      "the Bambu Studio to slice with; empty takes the one installed where its installer puts it");
  auto& speed = flags.number("speed", 60,
                             "how many times faster than real time the demo's clock runs until it has caught up");
  auto& history = flags.duration(
      "history", std::chrono::hours(72),
      "how far back the demo's clock starts the first time: the printing it lives through at -speed");
  auto& seed = flags.string("seed", "", "a folder of parts to set the tarvo up from, the first time");
  TARVO_TRY(parseFlags(flags, args));
  if (data.empty()) return base::fail("demo needs -data");
  // A clock that stands or runs back would never catch up, and the demo would run on.
  if (!(speed > 0)) return base::failf("-speed is how many times faster than real time the demo runs: give more than 0");
  // Seeding starts once the server runs: a folder that is not there is said before.
  if (!seed.empty()) {
    std::error_code ec;
    if (auto file = fileForFolder(seed, "seed")) return base::fail(std::move(*file));
    if (!fs::is_directory(seed, ec)) return base::failf("there is no folder {}: give -seed a folder of parts", seed);
  }
  // How often a print fails on its own. A test that must see failures soon asks for
  // more of them than a workshop has.
  double rate = 0.07;
  if (const char* v = std::getenv("TARVO_DEMO_FAIL_RATE"); v && *v) {
    auto r = base::parseDouble(v);
    if (!r || !(*r >= 0 && *r <= 1)) return base::failf("TARVO_DEMO_FAIL_RATE: {} is no chance from 0 to 1", base::quote(v));
    rate = *r;
  }

  const fs::path dir = fs::absolute(data);
  const fs::path serverDir = dir / "server", workDir = dir / "work", printersDir = dir / "printers";
  for (const auto& d : {serverDir, workDir, printersDir}) TARVO_TRY(makeDataFolder(data, d));

  auto clock = TARVO_TRY(demo::OpenClock(dir / "clock", history, speed));
  // Every line says the demo's time beside the real one: what a print's times mean.
  base::Logger log = plainLog.withTime("demo_time", *clock);

  auto st = TARVO_TRY(server::KeptStore::open(serverDir, log));
  // Every time the store records is demo time, from one clock that never runs back;
  // the server takes its clock from the store, so its comparisons agree.
  st->SetClock(*clock);

  // A stop asked for is a signal; the tasks are stopped through stopNow too, on
  // every way out of here.
  const base::Context asked = base::signalContext(base::Context::background());
  auto [stop, stopNow] = base::Context::withCancel(asked);
  stopping = asked;
  Task keep{stopNow, std::jthread([c = clock.get(), s = stop, f = dir / "clock"] { c->Keep(s, f); })};

  const std::string appToken = TARVO_TRY(keepToken(stop, *st, dir / "app.token", "workshop", "app"));
  const std::string agentToken =
      TARVO_TRY(keepToken(stop, *st, dir / "agent.token", "workshop printers", "agent"));

  auto local = TARVO_TRY(blob::Local::open(dir, nullptr, &log));
  // Before the mover and the server start: nothing writes in the folders meanwhile.
  const auto held = TARVO_TRY(holdStoredFiles(stop, *st, *local, "data", log));
  Task localTask{stopNow, std::jthread([local, c = stop] { local->Run(c); })};

  // The server's tasks run here; it goes after the server.
  base::ThreadExecutor serverTasks;
  server::Config cfg;
  server::basics(cfg, serverTasks, st, local, serverDir, log);
  cfg.LoopbackOnly = loopbackAlone(listen);
  auto srv = TARVO_TRY(server::Server::New(stop, cfg));
  Task loop{stopNow, std::jthread([s = srv.get(), c = stop] { s->Run(c); })};

  http::ServerOptions opts;
  server::httpOptions(opts, *srv);
  auto listened = http::Server::listen(listen, srv->Handler(), opts);
  if (!listened) return base::fail(listenFailed(listen, std::move(listened.error())));
  auto lis = std::move(*listened);
  const std::string address = lis->address();
  const std::string self = "http://" + address;

  log.info("demo", "listen", address, "version", versionText(), "time", dayTime(clock->Now()), "behind",
           base::duration(std::chrono::duration_cast<std::chrono::minutes>(clock->Behind() + 30s)));

  auto fleet = demo::Printers::open(printersDir, *clock, log, rate);
  if (!fleet) {
    lis->shutdown();
    return base::fail(fleet.error());
  }

  agent::Config acfg;
  acfg.server = self;
  acfg.token = agentToken;
  for (const auto& p : (*fleet)->all()) {
    acfg.printers.push_back({p->spec().Name, p->spec().Host, p->spec().Serial, "", p->spec().Model});
  }
  if (!studio.empty()) {
    // The worker runs the slicer from folders of its own: a relative path would miss it.
    acfg.worker = agent::WorkerConfig{fs::absolute(studio).string(), workDir.string()};
  } else if (slicer::Find()) {
    acfg.worker = agent::WorkerConfig{"", workDir.string()};
  } else {
    log.warn("demo: no Bambu Studio here; beds wait unsliced (give one with -bambu-studio)");
  }
  acfg.dial = (*fleet)->dial();
  acfg.clock = clock.get();
  auto ag = agent::Agent::create(std::move(acfg), versionText(), log);
  if (!ag) {
    lis->shutdown();
    return base::fail(ag.error());
  }
  Task agentTask{stopNow, std::jthread([a = ag->get(), c = stop, &log] {
                   if (auto r = a->run(c); !r && !c.done()) log.warn("demo: the agent stopped", "error", r.error());
                 })};

  auto api = demo::NewAPI(self, appToken);
  demo::Printers& printers = **fleet;
  // Set by the person before it stops everything, read once it is joined.
  std::optional<base::Error> seedFailed;
  Task person{stopNow, std::jthread([&, c = stop, stopAll = stopNow] {
                if (!seed.empty()) {
                  if (auto r = demo::Seed(c, *api, seed, printers, log); !r) {
                    if (c.done()) return;
                    log.error("demo: seeding", "error", r.error());
                    // The server says a full disk without its paths; the demo knows where it is.
                    seedFailed = r.error().text().ends_with(server::kDiskFull)
                                     ? base::Error(fmt::format("the disk holding {} is full ({}): free some space on "
                                                               "it and start the demo again",
                                                               serverDir.string(), r.error().text()))
                                     : r.error();
                    stopAll();
                    return;
                  }
                }
                demo::Person(*api, printers, *clock, log).Run(c);
              })};

  std::string line = "{\"server\":\"" + self + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  stop.wait();
  lis->shutdown();
  // The tasks end with the stop: the person, then the agent with its commands and
  // cameras, then the printers and the agent's hooks they started. What is left
  // goes in the reverse of its making, the server and its store last.
  person.thread = {};
  agentTask.thread = {};
  printers.stop();
  log.info("demo stopped");
  // A demo that could not be set up stopped as a failure, not as asked.
  if (seedFailed) return base::fail(std::move(*seedFailed));
  return {};
}

}  // namespace

base::Status demoMode(const Args& args, base::Logger& plainLog) {
  std::optional<base::Context> stopping;
  auto result = demoRun(args, plainLog, stopping);
  return endOfMode(stopping, std::move(result), plainLog);
}

}  // namespace tarvo::cmd
