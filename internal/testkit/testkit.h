// Helpers for tests only: running a program as a process, temporary folders,
// free ports, waiting on another task, and the npm peers of the wire tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/files.h"

namespace tarvo::testkit {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::vector<std::string> unset;          // removed from it
  std::string input;                       // written to standard input, which is then closed
  std::filesystem::path cwd;               // empty: this process's
  int timeoutSeconds = 60;                 // killed after this (stretched by busyFactor)
};

// Runs argv[0] with the arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A child this process forked, and how it ended: its exit status, or 128 + the
// signal that ended it (-1 before it ends).
class Forked {
 public:
  Forked() = default;
  explicit Forked(int pid) : pid_(pid) {}
  // Sends sig and waits for the end.
  int stop(int sig);
  // Waits for the end.
  int wait();
  // Whether it has ended, without waiting.
  bool exited();
  int status() const { return status_; }

 private:
  int pid_ = -1;
  int status_ = -1;
};

// Whether a child this process forked has ended, leaving it unreaped: until it is
// waited for, its pid, and so the id of the process group it leads, stay this
// process's, and a kill of that group reaches nothing else.
bool endedUnreaped(int pid);

// A process named by a pidfd, taken while it is known to run: its end is seen, and
// a signal reaches it alone, never another process that took its pid once it ended
// (on a busy machine a pid is soon another's). For processes this one does not
// reap, such as a program's own children.
class ProcessHandle {
 public:
  // Empty when no process has that pid.
  explicit ProcessHandle(int pid);
  bool valid() const { return fd_.valid(); }
  // Whether it has ended (an empty handle's has).
  bool ended() const;
  // Sends sig unless it has ended; whether it was sent.
  bool signal(int sig) const;

 private:
  base::Fd fd_;
};

// The built tarvo program (TARVO_BIN from the test's environment).
std::string tarvoBin();

// A fresh folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// An environment variable set for the life of the object (nullptr: unset), and put
// back as it was when it goes. Only for tests whose threads do not read it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> was_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range the system
// hands out itself.
int freePort();

// A file's bytes ("" when it cannot be read), and bytes written to a file
// whose missing folders are made first.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The expected text kept in file, to compare got with. With TARVO_WRITE_TESTDATA=1 in
// the environment got is written there first, for a person to read through before it
// is committed.
std::string expectedText(const std::filesystem::path& file, std::string_view got);

// How many times slower than when idle this machine may run a test now: the load
// average over the cores this process may use, from 1 to 8. Limits on waits are
// stretched by it, so that a test fails on a state that never comes, never on a
// machine that is busy.
double busyFactor();

// Polls f until it holds or limit (stretched by the busiest busyFactor seen while
// waiting) passes; the last answer of f.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs f on another thread and moves clock on to each timer as soon as one is
// armed, so that time passes only while f's code waits; f's result. Only for code
// whose timers all belong to the wait the test drives (one timer at a time).
template <class F>
auto driven(base::FakeClock& clock, F f) -> decltype(f()) {
  auto done = std::async(std::launch::async, std::move(f));
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!clock.waitForTimers(1, std::chrono::milliseconds(1))) continue;
    if (auto next = clock.nextTimer()) clock.advance(*next - clock.steadyNow());
  }
  return done.get();
}

// Whether this run is CI's, where nothing a test needs may be missing.
bool onCI();

// The folder of the npm peers (tools/peers), and why they cannot run here ("" when they can).
std::string peersDir();
std::string peerMissing();

// Skips a test that needs the npm peers when they are missing; on CI it fails instead.
#define TARVO_NEED_PEER()                                                     \
  if (auto why_ = ::tarvo::testkit::peerMissing(); !why_.empty()) {           \
    if (::tarvo::testkit::onCI()) FAIL() << why_;                             \
    GTEST_SKIP() << why_;                                                     \
  }

}  // namespace tarvo::testkit
