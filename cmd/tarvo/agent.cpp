// tarvo agent: the printers of one network, driven for one server.
#include "cmd/tarvo/modes.h"
#include "internal/agent/agent.h"
#include "internal/base/executor.h"
#include "internal/base/signal.h"

namespace tarvo::cmd {

base::Status agentMode(const Args& args, base::Logger& log) {
  base::FlagSet flags("agent");
  auto& config = flags.string("config", "", "the agent's config file");
  auto& onshape = flags.boolean("onshape", false, "reach Onshape for the server, configured by the environment");
  TARVO_TRY(parseFlags(flags, args));
  if (onshape) {
    TARVO_TRY(agent::onshapeFromEnv());
    return base::fail("agent -onshape is not in this build of tarvo yet: run tarvo version and update");
  }
  if (config.empty()) return base::fail("agent needs -config, or -onshape");
  agent::Config cfg = TARVO_TRY(agent::loadConfig(config));
  const size_t printers = cfg.printers.size();
  const bool worker = cfg.worker.has_value();
  // Before any thread starts: the stop signals go to the signal context only.
  base::blockStopSignals();
  base::ThreadExecutor tasks;
  cfg.executor = &tasks;
  auto a = TARVO_TRY(agent::Agent::create(std::move(cfg), versionText(), log));
  base::Context stop = base::signalContext(base::Context::background());
  log.info("agent starting", "printers", printers, "worker", worker, "onshape", false, "version", versionText());
  // A stop ends the commands still running (their answers are the server's to miss),
  // then closes the printers' links.
  auto st = a->run(stop);
  a.reset();
  tasks.shutdown();
  if (st) log.info("agent stopped");
  return st;
}

}  // namespace tarvo::cmd
