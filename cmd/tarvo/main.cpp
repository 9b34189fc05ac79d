// tarvo: one program, every role. The first word decides what the process is.
#include <cstdio>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include "cmd/tarvo/modes.h"
#include "internal/base/signal.h"
#include "internal/cli/cli.h"
#include "internal/wire/wire.h"

namespace {

using tarvo::base::Status;
using tarvo::cmd::Args;

// Ends the process for a mode's result: 0, the status a flag parse asked for, or
// "tarvo: <error>" and 1.
int finish(const Status& st) {
  if (st) return 0;
  if (const auto* exit = tarvo::base::as<tarvo::cmd::ExitStatus>(st.error())) return exit->status;
  // Names from a server are in many errors: they must not drive the terminal either.
  std::fprintf(stderr, "tarvo: %s\n", tarvo::cli::visible(st.error().text()).c_str());
  return 1;
}

using ModeWithLog = Status (*)(const Args&, tarvo::base::Logger&);
struct LoggedMode {
  std::string_view word;
  ModeWithLog run;
};
// The modes that run until stopped: each takes its stop signals on a signal thread.
constexpr LoggedMode logged[] = {
    {"host", tarvo::cmd::hostMode},   {"serve", tarvo::cmd::serveMode},   {"agent", tarvo::cmd::agentMode},
    {"demo", tarvo::cmd::demoMode},   {"cloud", tarvo::cmd::cloudMode},   {"client", tarvo::cmd::clientMode},
};

int run(int argc, char** argv) {
  Args all(argv + 1, argv + argc);
  for (const auto& m : logged) {
    if (!all.empty() && all[0] == m.word) {
      tarvo::base::Logger log(stderr, tarvo::base::Level::Info);
      return finish(m.run(Args(all.begin() + 1, all.end()), log));
    }
  }
  // The rest end on Ctrl-C by the default action, as they always did.
  tarvo::base::releaseStopSignals();
  if (all.empty()) {
    std::string help = tarvo::cli::usage();
    std::fprintf(stderr, "%s\nRunning the server and agents: tarvo admin\n", help.c_str());
    return 2;
  }
  const std::string& first = all[0];
  Args rest(all.begin() + 1, all.end());
  const std::string& version = tarvo::cmd::versionText();

  if (first.starts_with("chrome-extension://")) {
    return finish(tarvo::cli::nativeHost(version, first, stdout));
  }
  if (first == "token") return finish(tarvo::cmd::tokenMode(rest));
  if (first == "check-colors") return finish(tarvo::cmd::checkColorsMode(rest));
  if (first == "service") return finish(tarvo::cmd::serviceMode(rest));
  if (first == "admin") {
    std::string text = tarvo::cmd::adminUsage();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (first == "version") return finish(tarvo::cmd::versionMode(rest));
  return finish(tarvo::cli::run(version, all, stdout));
}

// The program's first code, before the libraries' and its own initializers (one of
// which might start a thread): a stop signal that comes while the program starts
// waits for the mode's signal thread, whatever the parent had done with it.
void takeAtEntry(int, char**, char**) { tarvo::base::takeStopSignals(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*atEntry)(int, char**, char**) = takeAtEntry;

}  // namespace

int main(int argc, char** argv) {
  // Every descriptor the system allows: a server's connection cap follows the limit,
  // and the usual soft limit of 1,024 is far below what it may hold.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  tarvo::wire::registerSchema();
  int status = run(argc, argv);
  std::fflush(stdout);
  return status;
}
