// Tests and benchmarks only: tarvo agent -onshape as the desktop app starts it, with
// its log in a file and its standard input a pipe the caller holds open.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/testkit/testkit.h"

namespace tarvo::testkit {

// tarvo agent -onshape with its log in a file and its standard input a pipe held here.
class OnshapeAgentProcess {
 public:
  OnshapeAgentProcess(const std::filesystem::path& log, std::map<std::string, std::string> env) : log_(log) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::dup2(in[0], 0);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = tarvoBin();
      std::vector<char*> argv{bin.data(), const_cast<char*>("agent"), const_cast<char*>("-onshape"), nullptr};
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
  }
  ~OnshapeAgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
  }
  void kill() {
    if (pid_ <= 0) return;  // ended and reaped already: -1 would reach every process
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Its exit status once it ended by itself; -1 when it did not within the limit.
  int ended() {
    int st = 0;
    if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(30))) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string log() const { return base::readFile(log_).value_or(""); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace tarvo::testkit
