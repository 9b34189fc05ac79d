// tarvo agent: the printers of one network, driven for one server.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "cmd/tarvo/modes.h"
#include "internal/agent/agent.h"
#include "internal/base/executor.h"
#include "internal/base/signal.h"

namespace tarvo::cmd {

namespace {

// Reads standard input to its end (or a failed read), discarding it, then logs
// and gives the stop. Ends early, without a stop, when the watch goes.
class StdinWatch {
 public:
  StdinWatch(const base::Logger& log, base::CancelFunc stop) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::jthread([this, &log, stop = std::move(stop)] {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && (fds[1].revents & POLLIN)) return;
        if (n > 0 && ::read(0, buf, sizeof buf) > 0) continue;
        log.info("the app that started this agent is gone");
        stop();
        return;
      }
    });
  }
  ~StdinWatch() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);  // the thread ends on it; nothing to do if it cannot
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

}  // namespace

base::Status agentMode(const Args& args, base::Logger& log) {
  base::FlagSet flags("agent");
  auto& config = flags.string("config", "", "the agent's config file");
  auto& onshape = flags.boolean("onshape", false, "reach Onshape for the server, configured by the environment");
  TARVO_TRY(parseFlags(flags, args));
  if (!onshape && config.empty()) return base::fail("agent needs -config, or -onshape");
  agent::Config cfg = TARVO_TRY(onshape ? agent::onshapeFromEnv() : agent::loadConfig(config));
  const size_t printers = cfg.printers.size();
  const bool worker = cfg.worker.has_value();
  const bool serves = cfg.onshape.has_value();
  base::ThreadExecutor tasks;
  cfg.executor = &tasks;
  auto a = TARVO_TRY(agent::Agent::create(std::move(cfg), versionText(), log));
  auto [stop, stopNow] = base::Context::withCancel(base::signalContext(base::Context::background()));
  // The app that started an Onshape agent holds its standard input: its end is
  // the app's, and the agent's too.
  std::unique_ptr<StdinWatch> app;
  if (onshape) app = std::make_unique<StdinWatch>(log, stopNow);
  log.info("agent starting", "printers", printers, "worker", worker, "onshape", serves, "version", versionText());
  // A stop ends the commands still running (their answers are the server's to miss),
  // then closes the printers' links.
  auto st = a->run(stop);
  app.reset();
  a.reset();
  tasks.shutdown();
  if (st) log.info("agent stopped");
  return st;
}

}  // namespace tarvo::cmd
