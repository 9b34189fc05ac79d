// onshapestub [-secret TEXT] [-port N]: the Onshape stand-in as a process (see
// stub.h). Prints one JSON line {"url", "recorder", "secret"} once it listens and
// runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/onshapestub/stub.h"

int main(int argc, char** argv) {
  std::string secret = "stub-secret";
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-secret" || flag == "--secret") {
      secret = argv[i + 1];
    } else if (flag == "-port" || flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "onshapestub: unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tarvo::onshapestub::Stub stub(secret, port);
  std::printf("%s\n", nlohmann::json{{"url", stub.url()}, {"recorder", stub.recorderUrl()}, {"secret", secret}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
