// The profiling listener: what the running process is doing, for its operator.
// It has no authentication, so it is served only on loopback.
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "internal/cloud/internal.h"

namespace tarvo::cloud {

namespace {

// Shows the state of the running process as plain text over HTTP, read afresh from /proc for each
// request. Profiles::serve refuses an address that is not loopback, sets up the routes, starts
// listening and hands back an object that owns the listener; destroying that object shuts it down.
// The handlers share no state, so they take no lock.
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void text(http::ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  (void)w.write(body);  // a client that went away needs no answer
}

// Each thread of the process with its name and state.
std::string threads() {
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    // A thread may end between the listing and these reads; slurp then gives an empty string and
    // the state is shown as '?'.
    std::string comm = slurp((base + "/comm").c_str());
    std::string stat = slurp((base + "/stat").c_str());
    // The name stands in parentheses and may itself hold spaces or ')', so the search runs from
    // the end: in "7 (a) b) S 1" the state S is two places after the last ')'.
    auto close = stat.rfind(')');
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += fmt::format("{} {} {}\n", e->d_name, state, comm);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::unique_ptr<Profiles> Profiles::serve(std::string_view addr, const base::Logger& log) {
  std::string at(addr);
  if (!loopbackAddress(addr)) {
    log.error("profiles not served", "at", at, "error", "the profiling listener must be on a loopback address");
    return nullptr;
  }
  auto mux = std::make_shared<http::Mux>();
  mux->handle("GET /debug/pprof/", [](http::Request&, http::ResponseWriter& w) {
    text(w, "profile: memory and threads of the process\ntrace: every thread and its state\n");
  });
  mux->handle("GET /debug/pprof/profile",
              [](http::Request&, http::ResponseWriter& w) { text(w, slurp("/proc/self/status")); });
  mux->handle("GET /debug/pprof/trace", [](http::Request&, http::ResponseWriter& w) { text(w, threads()); });
  log.info("profiles served", "at", at);
  // The handler's own copy of mux keeps the routes alive after serve returns.
  auto hs = http::Server::listen(addr, [mux](http::Request& r, http::ResponseWriter& w) { mux->serve(r, w); });
  if (!hs) {
    log.error("profiles not served", "at", at, "error", hs.error());
    return nullptr;
  }
  std::unique_ptr<Profiles> p(new Profiles());
  p->server_ = std::move(*hs);
  return p;
}

Profiles::~Profiles() {
  if (server_) server_->shutdown();
}

std::string Profiles::address() const { return server_ ? server_->address() : ""; }

}  // namespace tarvo::cloud
