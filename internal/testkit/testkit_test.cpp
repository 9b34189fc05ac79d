// The helpers that let a test end only processes that are still its own.
#include "internal/testkit/testkit.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace tarvo::testkit {
namespace {

// What became of a pid taken over, seen from inside the namespace.
struct Taken {
  bool sameNumber = false;     // the newcomer got the ended process's pid
  bool endSeen = false;        // the handle saw its own process end
  bool signalSent = false;     // the handle's SIGTERM went somewhere
  int newcomerEndedBy = 0;     // the signal that ended the newcomer: the handle's, or the kill after it
};

// In a pid namespace of its own (and a user namespace, which lets it choose the next
// pid there): a process ends and is reaped, a newcomer is given its pid, and the
// handle taken while the first ran is used on it.
Taken takeOverAPid() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t outer = ::fork();
  if (outer == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(2);
    pid_t first = ::fork();  // pid 1 of the new namespace
    if (first != 0) {
      int st = 0;
      ::waitpid(first, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
    }
    Taken t;
    pid_t old = ::fork();
    if (old == 0) {
      ::pause();
      ::_exit(0);
    }
    ProcessHandle h(old);
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", old - 1);
    if (last < 0 || ::write(last, text, n) != n) ::_exit(4);
    ::close(last);
    pid_t newcomer = ::fork();
    if (newcomer == 0) {
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::pause();
      ::_exit(0);
    }
    t.sameNumber = newcomer == old;
    t.endSeen = h.ended();
    t.signalSent = h.signal(SIGTERM);
    // The first deadly signal sent ends it and names its end, at the send.
    ::kill(newcomer, SIGKILL);
    int st = 0;
    ::waitpid(newcomer, &st, 0);
    t.newcomerEndedBy = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    ::_exit(::write(out[1], &t, sizeof t) == sizeof t ? 0 : 5);
  }
  ::close(out[1]);
  Taken t;
  bool read = ::read(out[0], &t, sizeof t) == sizeof t;
  ::close(out[0]);
  int st = 0;
  ::waitpid(outer, &st, 0);
  EXPECT_TRUE(read && WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << "no pid namespace with a chosen next pid (status " << st << ")";
  return t;
}

TEST(ProcessHandle, NeverReachesTheProcessThatTookItsPid) {
  Taken t = takeOverAPid();
  ASSERT_TRUE(t.sameNumber);
  EXPECT_TRUE(t.endSeen);
  EXPECT_FALSE(t.signalSent);
  EXPECT_EQ(t.newcomerEndedBy, SIGKILL) << "the handle's SIGTERM reached the newcomer";
}

// A child seen ended is left to the wait, with its status: until then its pid, and
// its group's id, cannot be another's.
TEST(EndedUnreaped, LeavesTheChildAndItsStatusToTheWait) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(7);
  ASSERT_TRUE(eventually([&] { return endedUnreaped(pid); }));
  EXPECT_TRUE(endedUnreaped(pid)) << "seen twice: still there to reap";
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 7);
}

}  // namespace
}  // namespace tarvo::testkit
