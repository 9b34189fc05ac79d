// Helpers for tests only: running a program as a process, temporary folders, free ports.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
  int timeoutSeconds = 60;                 // killed after this
};

// Runs argv[0] with the arguments and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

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

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace tarvo::testkit
