// Bambu Studio runs: a slice of a job's parts with its presets, and the conversion of
// one file to STL. Each run is a child process in a process group of its own, at
// lowered priority, with a private home, without the worker's secrets in its
// environment, and killed with its whole group at its time limit or when the process
// that started it ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/install.h"
#include "internal/slicer/outputs.h"
#include "internal/slicer/presets.h"
#include "internal/slicer/project.h"

namespace tarvo::slicer {

struct SliceJob {
  std::filesystem::path JobDir;
  std::vector<std::string> Inputs;
  bool Prearranged = false;
  Overrides Settings;
  Paints PaintsOf;
  Volumes PartVolumes;
  Preset Machine;
  Preset Process;
  std::vector<Preset> Filaments;
  std::string PlateType;
};

struct SliceResult {
  std::filesystem::path Path;
  int64_t Seconds = 0;
  double Grams = 0;
  std::string Warning;
  std::vector<Placed> Objects;
  std::vector<mesh::Mesh> Arranged;
  int64_t Extra = 0;
  std::vector<UsedFilament> Used;
};

inline constexpr std::chrono::seconds sliceLimit{600};
inline constexpr std::chrono::seconds exportLimit{300};

// A child process ready to run.
struct Child {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value"
  std::filesystem::path cwd;
};

// How a child ended and what it printed (standard output and error together).
struct Ran {
  bool ok = false;
  std::string failure;  // "exit status 1", "signal: killed", or why it could not start
  std::string output;
};

// Bambu Studio with the arguments, its environment set for the private home.
Child command(const Install& in, const std::filesystem::path& home, const std::vector<std::string>& args);
// The program and arguments at lowered priority ("nice -n 15" where there is one).
std::vector<std::string> lowered(const std::filesystem::path& program, const std::vector<std::string>& args);
// Runs the child in a process group of its own until it ends or ctx does; then the
// whole group is killed, so nothing it started outlives the run. A keeper forked in
// the group kills it too when this process ends, even by SIGKILL.
Ran run(const base::Context& ctx, const Child& c);

base::Result<SliceResult> Slice(const Install& in, const base::Context& ctx, SliceJob job);
base::Result<SliceResult> finishRun(const Ran& ran, const std::filesystem::path& out,
                                    const std::filesystem::path& jobDir);

struct ResultReport {
  int64_t returnCode = 0;
  std::string errorString;
  nlohmann::json plates;  // the "sliced_plates" list
};
base::Result<ResultReport> readResult(const std::filesystem::path& path);
std::string lastLines(std::string_view text, size_t n);

base::Result<std::string> ExportSTL(const Install& in, const base::Context& ctx, const std::filesystem::path& folder,
                                    std::string_view name);
std::string problemIn(std::string_view output);

// Whether an environment variable of the worker stays out of the slicer's environment:
// the program's own settings and anything that looks like a secret.
bool secretVariable(std::string_view name);

}  // namespace tarvo::slicer
